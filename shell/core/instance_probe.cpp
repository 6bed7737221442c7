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

using Clock = std::chrono::steady_clock;

// A connection on its way: connecting, then waiting to be taken. The
// listener says "ok" as it takes one: it then becomes readable.
struct Attempt {
  UniqueFd fd;
  Clock::time_point since;  // made, then connected
  bool connected = false;
  sockaddr_in self{};
};

}  // namespace

ProbeAnswer probe_running_instance(std::uint16_t port, std::chrono::milliseconds patience,
                                   TcpOwnerLookup& owners) {
  using From = ProbeAnswer::From;
  // One try: a single connection with longer bounds. A patient probe: a new
  // connection up to every kTryEvery while the earlier ones still wait
  // (behind a flood, each is another chance at a place in the listener's
  // queue, and one let in waits its turn there).
  const bool patient = patience > 0ms;
  const auto connect_bound = patient ? kPatientConnect : kConnectTimeout;
  const auto taken_bound = patient ? kQueuedWait : kReadTimeout;
  const sockaddr_in listener = loopback_address(port);
  const uid_t me = ::geteuid();
  const auto deadline = Clock::now() + patience;
  auto next_try = Clock::now();
  bool tried = false;
  std::vector<Attempt> attempts;
  std::vector<pollfd> waits;
  const auto queued = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(attempts, &Attempt::connected));
  };
  // The port is anybody's: whose socket holds the listener's end is looked
  // up once a connection, when it was taken or as it is let go untaken (so
  // that another user's silent program on the port is still named), never
  // while it waits.
  const auto owner_of = [&](const Attempt& attempt) {
    return owners.owner(listener, attempt.self);
  };
  enum class Step { kWait, kLetGo, kEnd };
  ProbeAnswer end;
  const auto step = [&](Attempt& attempt, short revents, Clock::time_point now) {
    if (!attempt.connected) {
      // Unanswered: the kernel dropped it, the listener's queue being full.
      if (revents == 0) return now - attempt.since >= connect_bound ? Step::kLetGo : Step::kWait;
      int error = 0;
      socklen_t length = sizeof error;
      socklen_t self_length = sizeof attempt.self;
      // Refused: no listener yet (the first copy may still be starting).
      if (::getsockopt(attempt.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
          error != 0 ||
          ::getsockname(attempt.fd.get(), reinterpret_cast<sockaddr*>(&attempt.self),
                        &self_length) != 0) {
        return Step::kLetGo;
      }
      attempt.connected = true;
      attempt.since = now;
      return Step::kWait;
    }
    const bool taken = revents != 0;
    if (!taken && now - attempt.since < taken_bound) return Step::kWait;
    const auto owner = owner_of(attempt);
    if (owner && *owner != me) {
      end = {From::kAnotherUser, owner};
      return Step::kEnd;
    }
    if (owner && taken) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      const ProbeTry asked = ask_to_show(
          attempt.fd.get(), patient ? std::clamp(left, 1ms, kReadTimeout) : kReadTimeout);
      end = asked.answer;
      return asked.again && patient ? Step::kLetGo : Step::kEnd;
    }
    // Not taken in time, closed or reset before it was, or a silent program
    // of this user's: a single try ends, held by nobody that answers.
    end = owner ? ProbeAnswer{} : ProbeAnswer{From::kAnotherUser, std::nullopt};
    return patient ? Step::kLetGo : Step::kEnd;
  };
  while (true) {
    auto now = Clock::now();
    if (patient && now >= deadline) {
      for (const auto& attempt : attempts) {
        if (!attempt.connected) continue;
        const auto owner = owner_of(attempt);
        if (owner && *owner != me) return {From::kAnotherUser, owner};
      }
      // Only failures that might pass: nobody answered.
      return {};
    }
    if (now >= next_try && (patient ? queued() < kMostQueued : !tried)) {
      tried = true;
      next_try = now + kTryEvery;
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (fd && (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener),
                           sizeof listener) == 0 ||
                 errno == EINPROGRESS)) {
        attempts.push_back({std::move(fd), now});
      }
    }
    if (!patient && attempts.empty()) return {};
    // Asleep until a connection is answered, taken or closed, or a deadline:
    // the patience's, the next try's (while there is room for one), or a
    // connection's.
    auto until = patient ? deadline : Clock::time_point::max();
    if (patient && queued() < kMostQueued) until = std::min(until, next_try);
    waits.clear();
    for (const auto& attempt : attempts) {
      waits.push_back(
          {attempt.fd.get(), attempt.connected ? short(POLLIN | POLLRDHUP) : short(POLLOUT), 0});
      until = std::min(until, attempt.since + (attempt.connected ? taken_bound : connect_bound));
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    int ready;
    do {
      ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max(wait, 0ms).count()));
    } while (ready < 0 && errno == EINTR);
    now = Clock::now();
    for (std::size_t i = attempts.size(); i-- > 0;) {
      const Step next = step(attempts[i], ready > 0 ? waits[i].revents : short(0), now);
      if (next == Step::kEnd) return end;
      if (next == Step::kLetGo) attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace corvanti
