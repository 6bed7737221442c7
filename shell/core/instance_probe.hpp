// A second copy's question to the first, over 127.0.0.1: show your panel.
// Only a listener of the same user is asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/core/instance_listener.hpp"
#include "shell/core/tcp_owner.hpp"

namespace corvanti {

inline constexpr std::string_view kAlreadyRunningText =
    "Corvanti AI is already running - asked it to show its panel";
// When the first copy holds the lock but nothing answered on the port (a
// program that never takes a connection holds it, say): a second copy would
// fight the first over the engine, so this one ends instead.
inline constexpr std::string_view kUnreachableText =
    "Corvanti AI is already running but did not answer - open its panel from its tray icon";
// When the first copy holds the lock and another user's program holds the
// port (the first copy could not listen there): the port is the machine's,
// and the environment variable chooses another one for this user's copies.
inline constexpr std::string_view kPortOfAnotherUserText =
    "Corvanti AI is already running but another user's program holds its port - open its panel "
    "from its tray icon; the environment variable CORVANTI_INSTANCE_PORT chooses another port";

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

// Asks a running copy of this user's to show its panel: connects, and sends
// "show" only when the listener's end of the connection is a socket that a
// program of this user's holds (`owners`); "ok" back is an answer (the caller
// prints kAlreadyRunningText and ends with status 0). The listener says "ok"
// as it takes a connection: the probe sleeps until its connection is readable
// (or closed), and only then asks whose the listener's end is; one let go
// untaken is asked about as it goes (another user's silent program on the
// port is named so). One question a connection, never while it waits.
// Another user's program on the port is neither asked nor trusted
// (kAnotherUser); every other failure is kNobody, except that a single try
// whose connection nobody took is kAnotherUser without an owner. Without
// `patience`, one try: the connection has 400 ms, the listener 600 ms to take
// it and 600 ms to answer. With it, a connection that was refused (the first
// copy may still be starting), timed out or reset (a flood of connections
// fills the listener's queue) is followed by new ones, up to ten a second,
// the earlier ones waiting on beside them, until the patience is spent; a
// wrong answer or another user's listener ends it at once.
ProbeAnswer probe_running_instance(
    std::uint16_t port = kInstancePort,
    std::chrono::milliseconds patience = std::chrono::milliseconds(0),
    TcpOwnerLookup& owners = TcpOwnerLookup::process());

}  // namespace corvanti
