// What the instance listener's check of each connection costs when another
// user has filled the kernel's socket tables with closed connections: the
// owner lookup of one socket (the kernel's socket-diagnostics lookup, and the
// reading of /proc/net/tcp it replaces where that lookup is missing), and how
// long the listener's main loop goes unturned while another user floods the
// port (run as root, the flood comes from the user "nobody").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "shell/core/main_loop.hpp"
#include "shell/core/single_instance.hpp"
#include "shell/core/test_support.hpp"

namespace {

using namespace std::chrono;
using corvanti::UniqueFd;

constexpr int kClosedConnections = 20000;

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

UniqueFd listening_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = corvanti::loopback_address(0);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd.get(), 512);
  return fd;
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = corvanti::loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

// Connections closed by the client first: each leaves a TIME_WAIT entry.
void fill_tables(std::uint16_t port, int server) {
  for (int i = 0; i < kClosedConnections; ++i) {
    UniqueFd client = connect_to(port);
    UniqueFd accepted(::accept(server, nullptr, nullptr));
    client.reset();
    accepted.reset();
  }
}

std::size_t table_rows() {
  std::size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    UniqueFd fd(::open(table, O_RDONLY | O_CLOEXEC));
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
      rows += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
  }
  return rows;
}

std::string read_table() {
  std::string text;
  UniqueFd fd(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

template <typename Run>
double median_us(int runs, Run run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto begun = steady_clock::now();
    run();
    times.push_back(duration<double, std::micro>(steady_clock::now() - begun).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

// Another user's flood: connections that ask "show", as fast as they go,
// until killed.
pid_t start_flood(std::uint16_t port, std::atomic<long>* made) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
  while (true) {
    UniqueFd fd = connect_to(port);
    if (!fd) continue;
    ++*made;
    (void)::send(fd.get(), "show", 4, MSG_NOSIGNAL);
  }
}

// The listener on a loop of its own, flooded for 3 s; a 10 ms timer on the
// same loop says how late the loop turns.
void flood_the_listener(const char* tables) {
  corvanti::testing::TempDir dir;
  corvanti::testing::CapturedFd out{dir / "o"};
  corvanti::testing::CapturedFd err{dir / "e"};
  const corvanti::Log log{dir / "log", out.fd(), err.fd()};
  GMainContext* context = g_main_context_new();
  int shown = 0;
  {
    corvanti::InstanceListener instance(
        log, [&] { ++shown; }, 0, context);
    instance.start();
    auto last = steady_clock::now();
    double worst_ms = 0;
    const corvanti::LoopSource tick = corvanti::LoopSource::timeout(context, milliseconds(10), [&] {
      const auto now = steady_clock::now();
      worst_ms = std::max(worst_ms, duration<double, std::milli>(now - last).count());
      last = now;
      return true;
    });
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* made = new (shared) std::atomic<long>(0);
    const pid_t flood = start_flood(instance.port(), made);
    const auto until = steady_clock::now() + seconds(3);
    while (steady_clock::now() < until) g_main_context_iteration(context, TRUE);
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    const std::string text = corvanti::testing::read_file(dir / "log");
    std::printf(
        "%s, flood of %s for 3 s, %ld connections (each says \"show\" unless turned away first): "
        "the "
        "loop's 10 ms timer came at "
        "most %.1f ms apart; panel shown %d times; log lines: %zu\n",
        tables, ::geteuid() == 0 ? "another user (nobody)" : "this user (not root: no other user)",
        made->load(), worst_ms, shown,
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    ::munmap(shared, sizeof(std::atomic<long>));
  }
  g_main_context_unref(context);
}

}  // namespace

int main() {
  flood_the_listener("tables as found");
  UniqueFd filler = listening_socket();
  const auto fill_begun = steady_clock::now();
  fill_tables(port_of(filler.get()), filler.get());
  std::printf("closed connections made: %d in %.0f ms; rows in /proc/net/tcp and tcp6: %zu\n",
              kClosedConnections,
              duration<double, std::milli>(steady_clock::now() - fill_begun).count(), table_rows());

  // One live connection to look up, as the listener does for a client's end.
  UniqueFd server = listening_socket();
  UniqueFd client = connect_to(port_of(server.get()));
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &length);
  const sockaddr_in listener = corvanti::loopback_address(port_of(server.get()));
  std::printf(
      "owner by the kernel's lookup: %d, by the table: %d\n",
      static_cast<int>(corvanti::tcp_socket_owner(self, listener).value_or(-1)),
      static_cast<int>(corvanti::owner_in_table(read_table(), self, listener).value_or(-1)));
  std::printf("owner lookup, kernel's socket diagnostics: %.1f us (median of 2000)\n",
              median_us(2000, [&] { (void)corvanti::tcp_socket_owner(self, listener); }));
  std::printf("owner lookup, reading /proc/net/tcp: %.1f us (median of 50)\n",
              median_us(50, [&] { (void)corvanti::owner_in_table(read_table(), self, listener); }));

  flood_the_listener("tables full");
  return 0;
}
