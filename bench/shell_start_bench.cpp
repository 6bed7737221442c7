// The shell's own cost of starting the engine: from the start command to its
// "Process is still running" answer, without the 600 ms the start waits on
// purpose; and the shell's resident memory while an engine runs. The engine
// is a stand-in interpreter that only sleeps, so the figures are the shell's.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell/core/shell_core.hpp"

namespace {

using namespace std::chrono;

// The real clock, but the waits it was asked for are counted.
class CountingClock final : public corvanti::Clock {
 public:
  steady_clock::time_point now() const override { return steady_clock::now(); }
  void sleep_for(milliseconds duration) override {
    const auto before = steady_clock::now();
    corvanti::system_clock().sleep_for(duration);
    slept += steady_clock::now() - before;
    asked += duration;
  }
  steady_clock::duration slept{};
  milliseconds asked{};
};

class NoUi final : public corvanti::UiThread {
 public:
  void post(std::function<void()>) override {}
};

class NoPanel final : public corvanti::PanelWindow {
 public:
  bool exists() const override { return false; }
  std::optional<bool> is_visible() const override { return false; }
  bool show() override { return false; }
  bool hide() override { return false; }
  bool centre() override { return false; }
  bool to_front() override { return false; }
  bool emit(std::string_view, const corvanti::Json&) override { return false; }
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/shell_start_bench_XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto resources = dir / "Resources";
  std::filesystem::create_directories(resources / "python-embed" / "bin");
  std::filesystem::create_directories(resources / "python");
  std::ofstream(resources / "python" / "entrypoint.pyc") << "stand-in";
  const auto interpreter = resources / "python-embed" / "bin" / "python3";
  std::ofstream(interpreter) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(interpreter.c_str(), 0755);

  corvanti::Log log(dir / "corvanti_debug.log", -1, -1);  // console copies go nowhere
  corvanti::AppState state;
  NoUi ui;
  NoPanel panel;
  CountingClock clock;
  corvanti::EngineManager engine(state, log, ui, panel, clock, corvanti::posix_spawner(),
                                 corvanti::EngineOptions{resources, std::nullopt, 1500ms});

  const long before_kib = resident_kib();
  constexpr int kRuns = 15;
  std::vector<double> overhead_ms;
  std::vector<double> slept_extra_ms;
  long running_kib = 0;
  for (int run = 0; run < kRuns; ++run) {
    clock.slept = {};
    clock.asked = {};
    const auto start = steady_clock::now();
    const corvanti::Answer answer = engine.start(corvanti::Json::object());
    const auto total = steady_clock::now() - start;
    if (!answer.ok) {
      std::fprintf(stderr, "start failed: %s\n", answer.error().c_str());
      return 1;
    }
    overhead_ms.push_back(duration<double, std::milli>(total - clock.asked).count());
    slept_extra_ms.push_back(duration<double, std::milli>(clock.slept - clock.asked).count());
    running_kib = std::max(running_kib, resident_kib());
    const std::string text = answer.value.get<std::string>();
    const pid_t pid = std::stoi(text.substr(text.rfind(' ') + 1));
    engine.stop();
    while (::kill(pid, 0) == 0) corvanti::system_clock().sleep_for(5ms);
  }
  std::printf("start command to \"Process is still running\", minus the 600 ms of waits:\n");
  std::printf("  median %.2f ms, min %.2f ms, max %.2f ms over %d starts\n", median(overhead_ms),
              *std::min_element(overhead_ms.begin(), overhead_ms.end()),
              *std::max_element(overhead_ms.begin(), overhead_ms.end()), kRuns);
  std::printf("  of which the waits overslept: median %.2f ms\n", median(slept_extra_ms));
  std::printf("shell resident memory: %ld KiB before any start, %ld KiB with an engine running\n",
              before_kib, running_kib);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
