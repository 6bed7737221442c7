#include "shell/core/instance_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/core/loopback_test_support.hpp"

namespace corvanti {
namespace {

using testing::LoopbackSocket;
using testing::read_some;
using testing::set_timeouts;
using namespace std::chrono_literals;

// Behind a flood the listener's queue may be full (the kernel drops the
// connection unanswered), or a connection may be reset or left unanswered:
// a patient probe tries again with a new connection, not just when refused.
TEST(Probe, APatientProbeTriesAgainAfterATryThatTimedOutOrWasReset) {
  enum class First { kQueueFull, kReset, kSilent };
  const struct {
    const char* name;
    First first;
  } cases[] = {
      {"the listener's queue was full", First::kQueueFull},
      {"the first connection was reset", First::kReset},
      {"the first connection was never answered", First::kSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(0);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // A queue of one, which the filler takes.
    ASSERT_EQ(::listen(server.get(), c.first == First::kQueueFull ? 0 : 8), 0);
    UniqueFd filler;
    if (c.first == First::kQueueFull) {
      filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::atomic<bool> done{false};
    std::thread peer([&] {
      UniqueFd first;
      if (c.first == First::kQueueFull) std::this_thread::sleep_for(1500ms);
      first.reset(::accept(server.get(), nullptr, nullptr));
      if (c.first == First::kReset) {
        const linger reset{1, 0};
        ::setsockopt(first.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        first.reset();
      }
      // Then answered as a copy of the shell answers.
      while (!done) {
        pollfd wait{server.get(), POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        UniqueFd client(::accept(server.get(), nullptr, nullptr));
        ::send(client.get(), "ok", 2, MSG_NOSIGNAL);
        set_timeouts(client.get(), 1s);
        read_some(client.get(), 4);
      }
    });
    const ProbeAnswer answer = probe_running_instance(ntohs(address.sin_port), 10s);
    done = true;
    peer.join();
    EXPECT_EQ(answer.from, ProbeAnswer::From::kThisUser);
  }
}

TEST(Probe, NothingListeningMeansStart) {
  LoopbackSocket closed(false);  // bound, never listening: connection refused
  EXPECT_EQ(probe_running_instance(closed.port).from, ProbeAnswer::From::kNobody);
}

TEST(Probe, SilentOrWrongAnswersMeanStart) {
  LoopbackSocket server(true);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    // First client: accepted, never answered. Second: answered "no".
    UniqueFd first(::accept(server.fd.get(), nullptr, nullptr));
    UniqueFd second(::accept(server.fd.get(), nullptr, nullptr));
    ::send(second.get(), "no", 2, MSG_NOSIGNAL);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  EXPECT_EQ(probe_running_instance(server.port).from, ProbeAnswer::From::kNobody);
  EXPECT_EQ(probe_running_instance(server.port).from, ProbeAnswer::From::kNobody);
  // Patience does not outlast a program that holds the port and stays silent.
  UniqueFd third;
  std::thread silent([&] { third.reset(::accept(server.fd.get(), nullptr, nullptr)); });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_running_instance(server.port, 800ms).from, ProbeAnswer::From::kNobody);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  silent.join();
  done = true;
  peer.join();
}

// A program that answers "ok" to every connection, as a copy of the shell
// does, on a loopback port of its own (IPv4, or IPv6 taking IPv4 too), run
// in a child process as `uid` (the test's own user, or another one: root
// only). It ends when the test closes its end of the pipe.
class OkAnswerer {
 public:
  OkAnswerer(uid_t uid, bool dual_stack) {
    int ports[2];
    int stop[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                                 ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(1);
      }
      // Made after the change of user: a socket belongs to its maker.
      const int server = ::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      std::uint16_t port = 0;
      if (dual_stack) {
        const int no = 0;
        ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
          ::_exit(1);
        }
        port = ntohs(address.sin6_port);
      } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
          ::_exit(1);
        }
        port = ntohs(address.sin_port);
      }
      ::listen(server, 8);
      (void)!::write(ports[1], &port, sizeof port);
      while (true) {
        pollfd wait[2] = {{server, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) continue;
        if (wait[1].revents) ::_exit(0);
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0) continue;
        ::send(client, "ok", 2, MSG_NOSIGNAL);
        char request[4];
        (void)!::recv(client, request, sizeof request, 0);
        ::close(client);
      }
    }
    ::close(ports[1]);
    ::close(stop[0]);
    stop_.reset(stop[1]);
    if (::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ports[0]);
  }
  ~OkAnswerer() {
    stop_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  UniqueFd stop_;
  std::uint16_t port_ = 0;
};

// The port is every user's: only a listener of this user's is asked to show
// its panel and counts as a running copy. Another user's (a second user
// logged in on the same machine, any program of theirs that answers "ok")
// is not asked at all, and is named.
TEST(Probe, OnlyThisUsersListenerCounts) {
  const uid_t nobody = 65534;
  const struct {
    const char* name;
    bool another_user;
    bool dual_stack;
  } cases[] = {
      {"this user's, IPv4", false, false},
      {"this user's, on both protocols", false, true},
      {"another user's, IPv4", true, false},
      {"another user's, on both protocols", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && ::geteuid() != 0) continue;  // only root can be another user
    const OkAnswerer answerer(c.another_user ? nobody : ::geteuid(), c.dual_stack);
    ASSERT_NE(answerer.port(), 0);
    for (const auto patience : {0ms, 2000ms}) {
      const ProbeAnswer answer = probe_running_instance(answerer.port(), patience);
      EXPECT_EQ(answer.shown(), !c.another_user);
      if (c.another_user) {
        EXPECT_EQ(answer.from, ProbeAnswer::From::kAnotherUser);
        EXPECT_EQ(answer.owner, std::optional<uid_t>(nobody));
      } else {
        EXPECT_EQ(answer.from, ProbeAnswer::From::kThisUser);
      }
    }
  }
}

// A program that takes every connection on a loopback port of its own and
// says nothing, until it ends.
class SilentTaker {
 public:
  SilentTaker() {
    taker_ = std::thread([this] {
      std::vector<UniqueFd> taken;
      while (!done_) {
        pollfd wait{server_.fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, 20) > 0)
          taken.emplace_back(::accept(server_.fd.get(), nullptr, nullptr));
      }
    });
  }
  ~SilentTaker() {
    done_ = true;
    taker_.join();
  }
  std::uint16_t port() const { return server_.port; }

 private:
  LoopbackSocket server_{true};
  std::atomic<bool> done_{false};
  std::thread taker_;
};

// The listener says "ok" as it takes a connection: the probe sleeps until
// its connection is readable, and asks whose the listener's end is then,
// once, or once as it lets a connection go untaken (so another user's silent
// program is still named); never while a connection waits, however long
// the patience.
TEST(Probe, TheListenersUserIsLookedUpOnceAConnectionNeverWhileItWaits) {
  using From = ProbeAnswer::From;
  const uid_t me = ::geteuid();
  enum class Port { kAnswerer, kSilentTaker, kNeverTaken, kRefused };
  const struct {
    const char* name;
    Port port;
    bool another_user;  // the lookup names another user for this user's sockets
    From once;
    From patient;
    std::optional<uid_t> owner;
    std::size_t least_lookups;
    std::size_t most_lookups;
  } cases[] = {
      {"this user's listener", Port::kAnswerer, false, From::kThisUser, From::kThisUser,
       std::nullopt, 1, 1},
      {"another user's listener", Port::kAnswerer, true, From::kAnotherUser, From::kAnotherUser,
       me + 1, 1, 1},
      {"another user's program that takes connections and never answers", Port::kSilentTaker, true,
       From::kAnotherUser, From::kAnotherUser, me + 1, 1, 1},
      // Its queue has room for five: they wait there until let go.
      {"a listener that never takes a connection", Port::kNeverTaken, false, From::kAnotherUser,
       From::kNobody, std::nullopt, 1, 2 * InstanceListener::kMaxPending},
      {"a refused port", Port::kRefused, false, From::kNobody, From::kNobody, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<OkAnswerer> answerer;
    std::optional<SilentTaker> taker;
    std::optional<LoopbackSocket> socket;
    std::uint16_t port = 0;
    switch (c.port) {
      case Port::kAnswerer:
        port = answerer.emplace(me, false).port();
        break;
      case Port::kSilentTaker:
        port = taker.emplace().port();
        break;
      case Port::kNeverTaken:
      case Port::kRefused:
        port = socket.emplace(c.port == Port::kNeverTaken).port;
        break;
    }
    for (const auto patience : {0ms, 4000ms}) {
      SCOPED_TRACE(std::string(c.name) + (patience > 0ms ? ", with patience" : ", one try"));
      std::size_t lookups = 0;
      TcpOwnerLookup owners([&](const sockaddr_in& local, const sockaddr_in& remote) {
        ++lookups;
        SocketDiagnosis found = diagnose_tcp_socket(local, remote);
        if (c.another_user && found.owner) found.owner = *found.owner + 1;
        return found;
      });
      const ProbeAnswer answer = probe_running_instance(port, patience, owners);
      EXPECT_EQ(answer.from, patience > 0ms ? c.patient : c.once);
      EXPECT_EQ(answer.owner, answer.from == From::kAnotherUser ? c.owner : std::nullopt);
      EXPECT_GE(lookups, c.least_lookups);
      EXPECT_LE(lookups, c.most_lookups);
    }
  }
}

}  // namespace
}  // namespace corvanti
