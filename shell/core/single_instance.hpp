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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/fd_io.hpp"
#include "shell/core/log.hpp"

namespace corvanti {

inline constexpr std::uint16_t kInstancePort = 47653;

inline constexpr std::string_view kAlreadyRunningText =
    "Corvanti AI is already running - asked it to show its panel";
// When the first copy holds the lock but cannot be reached on the port
// (another program holds it): a second copy would fight the first over the
// engine, so this one ends instead.
inline constexpr std::string_view kUnreachableText =
    "Corvanti AI is already running but did not answer - open its panel from its tray icon";

// Where the lock lives: $XDG_RUNTIME_DIR when it is the user's own private
// folder, else a private folder "corvanti" in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache), made on demand.
std::filesystem::path instance_lock_folder();

// The lock that makes a copy the first. Held as long as the object lives (the
// system drops it when the process ends in any way). Not inherited by the
// programs the shell starts.
class InstanceLock {
 public:
  enum class State { kFirst, kHeldByAnother, kUnavailable };

  explicit InstanceLock(const std::filesystem::path& folder);
  State state() const { return state_; }
  // Why the lock could not be had (kUnavailable).
  const std::string& error() const { return error_; }

  // Keeps a held lock's file where cleaners leave it: the runtime folder's
  // rules spare files that have the sticky bit (set when the lock is taken)
  // or were touched within 6 hours, and a cache folder's cleaner goes by age.
  // Call it now and then while running: it touches the file, and makes it
  // again and takes it when it is gone or was replaced. True when it had to
  // be made again.
  bool refresh();

  // How often a running copy refreshes its lock.
  static constexpr std::chrono::minutes kRefreshPeriod{10};

 private:
  bool take(const std::filesystem::path& file);

  std::filesystem::path file_;
  UniqueFd fd_;
  State state_ = State::kUnavailable;
  std::string error_;
};

// What a probe of the port found.
struct ProbeAnswer {
  enum class From {
    kNobody,       // nothing listens, or it did not answer "ok"
    kThisUser,     // a copy of this user's answered "ok"
    kAnotherUser,  // the listener is not this user's: it was not asked
  };
  From from = From::kNobody;
  // kAnotherUser: the listener's user id, when the kernel's tables name it.
  std::optional<uid_t> owner;

  bool shown() const { return from == From::kThisUser; }
};

// 127.0.0.1:`port`, the address of the instance channel's two ends.
sockaddr_in loopback_address(std::uint16_t port);

// What the kernel's socket-diagnostics lookup (NETLINK_SOCK_DIAG) said of
// one TCP socket.
struct SocketDiagnosis {
  enum class Result {
    kNoLookup,      // no answer (no netlink here, out of descriptors, ...)
    kNoSuchSocket,  // ENOENT: also all a kernel without the TCP handler says
    kFound,         // a socket: that one, or the listener its local end reaches
  };
  Result result = Result::kNoLookup;
  // kFound: its user, when it is that very socket and a program holds it in
  // a connection's state (as held_connection in the tables' rule).
  std::optional<uid_t> owner;
};

// The kernel's lookup of the one socket whose local end is `local` and whose
// remote end is `remote` (IPv4, or IPv6 with the IPv4 addresses mapped).
SocketDiagnosis diagnose_tcp_socket(const sockaddr_in& local, const sockaddr_in& remote);

// Who holds the far end of a TCP connection whose near end this process
// holds, as the kernel says. Its socket-diagnostics lookup of that one socket
// comes first: it costs the same however many sockets the machine has. A
// kernel without the lookup's TCP handler (not built, its module not
// loadable) answers "no such socket" for every socket, so that answer is
// trusted only once the lookup has found a socket at all (this object
// remembers it); until then it is checked on this process's own end of the
// connection, and where even that is not found the kernel's tables
// (/proc/net/tcp and tcp6) decide. A check that fails is made again at the
// next such answer, so nothing stays untrusted for a passing failure. Only a
// socket that a program still holds in a connection's state names a user: an
// orphan (closed by its program, listed with user id 0 by many kernels), a
// TIME_WAIT entry, a connection not yet accepted and a listening socket name
// nobody. Safe to share between threads.
class TcpOwnerLookup {
 public:
  using Diagnose = std::function<SocketDiagnosis(const sockaddr_in&, const sockaddr_in&)>;

  // Tests give a lookup of their own.
  explicit TcpOwnerLookup(Diagnose diagnose = &diagnose_tcp_socket);

  // The user of the socket whose local end is `local` and remote end is
  // `remote`; this process holds the connection's other end (local `remote`,
  // remote `local`).
  std::optional<uid_t> owner(const sockaddr_in& local, const sockaddr_in& remote);

  // Checks the lookup on a socket this process holds (for a listening one,
  // any remote end): once found, "no such socket" is trusted. False when it
  // was not found.
  bool check_on(const sockaddr_in& local, const sockaddr_in& remote);

  // The process's own, which the free functions below use.
  static TcpOwnerLookup& process();

 private:
  Diagnose diagnose_;
  std::atomic<bool> trusted_{false};
};

// TcpOwnerLookup::process().owner(local, remote).
std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

// The rule above read from the text of /proc/net/tcp or tcp6 (a line of
// column names, then one socket a line).
std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local,
                                    const sockaddr_in& remote);

// The user of the socket on 127.0.0.1 that `self`'s connection reached,
// which listens on `port`: owners.owner(127.0.0.1:port, self).
std::optional<uid_t> loopback_peer_owner(const sockaddr_in& self, std::uint16_t port,
                                         TcpOwnerLookup& owners = TcpOwnerLookup::process());

// Asks a running copy of this user's to show its panel: connects, and sends
// "show" only when the listener's end of the connection is a socket that a
// program of this user's holds (`owners`; it waits for the listener to
// accept); "ok" back is an answer (the caller prints kAlreadyRunningText and
// ends with status 0). Another user's program on the port is neither asked
// nor trusted; every failure is kNobody. Without `patience`, one try: the
// connection has 400 ms, the listener 600 ms to accept it and 600 ms to
// answer. With it, a connection that was refused (the first copy may still
// be starting), timed out or reset (a flood of connections fills the
// listener's queue) is followed by new ones, up to ten a second, the earlier
// ones waiting on beside them, until the patience is spent; a wrong answer
// or another user's listener ends it at once.
ProbeAnswer probe_running_instance(
    std::uint16_t port = kInstancePort,
    std::chrono::milliseconds patience = std::chrono::milliseconds(0),
    TcpOwnerLookup& owners = TcpOwnerLookup::process());

// Answers show requests on a GLib main context (nullptr: the default one,
// which the GTK main loop runs). It serves only this user's connections: the
// user of each connection's client end is looked up first (`peer_owner`,
// tcp_socket_owner unless a test gives its own), and another user's
// connection, or one whose client end no program holds any more, is reset
// unanswered and raises nothing. Such connections cost the log a line, then
// at most one line with their count per kNotePeriod, as do this user's that
// say something other than "show"; one that only connects and closes (a
// readiness check) costs none. This user's connections are answered "ok" and
// read without blocking for at most 600 ms; a few are served at the same
// time and the oldest gives way when more arrive, so idle or slow clients
// never keep a second copy out. A flood is taken kAcceptsPerTurn connections
// at a time, each batch after the loop's drawing and other pending work, so
// the panel stays responsive. `on_show` runs on the context's thread, once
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
  // Refused or odd connections after the first are summed up once a period.
  static constexpr std::chrono::seconds kNotePeriod{60};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanti
