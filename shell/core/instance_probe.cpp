#include "shell/core/instance_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "shell/core/fd_io.hpp"

namespace corvanti {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 400ms;
constexpr std::chrono::milliseconds kReadTimeout = 600ms;
// A patient probe's connections: a new one every kTryEvery while fewer
// than kMostQueued wait to be taken (fewer than the listener serves at once,
// so that none makes it let go of another before that one is asked). On
// loopback the kernel answers a connection at once unless the listener's
// queue is full (it then drops it unanswered), so one unanswered for
// kPatientConnect is let go. One let in waits its turn for up to
// kQueuedWait, long enough for the kernel's resends of its handshake (at 1
// and 3 s) when the queue was full at its last step.
constexpr std::chrono::milliseconds kTryEvery = 100ms;
constexpr std::size_t kMostQueued = InstanceListener::kMaxPending - 2;
constexpr std::chrono::milliseconds kPatientConnect = 100ms;
constexpr std::chrono::milliseconds kQueuedWait = 3500ms;
// How often a probe looks again whether the listener has accepted it.
constexpr std::chrono::milliseconds kAcceptedCheck = 5ms;

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads up to `size` bytes until the peer stops or the time-out hits.
std::string read_some(int fd, std::size_t size) {
  std::string data;
  char buffer[8];
  while (data.size() < size) {
    const ssize_t n = ::recv(fd, buffer, size - data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One connection's answer, and whether another may fare better (this one
// was cut short).
struct ProbeTry {
  ProbeAnswer answer;
  bool again = false;
};

bool poll_for(int fd, short events, std::chrono::milliseconds wait, short& revents) {
  pollfd watched{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  revents = ready > 0 ? watched.revents : 0;
  return ready > 0;
}

// Sends "show" on a connection that a program of this user's took, and
// awaits its "ok".
ProbeTry ask_to_show(int fd, std::chrono::milliseconds wait) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  set_timeouts(fd, wait);
  if (!send_all(fd, "show")) return {{}, true};
  const std::string answer = read_some(fd, 2);
  // Cut short: given way to newer connections, or reset.
  if (answer.size() < 2) return {{}, true};
  if (answer != "ok") return {};
  return {{ProbeAnswer::From::kThisUser, std::nullopt}, false};
}

// One connection, as a launch that does not know of a first copy makes it.
ProbeAnswer probe_once(std::uint16_t port, TcpOwnerLookup& owners) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in listener = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener), sizeof listener) != 0) {
    if (errno != EINPROGRESS) return {};
    short revents = 0;
    if (!poll_for(fd.get(), POLLOUT, kConnectTimeout, revents)) return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return {};
    }
  }
  // The port is anybody's: before anything is said, the socket that took the
  // connection must be held by a program of this user's. Until the listener
  // accepts it, it is nobody's; nothing has been sent that could make it close.
  sockaddr_in self{};
  socklen_t self_length = sizeof self;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &self_length) != 0) {
    return {};
  }
  const auto accept_deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::optional<uid_t> owner;
  while (!(owner = owners.owner(listener, self))) {
    if (std::chrono::steady_clock::now() >= accept_deadline) {
      // Not taken in time, or held by nobody.
      return {ProbeAnswer::From::kAnotherUser, std::nullopt};
    }
    short revents = 0;
    // Closed or reset before it was taken: the same, sooner.
    if (poll_for(fd.get(), POLLRDHUP, kAcceptedCheck, revents)) {
      return {ProbeAnswer::From::kAnotherUser, std::nullopt};
    }
  }
  if (owner != ::geteuid()) return {ProbeAnswer::From::kAnotherUser, owner};
  return ask_to_show(fd.get(), kReadTimeout).answer;
}

// A patient probe's connection on its way: connecting, then waiting to be
// taken by the listener.
struct Attempt {
  UniqueFd fd;
  std::chrono::steady_clock::time_point since;
  bool connected = false;
  sockaddr_in self{};
};

// A patient probe: a new connection up to every kTryEvery, while the earlier
// ones still wait (behind a flood, each is another chance at a place in the
// listener's queue, and one let in waits its turn there), and the first that
// a program of this user's takes is asked.
ProbeAnswer probe_patiently(std::uint16_t port, std::chrono::milliseconds patience,
                            TcpOwnerLookup& owners) {
  using Clock = std::chrono::steady_clock;
  const sockaddr_in listener = loopback_address(port);
  const auto deadline = Clock::now() + patience;
  auto next_try = Clock::now();
  std::vector<Attempt> attempts;
  std::vector<pollfd> waits;
  while (true) {
    auto now = Clock::now();
    // Only failures that might pass: nobody answered.
    if (now >= deadline) return {};
    if (now >= next_try && std::ranges::count_if(attempts, &Attempt::connected) <
                               static_cast<std::ptrdiff_t>(kMostQueued)) {
      next_try = now + kTryEvery;
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // Refused: no listener yet (the first copy may still be starting).
      if (fd && (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener),
                           sizeof listener) == 0 ||
                 errno == EINPROGRESS)) {
        attempts.push_back({std::move(fd), now});
      }
    }
    waits.clear();
    for (const auto& attempt : attempts) {
      waits.push_back({attempt.fd.get(), attempt.connected ? short(POLLRDHUP) : short(POLLOUT), 0});
    }
    const auto until = std::min({deadline, next_try, now + kAcceptedCheck});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    int ready;
    do {
      ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max(wait, 0ms).count()));
    } while (ready < 0 && errno == EINTR);
    now = Clock::now();
    for (std::size_t i = attempts.size(); i-- > 0;) {
      Attempt& attempt = attempts[i];
      const short revents = waits[i].revents;
      bool drop = false;
      if (!attempt.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        socklen_t self_length = sizeof attempt.self;
        if (revents != 0) {
          drop = ::getsockopt(attempt.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                 error != 0 ||
                 ::getsockname(attempt.fd.get(), reinterpret_cast<sockaddr*>(&attempt.self),
                               &self_length) != 0;
          attempt.connected = !drop;
          attempt.since = now;
        } else {
          // Unanswered: the kernel dropped it, the listener's queue being full.
          drop = now - attempt.since >= kPatientConnect;
        }
      } else if (revents != 0) {
        drop = true;  // closed or reset before it was taken
      }
      if (!drop && attempt.connected) {
        // The port is anybody's: only a program of this user's is asked.
        const auto owner = owners.owner(listener, attempt.self);
        if (owner && owner != ::geteuid()) return {ProbeAnswer::From::kAnotherUser, owner};
        if (owner) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
          const ProbeTry asked = ask_to_show(attempt.fd.get(), std::min(left, kReadTimeout));
          if (!asked.again) return asked.answer;
          drop = true;
        } else {
          drop = now - attempt.since >= kQueuedWait;
        }
      }
      if (drop) attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

ProbeAnswer probe_running_instance(std::uint16_t port, std::chrono::milliseconds patience,
                                   TcpOwnerLookup& owners) {
  if (patience <= 0ms) {
    return probe_once(port, owners);
  }
  return probe_patiently(port, patience, owners);
}

}  // namespace corvanti
