#include "shell/core/instance_listener.hpp"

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
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/core/child_process.hpp"
#include "shell/core/instance_probe.hpp"
#include "shell/core/loopback_test_support.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using ::testing::HasSubstr;
using testing::LoopbackSocket;
using testing::read_some;
using testing::set_timeouts;
using testing::TempDir;
using namespace std::chrono_literals;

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

// Without the kernel's lookup, the tables answer for a whole batch of
// connections with one read, each connection as itself (this user's
// answered, another user's reset), and connections taken after a read are
// looked up in a read of their own.
TEST_F(ListenerFixture, WithoutTheKernelsLookupTheTablesAreReadOnceABatch) {
  const uid_t me = ::geteuid();
  // Client ports whose rows the tables give to another user.
  std::set<std::uint16_t> theirs;
  std::size_t reads = 0;
  TcpOwnerLookup owners(
      [](const sockaddr_in&, const sockaddr_in&) {
        return SocketDiagnosis{SocketDiagnosis::Result::kNoSuchSocket, std::nullopt};
      },
      [&](const char* path) {
        if (std::string_view(path) == "/proc/net/tcp") ++reads;
        std::istringstream table(read_kernel_table(path));
        std::string text;
        for (std::string line; std::getline(table, line);) {
          std::istringstream fields(line);
          std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
          const std::size_t colon = field.size() > 7 ? field[1].find(':') : std::string::npos;
          if (colon != std::string::npos && theirs.contains(static_cast<std::uint16_t>(std::stoul(
                                                field[1].substr(colon + 1), nullptr, 16)))) {
            field[7] = std::to_string(me + 1);
            line.clear();
            for (const auto& word : field) line += word + " ";
          }
          text += line + "\n";
        }
        return text;
      });
  InstanceListener listener(
      log, [&] { ++raised; }, 0, context, owners);
  ASSERT_TRUE(listener.start());
  const sockaddr_in address = loopback_address(listener.port());
  const auto connect_some = [&](std::size_t count) {
    std::vector<std::pair<UniqueFd, bool>> made;
    for (std::size_t i = 0; i < count; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
      sockaddr_in self{};
      socklen_t length = sizeof self;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &length);
      const bool another_user = i % 3 == 1;
      if (another_user) theirs.insert(ntohs(self.sin_port));
      set_timeouts(fd.get(), 2s);
      made.emplace_back(std::move(fd), another_user);
    }
    return made;
  };
  const auto answered_as_owned = [&](auto& made) {
    pump_until([] { return false; }, 300ms);
    for (auto& [fd, another_user] : made) {
      EXPECT_EQ(while_pumping(
                    std::async(std::launch::async, [&fd = fd] { return read_some(fd.get(), 2); })),
                another_user ? "" : "ok");
    }
  };
  // Queued whole before the listener takes any: batches of kAcceptsPerTurn.
  constexpr std::size_t kFlood = 2 * InstanceListener::kAcceptsPerTurn + 5;
  auto flood = connect_some(kFlood);
  answered_as_owned(flood);
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads,
            (kFlood + InstanceListener::kAcceptsPerTurn - 1) / InstanceListener::kAcceptsPerTurn);
  const std::size_t before = reads;
  auto later = connect_some(2);
  answered_as_owned(later);
  EXPECT_EQ(reads, before + 1);
  EXPECT_EQ(raised, 0);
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

}  // namespace
}  // namespace corvanti
