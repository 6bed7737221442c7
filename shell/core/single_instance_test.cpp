#include "shell/core/single_instance.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "shell/core/child_process.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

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

struct ListenerFixture : ::testing::Test {
  // The listener answers "ok" before it raises the panel.
  bool raised_reaches(int count) {
    for (int i = 0; i < 2000 && raised.load() < count; ++i) std::this_thread::sleep_for(5ms);
    return raised.load() == count;
  }

  TempDir dir;
  CapturedFd out{dir / "o"};
  CapturedFd err{dir / "e"};
  Log log{dir / "log", out.fd(), err.fd()};
  std::atomic<int> raised{0};
  std::string log_text() const { return testing::read_file(dir / "log"); }
};

TEST_F(ListenerFixture, SecondCopyIsAnsweredAndRaisesThePanelOnce) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0);
  ASSERT_TRUE(listener.start());
  EXPECT_TRUE(probe_running_instance(listener.port()));
  EXPECT_TRUE(raised_reaches(1));
  EXPECT_THAT(log_text(), HasSubstr("[INFO] Another copy was opened - showing the panel\n"));
  EXPECT_TRUE(probe_running_instance(listener.port()));
  EXPECT_TRUE(raised_reaches(2));
}

// Any local client (a web page's fetch among them) gets "ok" but raises
// nothing: only the "show" request of a second copy does.
TEST_F(ListenerFixture, OtherClientsDoNotRaiseThePanel) {
  InstanceListener listener(
      log, [&] { ++raised; }, 0);
  ASSERT_TRUE(listener.start());
  for (const std::string request : {"", "GET / HTTP/1.1\r\n\r\n", "sho", "SHOW"}) {
    EXPECT_EQ(exchange(listener.port(), request), "ok") << request;
  }
  EXPECT_EQ(raised.load(), 0);
  EXPECT_EQ(exchange(listener.port(), "show"), "ok");
  EXPECT_TRUE(raised_reaches(1));
}

TEST_F(ListenerFixture, BusyPortIsLoggedAndTheShellGoesOn) {
  LoopbackSocket squatter(true);
  InstanceListener listener(
      log, [&] { ++raised; }, squatter.port);
  EXPECT_FALSE(listener.start());
  EXPECT_THAT(
      log_text(),
      HasSubstr("[ERROR] Instance: Could not listen for show requests: Address already in use"));
}

TEST_F(ListenerFixture, RestartedListenerBindsAtOnce) {
  std::uint16_t port;
  {
    InstanceListener first(
        log, [&] { ++raised; }, 0);
    ASSERT_TRUE(first.start());
    port = first.port();
    ASSERT_TRUE(probe_running_instance(port));  // leaves a connection in TIME_WAIT
  }
  InstanceListener second(
      log, [&] { ++raised; }, port);
  EXPECT_TRUE(second.start());
  EXPECT_TRUE(probe_running_instance(port));
}

TEST(Probe, NothingListeningMeansStart) {
  LoopbackSocket closed(false);  // bound, never listening: connection refused
  EXPECT_FALSE(probe_running_instance(closed.port));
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
  EXPECT_FALSE(probe_running_instance(server.port));
  EXPECT_FALSE(probe_running_instance(server.port));
  done = true;
  peer.join();
}

}  // namespace
}  // namespace corvanti
