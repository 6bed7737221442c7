// The shell's own cost of starting the engine: from the start command to its
// "Process is still running" answer, without the 600 ms the start waits on
// purpose (timer lateness included); and the shell's resident memory while an engine runs. The
// engine is a stand-in interpreter that only sleeps, so the figures are the shell's.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/shell_core.hpp"

namespace {

using namespace std::chrono;

// The loop the start's waits and reads run on; the bench turns it itself.
class LoopUi final : public corvanti::UiThread {
 public:
  LoopUi() : context_(g_main_context_new()) {}
  ~LoopUi() override { g_main_context_unref(context_); }
  void post(std::function<void()>) override {}
  GMainContext* context() override { return context_; }
  void turn() { g_main_context_iteration(context_, TRUE); }

 private:
  GMainContext* context_;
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
  bool page_ready() override { return false; }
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
  LoopUi ui;
  NoPanel panel;
  corvanti::EngineManager engine(state, log, ui, panel, corvanti::system_clock(),
                                 corvanti::posix_spawner(),
                                 corvanti::EngineOptions{resources, std::nullopt, 1500ms});

  const long before_kib = resident_kib();
  constexpr int kRuns = 15;
  constexpr milliseconds kWaits = corvanti::kSettleBeforeSearch + corvanti::kSettleAfterSpawn;
  std::vector<double> overhead_ms;
  long running_kib = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = steady_clock::now();
    std::optional<corvanti::Answer> answered;
    engine.start(corvanti::Json::object(), [&](corvanti::Answer a) { answered = std::move(a); });
    while (!answered) ui.turn();
    const corvanti::Answer answer = std::move(*answered);
    const auto total = steady_clock::now() - start;
    if (!answer.ok) {
      std::fprintf(stderr, "start failed: %s\n", answer.error().c_str());
      return 1;
    }
    overhead_ms.push_back(duration<double, std::milli>(total - kWaits).count());
    running_kib = std::max(running_kib, resident_kib());
    const std::string text = answer.value.get<std::string>();
    const pid_t pid = std::stoi(text.substr(text.rfind(' ') + 1));
    engine.stop();
    while (::kill(pid, 0) == 0) ui.turn();  // the stop reaps it from the loop
  }
  std::printf("start command to \"Process is still running\", minus the 600 ms of waits:\n");
  std::printf("  median %.2f ms, min %.2f ms, max %.2f ms over %d starts\n", median(overhead_ms),
              *std::min_element(overhead_ms.begin(), overhead_ms.end()),
              *std::max_element(overhead_ms.begin(), overhead_ms.end()), kRuns);
  std::printf("shell resident memory: %ld KiB before any start, %ld KiB with an engine running\n",
              before_kib, running_kib);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
