// What the instance listener's check of each connection costs when another
// user has filled the kernel's socket tables with closed connections: the
// owner lookup of one socket (the kernel's socket-diagnostics lookup, and the
// reading of /proc/net/tcp it replaces where that lookup is missing). And the
// listener under another user's flood (run as root, the flood comes from the
// user "nobody" through setpriv, several processes as fast as they go): how
// often this user's second launch gets through, with one try and with the
// patience a second launch has, how late the listener's main loop turns its
// timers and its drawing (GTK's priority), and how many connections a second
// the flood made.
//
// Two parts run alone, each with an argument:
//  --patient-probe: what a second launch's 10 s of patience costs (CPU, user
//    and system, and time) against a port whose listener never takes its
//    connections: a socket that listens and never accepts (its queue with
//    room, and full), and a copy's listener stopped with SIGSTOP.
//  --flood-launches N: N second launches with that patience, one after the
//    other, while 4 processes of another user flood a listener that looks
//    its users up as the shell does; the listener's CPU. Run it with
//    LD_PRELOAD=libno_tcp_diag_preload.so for a kernel whose socket lookup
//    finds no TCP socket (the tables then answer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/core/instance_listener.hpp"
#include "shell/core/instance_probe.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/tcp_owner.hpp"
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

volatile std::sig_atomic_t flood_stopped = 0;

// One flood process: connections that ask "show", as fast as they go, each
// let go at once (those the kernel drops when the queue is full among them).
// Stopped by SIGTERM, it prints how many it made.
int flood(std::uint16_t port) {
  std::signal(SIGTERM, [](int) { flood_stopped = 1; });
  const sockaddr_in address = corvanti::loopback_address(port);
  long made = 0;
  while (!flood_stopped) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::send(fd.get(), "show", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++made;
  }
  std::printf("%ld\n", made);
  return 0;
}

// A flood process (this very program), run as "nobody" when this is root.
struct Flooder {
  pid_t pid = -1;
  UniqueFd count;
};

Flooder start_flooder(const std::string& program, std::uint16_t port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> words;
  if (::geteuid() == 0) words = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  words.insert(words.end(), {program, "--flood", std::to_string(port)});
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Flooder flooder;
  if (::posix_spawnp(&flooder.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    flooder.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  flooder.count.reset(out[0]);
  return flooder;
}

long stop_flooder(Flooder& flooder) {
  if (flooder.pid <= 0) return 0;
  ::kill(flooder.pid, SIGTERM);
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(flooder.count.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(flooder.pid, nullptr, 0);
  return std::atol(text.c_str());
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// CPU this thread has spent, user and system, in seconds.
std::pair<double, double> thread_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
}

// How a flood run goes: its flood processes, the phase of second launches
// with one try each, then the second launches with patience.
struct FloodRun {
  int flooders = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
  seconds one_try_phase{0};
  int patient_launches = 4;
  // The listener's lookup wrapped to count the connections it takes; else
  // the listener looks its users up as the shell does.
  bool counted = false;
};

// The listener on a loop of its own, turned by this thread, while flood
// processes fill its port and another thread launches second copies: back
// to back with one try each for a while, then some with the patience the
// desktop program gives a second copy. A 10 ms timer says how late the
// loop turns its timers; every 16 ms a callback at GTK's drawing priority
// is asked for, and its wait says how late the panel would draw.
void flood_the_listener(const std::string& program, const char* tables, const FloodRun& run) {
  constexpr seconds kPatience{10};

  corvanti::testing::TempDir dir;
  corvanti::testing::CapturedFd out{dir / "o"};
  corvanti::testing::CapturedFd err{dir / "e"};
  const corvanti::Log log{dir / "log", out.fd(), err.fd()};
  GMainContext* context = g_main_context_new();
  int shown = 0;
  std::atomic<long> taken{0};
  {
    std::optional<corvanti::InstanceListener> instance;
    if (run.counted) {
      instance.emplace(
          log, [&] { ++shown; }, 0, context,
          [&](const sockaddr_in& client, const sockaddr_in& listener) {
            ++taken;
            return corvanti::tcp_socket_owner(client, listener);
          });
    } else {
      instance.emplace(
          log, [&] { ++shown; }, 0, context);
    }
    instance->start();
    const std::uint16_t port = instance->port();
    auto last = steady_clock::now();
    double worst_timer_ms = 0;
    double worst_drawing_ms = 0;
    const corvanti::LoopSource tick = corvanti::LoopSource::timeout(context, milliseconds(10), [&] {
      const auto now = steady_clock::now();
      worst_timer_ms = std::max(worst_timer_ms, duration<double, std::milli>(now - last).count());
      last = now;
      return true;
    });
    corvanti::LoopSource drawing;
    steady_clock::time_point drawing_asked;
    const auto drawing_wait_ms = [&] {
      return duration<double, std::milli>(steady_clock::now() - drawing_asked).count();
    };
    const corvanti::LoopSource frame =
        corvanti::LoopSource::timeout(context, milliseconds(16), [&] {
          if (drawing) return true;  // the last one still waits
          drawing_asked = steady_clock::now();
          drawing = corvanti::LoopSource::idle(context, G_PRIORITY_HIGH_IDLE + 20, [&] {
            worst_drawing_ms = std::max(worst_drawing_ms, drawing_wait_ms());
            drawing.reset();
            return false;
          });
          return true;
        });

    std::vector<Flooder> flood;
    for (int i = 0; i < run.flooders; ++i) flood.push_back(start_flooder(program, port));
    const auto flood_begun = steady_clock::now();
    const auto [user_before, system_before] = thread_cpu();
    std::size_t most_rows = 0;
    std::atomic<bool> launched{false};
    int one_try = 0;
    int one_try_shown = 0;
    std::vector<double> patient_ms;  // of those shown
    std::thread launches([&] {
      std::this_thread::sleep_for(milliseconds(500));  // the flood under way
      const auto until = steady_clock::now() + run.one_try_phase;
      while (steady_clock::now() < until) {
        ++one_try;
        one_try_shown += corvanti::probe_running_instance(port).shown() ? 1 : 0;
      }
      for (int i = 0; i < run.patient_launches; ++i) {
        most_rows = std::max(most_rows, table_rows());
        const auto begun = steady_clock::now();
        if (corvanti::probe_running_instance(port, duration_cast<milliseconds>(kPatience))
                .shown()) {
          patient_ms.push_back(duration<double, std::milli>(steady_clock::now() - begun).count());
        }
      }
      launched = true;
    });
    while (!launched) g_main_context_iteration(context, TRUE);
    launches.join();
    const auto [user, system] = thread_cpu();
    // The last "show" is read after its "ok" went out.
    const auto settled = steady_clock::now() + milliseconds(300);
    while (steady_clock::now() < settled) g_main_context_iteration(context, TRUE);
    // One that never came waited all along.
    if (drawing) worst_drawing_ms = std::max(worst_drawing_ms, drawing_wait_ms());
    long made = 0;
    for (auto& flooder : flood) made += stop_flooder(flooder);
    const double flood_s = duration<double>(steady_clock::now() - flood_begun).count();
    const std::string text = corvanti::testing::read_file(dir / "log");
    const double cpu = user - user_before + system - system_before;
    std::printf(
        "%s, flood of %s (%d processes) for %.1f s: %.0f connections a second made, %s a "
        "second taken by the listener; at most %zu rows in /proc/net/tcp and tcp6\n"
        "  second launch, one try each: %d of %d shown (%.0f%%)\n"
        "  second launch, %lld s of patience: %zu of %d shown; median %.0f ms, worst %.0f ms\n"
        "  main loop: the 10 ms timer came at most %.1f ms apart; drawing waited at most "
        "%.1f ms; its thread's CPU %.2f s (user %.2f s + system %.2f s), %.0f%% of a core\n"
        "  panel shown %d times; log lines: %zu\n",
        tables, ::geteuid() == 0 ? "another user (nobody)" : "this user (not root: no other user)",
        run.flooders, flood_s, static_cast<double>(made) / flood_s,
        run.counted
            ? std::to_string(std::lround(static_cast<double>(taken.load()) / flood_s)).c_str()
            : "(not counted)",
        most_rows, one_try_shown, one_try, one_try ? 100.0 * one_try_shown / one_try : 0.0,
        static_cast<long long>(kPatience.count()), patient_ms.size(), run.patient_launches,
        median_of(patient_ms),
        patient_ms.empty() ? 0.0 : *std::max_element(patient_ms.begin(), patient_ms.end()),
        worst_timer_ms, worst_drawing_ms, cpu, user - user_before, system - system_before,
        100.0 * cpu / flood_s, shown,
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::fflush(stdout);
  }
  g_main_context_unref(context);
}

const char* answer_name(const corvanti::ProbeAnswer& answer) {
  switch (answer.from) {
    case corvanti::ProbeAnswer::From::kThisUser:
      return "shown";
    case corvanti::ProbeAnswer::From::kAnotherUser:
      return "another user's";
    case corvanti::ProbeAnswer::From::kNobody:
      break;
  }
  return "nobody answered";
}

// A copy's listener alone on the default loop (the child side of
// --patient-probe): it writes its port to standard output, then runs.
int listen_alone() {
  corvanti::testing::TempDir dir;
  corvanti::testing::CapturedFd out{dir / "o"};
  corvanti::testing::CapturedFd err{dir / "e"};
  const corvanti::Log log{dir / "log", out.fd(), err.fd()};
  corvanti::InstanceListener listener(
      log, [] {}, 0);
  if (!listener.start()) return 1;
  const std::string port = std::to_string(listener.port()) + "\n";
  (void)!::write(STDOUT_FILENO, port.data(), port.size());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

// One second launch with 10 s of patience: what it found, its CPU and time.
void measure_patient_probe(const char* what, std::uint16_t port) {
  const auto [user_before, system_before] = thread_cpu();
  const auto begun = steady_clock::now();
  const corvanti::ProbeAnswer answer = corvanti::probe_running_instance(port, seconds(10));
  const double wall = duration<double>(steady_clock::now() - begun).count();
  const auto [user, system] = thread_cpu();
  std::printf("  %s: %s after %.2f s; CPU %.3f s (user %.3f s + system %.3f s)\n", what,
              answer_name(answer), wall, user - user_before + system - system_before,
              user - user_before, system - system_before);
  std::fflush(stdout);
}

int patient_probe(const std::string& program) {
  std::printf("a second launch's 10 s of patience, against a listener that never takes it:\n");
  {
    UniqueFd room = listening_socket();
    measure_patient_probe("a socket that listens, never accepts, its queue with room",
                          port_of(room.get()));
  }
  {
    // A queue of one, taken by the filler: the kernel drops every other
    // connection unanswered.
    UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = corvanti::loopback_address(0);
    ::bind(full.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(full.get(), 0);
    const UniqueFd filler = connect_to(port_of(full.get()));
    measure_patient_probe("a socket that listens, never accepts, its queue full",
                          port_of(full.get()));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string self = program;
  std::string mode = "--listen";
  char* argv[] = {self.data(), mode.data(), nullptr};
  pid_t listener = -1;
  const int spawned = ::posix_spawn(&listener, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const UniqueFd said(out[0]);
  if (spawned != 0) return 1;
  char text[16] = {};
  std::size_t got = 0;
  ssize_t n;
  while (got < sizeof text - 1 && (n = ::read(said.get(), text + got, sizeof text - 1 - got)) > 0) {
    got += static_cast<std::size_t>(n);
    if (std::string_view(text, got).find('\n') != std::string_view::npos) break;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(text));
  ::kill(listener, SIGSTOP);
  measure_patient_probe("a copy's listener stopped with SIGSTOP", port);
  ::kill(listener, SIGKILL);
  ::kill(listener, SIGCONT);
  ::waitpid(listener, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--flood") {
    return flood(static_cast<std::uint16_t>(std::atoi(argv[2])));
  }
  if (argc == 2 && std::string_view(argv[1]) == "--listen") return listen_alone();
  char self[4096];
  const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) return 1;
  const std::string program(self, static_cast<std::size_t>(self_length));
  if (argc == 2 && std::string_view(argv[1]) == "--patient-probe") return patient_probe(program);
  if (argc == 3 && std::string_view(argv[1]) == "--flood-launches") {
    flood_the_listener(program, "the shell's own lookup",
                       {.flooders = 4, .patient_launches = std::max(1, std::atoi(argv[2]))});
    return 0;
  }

  const FloodRun counted{.one_try_phase = seconds(4), .counted = true};
  flood_the_listener(program, "tables as found", counted);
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
  sockaddr_in self_end{};
  socklen_t length = sizeof self_end;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self_end), &length);
  const sockaddr_in listener = corvanti::loopback_address(port_of(server.get()));
  std::printf(
      "owner by the kernel's lookup: %d, by the table: %d\n",
      static_cast<int>(corvanti::tcp_socket_owner(self_end, listener).value_or(-1)),
      static_cast<int>(corvanti::owner_in_table(read_table(), self_end, listener).value_or(-1)));
  std::printf("owner lookup, kernel's socket diagnostics: %.1f us (median of 2000)\n",
              median_us(2000, [&] { (void)corvanti::tcp_socket_owner(self_end, listener); }));
  std::printf("owner lookup, reading /proc/net/tcp: %.1f us (median of 50)\n", median_us(50, [&] {
                (void)corvanti::owner_in_table(read_table(), self_end, listener);
              }));

  flood_the_listener(program, "tables full", counted);
  return 0;
}
