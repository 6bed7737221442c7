#include "shell/core/single_instance.hpp"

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

#include "shell/core/child_process.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

// Puts the named variables back as they were.
class EnvironmentSaver {
 public:
  explicit EnvironmentSaver(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~EnvironmentSaver() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// What the peer sends until it closes, up to `size` bytes.
std::string read_some(int fd, std::size_t size) {
  std::string data;
  char buffer[16];
  ssize_t n;
  while (data.size() < size && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A socket bound to a free loopback port, listening or not.
struct LoopbackSocket {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  explicit LoopbackSocket(bool listen) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listen) ::listen(fd.get(), 4);
  }
};

// A loopback connection whose both ends this process holds.
struct LoopbackConnection {
  LoopbackSocket server{true};
  UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd accepted;
  sockaddr_in client_end{};
  sockaddr_in server_end{};
  LoopbackConnection() {
    server_end = loopback_address(server.port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&server_end),
                  sizeof server_end) != 0) {
      return;
    }
    socklen_t length = sizeof client_end;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &length);
    accepted.reset(::accept(server.fd.get(), nullptr, nullptr));
  }
};

// Connects, sends `request`, and answers what came back.
std::string exchange(std::uint16_t port, const std::string& request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[16];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// The listener runs on a main context of the test's own, turned by the test's
// thread while the client side runs beside it.
struct ListenerFixture : ::testing::Test {
  ~ListenerFixture() override { g_main_context_unref(context); }

  template <typename Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  template <typename T>
  T while_pumping(std::future<T> pending) {
    pump_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 30s);
    return pending.get();
  }
  bool probe(std::uint16_t port) {
    return while_pumping(
        std::async(std::launch::async, [port] { return probe_running_instance(port).shown(); }));
  }

  GMainContext* context = g_main_context_new();
  TempDir dir;
  CapturedFd out{dir / "o"};
  CapturedFd err{dir / "e"};
  Log log{dir / "log", out.fd(), err.fd()};
  int raised = 0;
  std::string log_text() const { return testing::read_file(dir / "log"); }
};

TEST_F(ListenerFixture, SecondCopyIsAnsweredAndRaisesThePanelOnce) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context);
  ASSERT_TRUE(listener.start());
  EXPECT_TRUE(probe(listener.port()));
  EXPECT_TRUE(pump_until([&] { return raised == 1; }));
  EXPECT_THAT(log_text(), HasSubstr("[INFO] Another copy was opened - showing the panel\n"));
  EXPECT_TRUE(probe(listener.port()));
  EXPECT_TRUE(pump_until([&] { return raised == 2; }));
}

// Any local client (a web page's fetch among them) gets "ok" but raises
// nothing: only the "show" request of a second copy does.
TEST_F(ListenerFixture, OtherClientsDoNotRaiseThePanel) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context);
  ASSERT_TRUE(listener.start());
  for (const std::string request : {"", "GET / HTTP/1.1\r\n\r\n", "sho", "SHOW"}) {
    EXPECT_EQ(while_pumping(std::async(std::launch::async,
                                       [&] { return exchange(listener.port(), request); })),
              "ok")
        << request;
  }
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(while_pumping(
                std::async(std::launch::async, [&] { return exchange(listener.port(), "show"); })),
            "ok");
  EXPECT_TRUE(pump_until([&] { return raised == 1; }));
}

// The port is every user's and the panel takes the keyboard: only this
// user's connections are answered. The rest cost the log a line, however
// many come; a bare connect-and-close (a readiness check) costs none.
TEST_F(ListenerFixture, OnlyThisUsersConnectionsAreAnsweredAndFloodsCostTheLogALine) {
  const uid_t me = ::geteuid();
  const struct {
    const char* name;
    std::optional<uid_t> owner;
    std::string request;
    std::string reply;
    std::size_t lines;
    std::string logged;
  } cases[] = {
      {"this user's, saying nothing", me, "", "ok", 0, ""},
      {"this user's, saying something else", me, "GET / HTTP/1.1\r\n\r\n", "ok", 1,
       "[DEBUG] A connection on the instance port did not ask to show the panel\n"},
      {"another user's, asking to show", me + 1, "show", "", 1,
       "[INFO] Instance: a connection of another user (user id " + std::to_string(me + 1) +
           ") closed unanswered - only this user's programs may show the panel\n"},
      {"one whose end no program holds, asking to show", std::nullopt, "show", "", 1,
       "[INFO] Instance: a connection of another user (its user unknown) closed unanswered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raised = 0;
    const std::size_t before = std::ranges::count(log_text(), '\n');
    InstanceListener listener(
        log, [&] { ++raised; }, 0, context,
        [&](const sockaddr_in& client, const sockaddr_in& self) {
          // The client's end: its own address, then the listener's.
          EXPECT_EQ(client.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
          EXPECT_EQ(ntohs(self.sin_port), listener.port());
          return c.owner;
        });
    ASSERT_TRUE(listener.start());
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(while_pumping(std::async(std::launch::async,
                                         [&] { return exchange(listener.port(), c.request); })),
                c.reply);
    }
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(raised, 0);
    const std::string text = log_text();
    EXPECT_EQ(std::ranges::count(text, '\n') - before, c.lines) << text;
    EXPECT_THAT(text, HasSubstr(c.logged));
  }
}

// The kernel's own answer for the client's end: a check of this user's that
// connects and closes at once, before or after it is accepted, logs nothing.
TEST_F(ListenerFixture, ThisUsersReadinessChecksLogNothing) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context);
  ASSERT_TRUE(listener.start());
  for (int i = 0; i < 6; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Every other one waits until it was accepted and answered.
    if (i % 2) pump_until([] { return false; }, 50ms);
  }
  pump_until([] { return false; }, 1500ms);
  EXPECT_TRUE(probe(listener.port()));
  EXPECT_TRUE(pump_until([&] { return raised == 1; }));
  const std::string text = log_text();
  EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;
  EXPECT_THAT(text, HasSubstr("[INFO] Another copy was opened - showing the panel\n"));
}

// Clients that connect and say nothing, or too little, are served side by
// side and given up after a short while: a second copy still gets through.
TEST_F(ListenerFixture, IdleAndSlowClientsNeverKeepASecondCopyOut) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context);
  ASSERT_TRUE(listener.start());
  const auto connect_idle = [&](std::string_view say) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!say.empty()) ::send(fd.get(), say.data(), say.size(), MSG_NOSIGNAL);
    return fd;
  };
  const struct {
    const char* name;
    std::size_t idle;
  } cases[] = {{"two idle clients", 2},
               {"more idle clients than are served at once", InstanceListener::kMaxPending + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raised = 0;
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < c.idle; ++i) idle.push_back(connect_idle(i % 2 ? "sh" : ""));
    pump_until([] { return false; }, 50ms);
    EXPECT_TRUE(probe(listener.port()));
    EXPECT_TRUE(pump_until([&] { return raised == 1; }));
    // Each idle client was answered and let go, without a panel.
    pump_until([] { return false; }, 1500ms);
    for (auto& fd : idle) {
      set_timeouts(fd.get(), 2s);
      EXPECT_EQ(read_some(fd.get(), 16), "ok");
    }
    EXPECT_EQ(raised, 1);
  }
}

TEST_F(ListenerFixture, BusyPortIsLoggedAndTheShellGoesOn) {
  LoopbackSocket squatter(true);
  InstanceListener listener(
      log, [&] { ++raised; }, squatter.port, context);
  EXPECT_FALSE(listener.start());
  EXPECT_THAT(
      log_text(),
      HasSubstr("[ERROR] Instance: Could not listen for show requests: Address already in use"));
}

// Another program may hold the port for a while: a listener of its own, or
// its end of a loopback connection (the port lies among those the kernel
// gives clients). The port is tried again, quietly, until it is had.
TEST_F(ListenerFixture, ABusyPortIsTriedAgainUntilItIsFree) {
  const struct {
    const char* name;
    bool listening;
  } cases[] = {
      {"another program's listener", true},
      {"another program's end of a connection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raised = 0;
    const std::size_t before = log_text().size();
    const auto added_lines = [&] {
      const std::string added = log_text().substr(before);
      return std::make_pair(added, std::ranges::count(added, '\n'));
    };
    LoopbackSocket holder(c.listening);
    const LoopbackSocket elsewhere(true);
    UniqueFd accepted;
    if (!c.listening) {
      const sockaddr_in address = loopback_address(elsewhere.port);
      ASSERT_EQ(
          ::connect(holder.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
          0);
      accepted.reset(::accept(elsewhere.fd.get(), nullptr, nullptr));
    }
    InstanceListener listener(
        log, [&] { ++raised; }, holder.port, context, {}, 20ms);
    EXPECT_FALSE(listener.start());
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(listener.listening());
    auto [text, lines] = added_lines();
    EXPECT_EQ(lines, 1) << text;
    EXPECT_THAT(text, HasSubstr("[ERROR] Instance: Could not listen for show requests: Address "
                                "already in use"));

    // Let go without a TIME_WAIT entry, which would hold the port on.
    const linger reset{1, 0};
    ::setsockopt(holder.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    holder.fd.reset();
    EXPECT_TRUE(pump_until([&] { return listener.listening(); }));
    EXPECT_TRUE(probe(holder.port));
    EXPECT_TRUE(pump_until([&] { return raised == 1; }));
    std::tie(text, lines) = added_lines();
    EXPECT_EQ(lines, 3) << text;
    EXPECT_THAT(text,
                HasSubstr("[INFO] Instance: the port is free now - listening for show requests on "
                          "port " +
                          std::to_string(holder.port) + "\n"));
  }
}

// A flood of connections (another user's) is queued whole, and taken a
// batch at a time with the loop's drawing (GTK's priority, below the
// default) between batches: the panel stays responsive while it drains.
TEST_F(ListenerFixture, AFloodIsTakenABatchAtATimeWithTheLoopsDrawingBetween) {
  std::size_t handled = 0;
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context,
      [&](const sockaddr_in&, const sockaddr_in&) {
        ++handled;
        return std::optional<uid_t>(::geteuid() + 1);
      });
  ASSERT_TRUE(listener.start());
  constexpr std::size_t kFlood = 4 * InstanceListener::kAcceptsPerTurn + 3;
  const sockaddr_in address = loopback_address(listener.port());
  std::vector<UniqueFd> flood;
  std::vector<pollfd> waits;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(flood.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    waits.push_back({flood.back().get(), POLLOUT, 0});
  }
  // All of them in the listener's queue, none taken yet: a short queue
  // would have the kernel drop the rest.
  std::size_t connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (connected < kFlood && std::chrono::steady_clock::now() < deadline) {
    ::poll(waits.data(), waits.size(), 50);
    connected = static_cast<std::size_t>(std::ranges::count_if(waits, [](const pollfd& w) {
      int error = 0;
      socklen_t length = sizeof error;
      return (w.revents & POLLOUT) &&
             ::getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }));
  }
  EXPECT_EQ(connected, kFlood);

  std::optional<std::size_t> handled_when_drawn;
  const LoopSource drawing = LoopSource::idle(context, G_PRIORITY_HIGH_IDLE + 20, [&] {
    handled_when_drawn = handled;
    return false;
  });
  ASSERT_TRUE(g_main_context_iteration(context, FALSE));
  const std::size_t first_batch = handled;
  EXPECT_GT(first_batch, 0u);
  EXPECT_LE(first_batch, static_cast<std::size_t>(InstanceListener::kAcceptsPerTurn));
  ASSERT_TRUE(pump_until([&] { return handled_when_drawn.has_value(); }));
  EXPECT_EQ(handled_when_drawn, first_batch);
  EXPECT_TRUE(pump_until([&] { return handled == kFlood; }));
  EXPECT_EQ(raised, 0);
}

// On a kernel without the socket-diagnostics lookup's TCP handler (every
// socket "not found"), this user's second copy and its listener still know
// each other: the tables name both ends.
TEST_F(ListenerFixture, WithoutTheKernelsLookupThisUsersSecondCopyIsStillAnswered) {
  TcpOwnerLookup no_lookup([](const sockaddr_in&, const sockaddr_in&) {
    return SocketDiagnosis{SocketDiagnosis::Result::kNoSuchSocket, std::nullopt};
  });
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context,
      [&](const sockaddr_in& client, const sockaddr_in& self) {
        return no_lookup.owner(client, self);
      });
  ASSERT_TRUE(listener.start());
  EXPECT_TRUE(while_pumping(std::async(std::launch::async, [&] {
    return probe_running_instance(listener.port(), 0ms, no_lookup).shown();
  })));
  EXPECT_TRUE(pump_until([&] { return raised == 1; }));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("another user")));
}

TEST_F(ListenerFixture, RestartedListenerBindsAtOnce) {
  std::uint16_t port;
  {
    InstanceListener first(
        log, [&] { ++raised; }, 0, context);
    ASSERT_TRUE(first.start());
    port = first.port();
    ASSERT_TRUE(probe(port));  // leaves a connection in TIME_WAIT
  }
  InstanceListener second(
      log, [&] { ++raised; }, port, context);
  EXPECT_TRUE(second.start());
  EXPECT_TRUE(probe(port));
}

// A second copy that knows a first one runs (it holds the lock) waits for it
// to listen, but not for ever.
TEST_F(ListenerFixture, PatientProbeWaitsForAFirstCopyStillStarting) {
  LoopbackSocket reserved(false);  // a free port, refused until the listener takes it
  const std::uint16_t port = reserved.port;
  reserved.fd.reset();
  auto asked = std::async(std::launch::async, [port] {
    return probe_running_instance(port, std::chrono::milliseconds(20s)).shown();
  });
  std::this_thread::sleep_for(300ms);
  InstanceListener listener(
      log, [&] { ++raised; }, port, context);
  ASSERT_TRUE(listener.start());
  EXPECT_TRUE(while_pumping(std::move(asked)));
  EXPECT_TRUE(pump_until([&] { return raised == 1; }));
}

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

// The kernel names the user of the socket at the far end of a loopback
// connection once a program holds it, and nothing for a connection that is
// not there, not accepted yet, or closed by its program.
TEST(Probe, ThePeersUserComesFromTheKernel) {
  LoopbackSocket server(true);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &length), 0);
  // Not accepted yet: no program holds the listener's end (many kernels
  // list it as root's).
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::nullopt);
  UniqueFd accepted(::accept(server.fd.get(), nullptr, nullptr));
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::optional<uid_t>(::geteuid()));
  // The client's end, as the listener looks it up.
  EXPECT_EQ(tcp_socket_owner(self, address), std::optional<uid_t>(::geteuid()));
  // Another port, another client port: no such connection.
  EXPECT_EQ(loopback_peer_owner(self, static_cast<std::uint16_t>(server.port + 1)), std::nullopt);
  sockaddr_in elsewhere = self;
  elsewhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(self.sin_port) ^ 1));
  EXPECT_EQ(loopback_peer_owner(elsewhere, server.port), std::nullopt);
  // Closed by its program (an orphan waiting for the other end): nobody's.
  accepted.reset();
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::nullopt);
  EXPECT_EQ(tcp_socket_owner(self, address), std::optional<uid_t>(::geteuid()));
}

// A kernel without the socket-diagnostics lookup's TCP handler (not built,
// its module not loadable) says "no such socket" of every socket, as of one
// that is not there: then the tables find this user's connections, from
// either end, every time.
TEST(OwnerLookup, WhereTheKernelsLookupFindsNothingTheTablesAnswer) {
  using Result = SocketDiagnosis::Result;
  const LoopbackConnection held;
  ASSERT_TRUE(held.accepted);
  const struct {
    const char* name;
    TcpOwnerLookup::Diagnose diagnose;
  } cases[] = {
      {"no TCP handler: every socket not found",
       [](const sockaddr_in&, const sockaddr_in&) {
         return SocketDiagnosis{Result::kNoSuchSocket, std::nullopt};
       }},
      {"no lookup at all",
       [](const sockaddr_in&, const sockaddr_in&) { return SocketDiagnosis{}; }},
      {"the kernel's lookup", &diagnose_tcp_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOwnerLookup owners(c.diagnose);
    for (int time = 0; time < 2; ++time) {
      // The listener's end as a second copy asks, the client's as the listener does.
      EXPECT_EQ(owners.owner(held.server_end, held.client_end), std::optional<uid_t>(::geteuid()));
      EXPECT_EQ(owners.owner(held.client_end, held.server_end), std::optional<uid_t>(::geteuid()));
    }
  }
}

// "No such socket" is believed once the lookup has found this process's own
// end of the connection: from then on a lookup is one question. A check that
// failed is made again at the next such answer.
TEST(OwnerLookup, NoSuchSocketIsBelievedOnceTheLookupHasFoundOne) {
  using Result = SocketDiagnosis::Result;
  const LoopbackConnection held;
  ASSERT_TRUE(held.accepted);
  // The far end (the tables name it: this process holds it too) is never
  // found; this process's own end as each step says.
  Result own_end = Result::kNoSuchSocket;
  std::size_t asked = 0;
  TcpOwnerLookup owners([&](const sockaddr_in& local, const sockaddr_in&) {
    ++asked;
    if (local.sin_port == held.client_end.sin_port) return SocketDiagnosis{own_end, std::nullopt};
    return SocketDiagnosis{Result::kNoSuchSocket, std::nullopt};
  });
  const struct {
    const char* name;
    Result own_end;
    std::optional<uid_t> owner;
    std::size_t asked;
  } steps[] = {
      {"own end not found either: the tables answer", Result::kNoSuchSocket, ::geteuid(), 2},
      {"the check failed: the tables answer", Result::kNoLookup, ::geteuid(), 2},
      {"own end found: believed", Result::kFound, std::nullopt, 2},
      {"remembered: one question", Result::kNoLookup, std::nullopt, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    own_end = step.own_end;
    asked = 0;
    EXPECT_EQ(owners.owner(held.server_end, held.client_end), step.owner);
    EXPECT_EQ(asked, step.asked);
  }
}

// Only a connection's end that a program still holds names its user. A
// connection whose program closed it (an orphan, listed with user id 0 and
// inode 0 by many kernels: as root, it would pass for root's), one waiting
// out TIME_WAIT, one not yet accepted and a listening socket name nobody.
TEST(Probe, OnlyAHeldConnectionsEntryNamesItsUser) {
  sockaddr_in listener{};
  listener.sin_family = AF_INET;
  listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener.sin_port = htons(47653);  // BA25
  sockaddr_in client = listener;
  client.sin_port = htons(51234);  // C822
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const auto row = [](std::string_view local, std::string_view remote, std::string_view state,
                      std::string_view uid, std::string_view inode) {
    return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) + "        0 " +
           std::string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string v4_listener = "0100007F:BA25";
  const std::string v4_client = "0100007F:C822";
  const std::string v6_listener = "0000000000000000FFFF00000100007F:BA25";
  const std::string v6_client = "0000000000000000FFFF00000100007F:C822";
  const struct {
    const char* name;
    std::string rows;
    std::optional<uid_t> owner;
  } cases[] = {
      {"established, held", row(v4_listener, v4_client, "01", "1000", "4711"), 1000},
      {"established, held by root", row(v4_listener, v4_client, "01", "0", "4711"), 0},
      {"on both protocols, held", row(v6_listener, v6_client, "01", "1000", "4711"), 1000},
      {"half closed by its program, still held", row(v4_listener, v4_client, "04", "1000", "4711"),
       1000},
      {"closed by the other end, still held", row(v4_listener, v4_client, "08", "1000", "4711"),
       1000},
      {"not yet accepted", row(v4_listener, v4_client, "01", "1000", "0"), std::nullopt},
      {"FIN_WAIT1, orphaned", row(v4_listener, v4_client, "04", "0", "0"), std::nullopt},
      {"FIN_WAIT2, orphaned", row(v4_listener, v4_client, "05", "0", "0"), std::nullopt},
      {"FIN_WAIT2 on both protocols, orphaned", row(v6_listener, v6_client, "05", "0", "0"),
       std::nullopt},
      {"CLOSING, orphaned", row(v4_listener, v4_client, "0B", "0", "0"), std::nullopt},
      {"LAST_ACK, orphaned", row(v4_listener, v4_client, "09", "0", "0"), std::nullopt},
      {"CLOSE_WAIT, orphaned", row(v4_listener, v4_client, "08", "0", "0"), std::nullopt},
      {"TIME_WAIT", row(v4_listener, v4_client, "06", "0", "0"), std::nullopt},
      {"closed, still held", row(v4_listener, v4_client, "07", "1000", "4711"), std::nullopt},
      {"the listening socket", row(v4_listener, "00000000:0000", "0A", "1000", "4711"),
       std::nullopt},
      {"ends the other way round", row(v4_client, v4_listener, "01", "1000", "4711"), std::nullopt},
      {"another client port", row(v4_listener, "0100007F:C823", "01", "1000", "4711"),
       std::nullopt},
      {"an old connection's orphan, then the held one",
       row(v4_listener, v4_client, "05", "0", "0") + row(v4_listener, v4_client, "06", "0", "0") +
           row(v4_listener, v4_client, "01", "65534", "4711"),
       65534},
      {"lines that are not a table's",
       "garbage\n   0: 0100007F:BA25 0100007F:C822 01\n" +
           row(v4_listener, v4_client, "zz", "1000", "4711") +
           row(v4_listener, v4_client, "01", "-1", "4711") +
           row(v4_listener, v4_client, "01", "1000", "47x1") +
           row("0100007F", v4_client, "01", "1000", "4711"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_in_table(header + c.rows, listener, client), c.owner);
  }
  // The line of column names is never a socket's, whatever it holds.
  EXPECT_EQ(owner_in_table(row(v4_listener, v4_client, "01", "1000", "4711"), listener, client),
            std::nullopt);
  EXPECT_EQ(owner_in_table("", listener, client), std::nullopt);
}

TEST(InstanceLock, OnlyOneHolderAtATimeAndNoChildKeepsIt) {
  TempDir dir;
  const auto folder = dir / "run";
  {
    std::optional<InstanceLock> first(folder);
    ASSERT_EQ(first->state(), InstanceLock::State::kFirst) << first->error();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);
    // A program the shell starts must not inherit it: it may outlive the shell.
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "5";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(100ms);
    first.reset();
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kFirst);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kFirst);
}

// The runtime folder may be cleaned of files untouched for 6 hours unless
// they have the sticky bit; a cache folder's cleaner goes by age, and a user
// may delete the file. The held lock survives all three.
TEST(InstanceLock, SurvivesTheCleaningOfItsFolder) {
  TempDir dir;
  const auto folder = dir / "run";
  InstanceLock held(folder);
  ASSERT_EQ(held.state(), InstanceLock::State::kFirst) << held.error();
  const auto file = folder / "corvanti_desktop.lock";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(S_ISVTX | 0600));

  // Touched: its times are now, not a day old.
  const timespec day_old[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), day_old, 0), 0);
  EXPECT_FALSE(held.refresh());
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_GT(info.st_atime, ::time(nullptr) - 60);
  EXPECT_GT(info.st_mtime, ::time(nullptr) - 60);
  EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);

  // Deleted, or replaced by another file: made again and held again.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    std::filesystem::remove(file);
    if (replaced) testing::write_file(file, "");
    EXPECT_TRUE(held.refresh());
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(S_ISVTX | 0600));
    EXPECT_FALSE(held.refresh());
  }

  // Taken by another copy in between: this one keeps what it had.
  std::filesystem::remove(file);
  const InstanceLock other(folder);
  ASSERT_EQ(other.state(), InstanceLock::State::kFirst);
  EXPECT_FALSE(held.refresh());
  EXPECT_EQ(held.state(), InstanceLock::State::kFirst);
}

TEST(InstanceLock, AFolderOthersCanWriteIsNotTrusted) {
  TempDir dir;
  const auto folder = dir / "shared";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const InstanceLock lock(folder);
  EXPECT_EQ(lock.state(), InstanceLock::State::kUnavailable);
  EXPECT_THAT(lock.error(), HasSubstr("is not a private folder of this user"));
  EXPECT_EQ(InstanceLock("").state(), InstanceLock::State::kUnavailable);
}

TEST(InstanceLock, FolderIsTheUsersPrivateRuntimeFolderElseTheCache) {
  TempDir dir;
  std::filesystem::create_directory(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  const std::string run = (dir / "run").string();
  const std::string open = (dir / "open").string();
  const std::string cache = (dir / "cache").string();
  const std::string home = (dir / "home").string();
  const struct {
    const char* runtime;
    const char* xdg_cache;
    std::string expected;
  } cases[] = {
      {run.c_str(), cache.c_str(), run},
      {nullptr, cache.c_str(), cache + "/corvanti"},
      {open.c_str(), cache.c_str(), cache + "/corvanti"},
      {"relative/run", nullptr, home + "/.cache/corvanti"},
      {(dir / "missing").c_str(), "relative", home + "/.cache/corvanti"},
  };
  const EnvironmentSaver saved({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"});
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& c : cases) {
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.xdg_cache ? ::setenv("XDG_CACHE_HOME", c.xdg_cache, 1) : ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(instance_lock_folder(), std::filesystem::path(c.expected))
        << (c.runtime ? c.runtime : "unset");
  }
}

}  // namespace
}  // namespace corvanti
