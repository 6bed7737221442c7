// One shell per user: the first copy holds a lock in the user's runtime
// folder, which no other user's program can take or fake. A second copy asks
// the first, over 127.0.0.1:47653, to show its panel, and exits; the port
// carries only that request. The port is shared by every user of the machine:
// only a listener of the same user is asked, and the listener serves only the
// same user's connections (another user's are closed unanswered).
#pragma once

#include <glib.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "shell/core/log.hpp"
#include "shell/core/tcp_owner.hpp"
namespace corvanti {

inline constexpr std::uint16_t kInstancePort = 47653;

// Answers show requests on a GLib main context (nullptr: the default one,
// which the GTK main loop runs). It serves only this user's connections: the
// user of each connection's client end is looked up first, for a batch of
// them at once (TcpOwnerLookup::process() unless a test gives a lookup or a
// `peer_owner` of its own: where the kernel's tables answer, they are read
// once a batch, not once a connection), and another user's
// connection, or one whose client end no program holds any more, is reset
// unanswered and raises nothing. Such connections cost the log a line, then
// at most one line with their count per kNotePeriod, as do this user's that
// say something other than "show"; one that only connects and closes (a
// readiness check) costs none. This user's connections are answered "ok" and
// read without blocking for at most 600 ms; a few are served at the same
// time and the oldest gives way when more arrive, so idle or slow clients
// never keep a second copy out. A flood is taken kAcceptsPerTurn connections
// at a time (kAcceptsPerTableRead while the tables answer), each batch after the loop's drawing and
// other pending work, so the panel stays responsive. `on_show` runs on the context's thread, once
// per "show". Created, started and destroyed on that thread.
class InstanceListener {
 public:
  // The user of a connection's client end: the client's address (that
  // end's local one) and the listener's (its remote one).
  using PeerOwner =
      std::function<std::optional<uid_t>(const sockaddr_in& client, const sockaddr_in& listener)>;

  // How often a port that could not be had is tried again.
  static constexpr std::chrono::seconds kListenRetry{2};

  InstanceListener(const Log& log, std::function<void()> on_show,
                   std::uint16_t port = kInstancePort, GMainContext* context = nullptr,
                   PeerOwner peer_owner = {},
                   std::chrono::milliseconds listen_retry = kListenRetry);
  // The users looked up by `owners`, which outlives the listener.
  InstanceListener(const Log& log, std::function<void()> on_show, std::uint16_t port,
                   GMainContext* context, TcpOwnerLookup& owners,
                   std::chrono::milliseconds listen_retry = kListenRetry);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Binds and starts listening. False (and the "Instance" error logged) when
  // the port cannot be had: it is tried again every `listen_retry` until it
  // is, which the log says in one line; the shell runs on meanwhile.
  bool start();
  // Whether it listens now.
  bool listening() const;
  // The bound port (useful when constructed with port 0).
  std::uint16_t port() const;

  // Connections served at the same time.
  static constexpr std::size_t kMaxPending = 8;
  // Connections taken from the queue in one turn of the loop.
  static constexpr int kAcceptsPerTurn = 16;
  // The same while the kernel's tables answer for their users: one read of
  // the tables, which any user can make long, costs a turn more than many
  // connections do.
  static constexpr int kAcceptsPerTableRead = 1024;
  // Refused or odd connections after the first are summed up once a period.
  static constexpr std::chrono::seconds kNotePeriod{60};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanti
