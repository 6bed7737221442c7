#include "shell/core/engine_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/core/engine_args.hpp"
#include "shell/core/fd_io.hpp"
#include "shell/core/linux_texts.hpp"

namespace corvanti {
namespace {

using fd_io::error_text;

using std::chrono::milliseconds;

constexpr milliseconds kSettleBeforeSearch{100};
constexpr milliseconds kSettleAfterSpawn{500};
constexpr milliseconds kWatchPeriod{400};
// A child that died at once may have left a grandchild holding its pipes:
// the start never waits longer than this for their end.
constexpr milliseconds kDeadChildReadLimit{2000};
constexpr milliseconds kTerminationPoll{10};

constexpr std::string_view kStoppedWhileStarting = "Gesture control was stopped while starting";

// The exit status in the form the page and the log have always shown.
std::string wait_status_text(int status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(status) + "))";
}

// The result of a non-blocking exit question.
struct ExitPoll {
  enum Kind { kRunning, kExited, kFailed } kind;
  int status = 0;
  int error = 0;
};

ExitPoll poll_exit(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return {ExitPoll::kRunning};
  if (result == pid) return {ExitPoll::kExited, status};
  return {ExitPoll::kFailed, 0, errno};
}

// Whether the stored engine still runs; one that has ended is reaped and
// forgotten, and `ended` (when given) says so.
bool still_running(std::optional<EngineChild>& child, bool* ended = nullptr) {
  if (!child) return false;
  if (poll_exit(child->pid).kind == ExitPoll::kRunning) return true;
  child.reset();
  if (ended) *ended = true;
  return false;
}

std::string render_command(const std::filesystem::path& cwd, const std::string& pythonpath,
                           const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::string text = "cd ";
  text += quoted_form(cwd);
  text += " && PYTHONPATH=";
  text += quoted_form(pythonpath);
  text += " PYTHONDONTWRITEBYTECODE=\"1\" ";
  text += quoted_form(program);
  for (const auto& arg : args) {
    text += ' ';
    text += quoted_form(arg);
  }
  return text;
}

}  // namespace

std::string detect_architecture() {
  const auto output = run_and_capture("uname", {"-m"});
  if (!output) return "unknown";
  std::string text = lossy_utf8(*output);
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

struct EngineManager::Shared {
  AppState& state;
  const Log& log;
  UiThread& ui;
  PanelWindow& panel;
  Clock& clock;
  Spawner& spawner;
  EngineOptions options;

  // One start at a time, from the running check to the storing of the handle,
  // so two overlapping starts cannot leave an engine that nothing tracks.
  std::mutex start_mutex;

  // The start in progress. Taken before the engine_process lock whenever
  // both are needed, never the other way round.
  std::mutex starting_mutex;
  bool starting = false;
  bool start_cancelled = false;
  pid_t starting_pid = -1;  // spawned, not yet stored
  bool shutting_down = false;

  // Teardown: wakes every wait of the manager's threads.
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::atomic<bool> closing{false};
  UniqueFd closing_read;
  UniqueFd closing_write;

  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  int terminations = 0;  // under wake_mutex
  std::condition_variable terminations_done;

  Shared(AppState& s, const Log& l, UiThread& u, PanelWindow& p, Clock& c, Spawner& sp,
         EngineOptions o)
      : state(s), log(l), ui(u), panel(p), clock(c), spawner(sp), options(std::move(o)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      closing_read.reset(fds[0]);
      closing_write.reset(fds[1]);
    }
  }

  void add_thread(std::thread thread) {
    std::lock_guard lock(threads_mutex);
    threads.push_back(std::move(thread));
  }

  // Sleeps `duration` unless the manager is being torn down; false then.
  bool wait_unless_closing(milliseconds duration) {
    std::unique_lock lock(wake_mutex);
    return !wake.wait_for(lock, duration, [&] { return closing.load(); });
  }

  // Asks the engine to end (it releases the input it holds), and kills it
  // only if it is still there after the grace. The pid is ours until reaped,
  // so no other process can be signalled by mistake. Answers the signal's
  // errno, 0 when it was sent.
  int terminate(pid_t pid) {
    if (::kill(pid, SIGTERM) != 0) return errno;
    {
      std::lock_guard lock(wake_mutex);
      ++terminations;
    }
    add_thread(std::thread([this, pid] { finish_termination(pid); }));
    return 0;
  }

  void finish_termination(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
    while (poll_exit(pid).kind == ExitPoll::kRunning) {
      if (std::chrono::steady_clock::now() < deadline && wait_unless_closing(kTerminationPoll)) {
        continue;
      }
      if (!closing) {
        log.info("Engine (PID: " + std::to_string(pid) + ") still running " +
                 std::to_string(options.stop_grace.count()) + " ms after the stop - killing it");
      }
      ::kill(pid, SIGKILL);
      wait_for_exit(pid);
      break;
    }
    std::lock_guard lock(wake_mutex);
    --terminations;
    terminations_done.notify_all();
  }

  // Reads one of the child's pipes line by line into the log.
  void read_output(UniqueFd pipe, bool is_stdout) {
    const std::string_view level = is_stdout ? "PYTHON-OUT" : "PYTHON-ERR";
    std::string line;
    char buffer[8192];
    const auto emit = [&] {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line that is not text is dropped; reading goes on.
      if (is_valid_utf8(line)) log.log_to_file(level, line);
      line.clear();
    };
    while (!closing) {
      pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {closing_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
        line.append(chunk.substr(0, end));
        emit();
        chunk.remove_prefix(end + 1);
      }
      line.append(chunk);
    }
    if (!line.empty()) emit();
    pipe.reset();
    log.debug(is_stdout ? "Stdout capture thread ended" : "Stderr capture thread ended");
  }

  // Tells the page once when the engine ends on its own. It watches whatever
  // handle is stored, so a quick stop-and-start is still watched.
  void watch_exit() {
    while (wait_unless_closing(kWatchPeriod)) {
      bool exited = false;
      const bool running = state.with_engine_process(
          [&](std::optional<EngineChild>& child) { return still_running(child, &exited); });
      if (exited) {
        log.info("Engine exited on its own - telling the panel");
        PanelWindow& window = panel;
        ui.post([&window] {
          if (window.exists()) window.emit("gesture-control-stopped", nullptr);
        });
      }
      if (!running) return;
    }
  }

  // Stops the stored engine, else the one being started. Answers the pid that
  // was asked to end (or nothing), and the error when the signal failed.
  struct StopOutcome {
    std::optional<pid_t> pid;
    bool cancelled_start = false;
    int error = 0;
  };
  StopOutcome stop_engine(bool log_attempt) {
    std::lock_guard starting_lock(starting_mutex);
    StopOutcome outcome;
    const auto ask_to_end = [&](pid_t pid) {
      outcome.pid = pid;
      if (log_attempt) log.info("Attempting to stop process with PID: " + std::to_string(pid));
      outcome.error = terminate(pid);
    };
    state.with_engine_process([&](std::optional<EngineChild>& child) {
      if (!child) return;
      ask_to_end(child->pid);
      child.reset();
    });
    if (!outcome.pid && starting) {
      start_cancelled = true;
      outcome.cancelled_start = true;
      if (starting_pid > 0) {
        ask_to_end(starting_pid);
        starting_pid = -1;
      }
    }
    return outcome;
  }
};

EngineManager::EngineManager(AppState& state, const Log& log, UiThread& ui, PanelWindow& panel,
                             Clock& clock, Spawner& spawner, EngineOptions options)
    : shared_(std::make_unique<Shared>(state, log, ui, panel, clock, spawner, std::move(options))) {
}

EngineManager::~EngineManager() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.starting_mutex);
    s.shutting_down = true;
    s.start_cancelled = s.starting;
  }
  // A stored engine ends with the manager.
  s.state.with_engine_process([&](std::optional<EngineChild>& child) {
    if (!child) return;
    ::kill(child->pid, SIGKILL);
    wait_for_exit(child->pid);
    child.reset();
  });
  {
    std::lock_guard lock(s.wake_mutex);
    s.closing = true;
  }
  s.wake.notify_all();
  if (s.closing_write) fd_io::write_all(s.closing_write.get(), "\1");
  // A start in progress holds start_mutex until it has answered.
  { std::lock_guard lock(s.start_mutex); }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.threads_mutex);
    threads.swap(s.threads);
  }
  for (auto& thread : threads) thread.join();
}

std::variant<PythonPaths, std::string> EngineManager::get_python_paths() {
  const Log& log = shared_->log;
  const EngineOptions& options = shared_->options;
  log.info("Running in PRODUCTION mode - using embedded Python");

  std::filesystem::path resources;
  if (options.resources_dir) {
    resources = *options.resources_dir;
  } else {
    std::error_code error;
    std::optional<std::filesystem::path> exe = options.executable;
    if (!exe) {
      auto link = std::filesystem::read_symlink("/proc/self/exe", error);
      if (!error) exe = std::move(link);
    }
    std::filesystem::path candidate;
    bool found = false;
    if (exe && exe->has_parent_path() && exe->parent_path().has_parent_path() &&
        exe->parent_path() != exe->parent_path().parent_path()) {
      candidate = exe->parent_path().parent_path() / "Resources";
      found = std::filesystem::exists(candidate, error);
    }
    if (!found) {
      const std::string message = "Failed to resolve resource directory. Executable: " +
                                  (exe ? "Some(" + quoted_form(*exe) + ")" : std::string("None"));
      log.log_error("Resource", message);
      return message;
    }
    log.info("Found resources via exe path: " + quoted_form(candidate));
    resources = candidate;
  }
  log.info("Resource directory: " + quoted_form(resources));

  {
    std::error_code error;
    std::filesystem::directory_iterator entries(resources, error);
    if (!error) {
      log.debug("=== Resource Directory Contents ===");
      for (const auto& entry : entries) {
        log.debug("  - Some(" + quoted_form(entry.path().filename()) + ")");
      }
    }
  }

  const std::filesystem::path candidates[] = {resources / "python-embed" / "bin" / "python3",
                                              resources / "python-embed" / "bin" / "python"};
  std::optional<std::filesystem::path> interpreter;
  for (const auto& candidate : candidates) {
    std::error_code error;
    const bool exists = std::filesystem::exists(candidate, error);
    log.debug("Checking Python: " + quoted_form(candidate) +
              " - exists: " + (exists ? "true" : "false"));
    if (exists) {
      interpreter = candidate;
      break;
    }
  }
  if (!interpreter) {
    std::string message = "Python executable not found. Checked:";
    for (const auto& candidate : candidates) message += "\n  - " + quoted_form(candidate);
    log.log_error("Python", message);
    return message;
  }
  log.success("Found embedded Python: " + quoted_form(*interpreter));

  const auto script = resources / "python" / "entrypoint.pyc";
  std::error_code error;
  if (!std::filesystem::exists(script, error)) {
    const std::string message = "Script not found at: " + quoted_form(script);
    log.log_error("Script", message);
    return message;
  }
  log.success("Found script: " + quoted_form(script));
  return PythonPaths{*interpreter, script};
}

Answer EngineManager::start(const Json& config) {
  Shared& s = *shared_;
  const Log& log = s.log;
  log.info(kLogRule);
  log.info("START GESTURE CONTROL COMMAND RECEIVED");
  log.info(kLogRule);
  log.debug("Config received: " + config.dump(-1, ' ', false, Json::error_handler_t::replace));

  std::lock_guard start_lock(s.start_mutex);
  const bool already = s.state.with_engine_process([](auto& child) { return child.has_value(); });
  if (already) {
    log.log_error("Process", "Python process already running");
    return Answer::failure("Process already running. Stop it first.");
  }
  {
    std::lock_guard lock(s.starting_mutex);
    if (s.shutting_down) return Answer::failure(std::string(kStoppedWhileStarting));
    s.starting = true;
    s.start_cancelled = false;
    s.starting_pid = -1;
  }
  // Whatever happens below, the start is over when this returns.
  struct StartingGuard {
    Shared& s;
    ~StartingGuard() {
      std::lock_guard lock(s.starting_mutex);
      s.starting = false;
      s.starting_pid = -1;
    }
  } starting_guard{s};
  const auto stopped_while_starting = [&] {
    log.info("Engine start cancelled by a stop request");
    return Answer::failure(std::string(kStoppedWhileStarting));
  };

  s.clock.sleep_for(kSettleBeforeSearch);
  log.debug("Checked for existing process");

  auto paths_or_error = get_python_paths();
  if (auto* error = std::get_if<std::string>(&paths_or_error)) return Answer::failure(*error);
  const PythonPaths paths = std::get<PythonPaths>(paths_or_error);

  const EngineArgs args = map_engine_args(config);
  log.info("Camera selected: " + args.camera_name + " (ID: " + args.camera_id + ")");
  log.info("Mode: " + args.mode + " | swipe target: " + args.swipe_target +
           " | swipe axis: " + args.swipe_axis + " | activation: " + args.activation +
           " | deactivation: " + args.deactivation);
  log.info("Sensitivity - zoom: " + args.zoom_sensitivity + " | drag: " + args.drag_sensitivity +
           " | scroll: " + args.scroll_sensitivity + " | swipe: " + args.swipe_sensitivity);
  log.info("Python executable: " + quoted_form(paths.interpreter));
  log.info("Script path: " + quoted_form(paths.script));

  if (!paths.script.has_parent_path()) {
    log.log_error("Path", "Cannot get script directory");
    return Answer::failure("Cannot get script directory");
  }
  const std::filesystem::path workdir = paths.script.parent_path();
  log.debug("Working directory: " + quoted_form(workdir));

  // The machine does not change while the shell runs: ask once.
  static const std::string architecture = detect_architecture();
  log.info(std::string(linux_text("🍎 macOS detected - Native architecture: ")) + architecture);
  const std::string pythonpath = lossy_utf8(workdir.native());
  log.info("PYTHONPATH: " + pythonpath);
  log.success("✅ Running Python natively on " + architecture + " architecture");

  SpawnRequest request;
  request.program = paths.interpreter.native();
  request.args.push_back(paths.script.native());
  for (auto& word : args.flags()) request.args.push_back(std::move(word));
  request.cwd = workdir;
  request.env = {{"PYTHONPATH", pythonpath}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  request.capture_output = true;
  log.debug(std::string("Full command: ") +
            render_command(workdir, pythonpath, paths.interpreter, request.args));
  log.info("Spawning Python process...");

  SpawnedProcess child;
  {
    // The spawn and its registration are one step for a stop that comes in.
    std::lock_guard lock(s.starting_mutex);
    if (s.start_cancelled || s.shutting_down) return stopped_while_starting();
    try {
      child = s.spawner.spawn(request);
    } catch (const std::system_error& error) {
      const std::string message = "Failed to start Python process: " + error.code().message() +
                                  "\nPython: " + quoted_form(paths.interpreter) +
                                  "\nScript: " + quoted_form(paths.script) +
                                  "\nWorking Dir: " + quoted_form(workdir);
      log.log_error("Spawn", message);
      return Answer::failure(message);
    }
    s.starting_pid = child.pid;
  }
  const pid_t pid = child.pid;
  log.success("Python process started successfully! PID: " + std::to_string(pid));

  s.clock.sleep_for(kSettleAfterSpawn);
  ExitPoll exit{ExitPoll::kRunning};
  {
    std::lock_guard lock(s.starting_mutex);
    // A stop during the wait has taken the child over and is ending it.
    if (s.start_cancelled) return stopped_while_starting();
    exit = poll_exit(pid);
    if (exit.kind == ExitPoll::kExited) s.starting_pid = -1;
  }
  if (exit.kind == ExitPoll::kExited) {
    const std::string message =
        "Python process exited immediately with status: " + wait_status_text(exit.status);
    log.log_error("Process", message);
    // Both pipes to their end, but never longer than the limit: a grandchild
    // may still hold them open.
    const auto [out_text, err_text] =
        fd_io::read_both(child.out.get(), child.err.get(), kDeadChildReadLimit);
    if (!out_text.empty()) log.log_error("Python stdout", lossy_utf8(out_text));
    if (!err_text.empty()) {
      log.log_error("Python stderr", lossy_utf8(err_text));
    } else {
      log.log_error("Python stderr", "No error output captured");
    }
    return Answer::failure(message);
  }
  if (exit.kind == ExitPoll::kFailed) {
    log.log_error("Process", "Error checking process status: " + error_text(exit.error));
  } else {
    log.success("Process is still running after 500ms");
  }

  log.debug("Setting up stdout capture thread");
  s.add_thread(std::thread(
      [&s, pipe = std::move(child.out)]() mutable { s.read_output(std::move(pipe), true); }));
  log.debug("Setting up stderr capture thread");
  s.add_thread(std::thread(
      [&s, pipe = std::move(child.err)]() mutable { s.read_output(std::move(pipe), false); }));

  {
    std::lock_guard lock(s.starting_mutex);
    if (s.start_cancelled) return stopped_while_starting();
    s.state.with_engine_process(
        [&](std::optional<EngineChild>& stored) { stored = EngineChild{pid}; });
    s.starting_pid = -1;
  }
  s.add_thread(std::thread([&s] { s.watch_exit(); }));
  log.info(kLogRule);
  return Answer::success("Gesture control started successfully with PID: " + std::to_string(pid));
}

Answer EngineManager::stop() {
  Shared& s = *shared_;
  const Log& log = s.log;
  log.info(kLogRule);
  log.info("STOP GESTURE CONTROL COMMAND RECEIVED");
  log.info(kLogRule);
  const auto outcome = s.stop_engine(true);
  if (!outcome.pid && !outcome.cancelled_start) {
    log.log_error("Stop", "No process running");
    log.info(kLogRule);
    return Answer::failure("No process running");
  }
  if (outcome.error != 0) {
    const std::string message = "Failed to kill process: " + error_text(outcome.error);
    log.log_error("Kill", message);
    return Answer::failure(message);
  }
  if (outcome.pid) {
    log.success("Python process (PID: " + std::to_string(*outcome.pid) + ") stopped successfully");
  } else {
    log.info("Engine start cancelled before the engine was spawned");
  }
  log.info(kLogRule);
  return Answer::success("Stopped successfully");
}

bool EngineManager::is_running() {
  return shared_->state.with_engine_process(
      [](std::optional<EngineChild>& child) { return still_running(child); });
}

void EngineManager::stop_python_process() {
  Shared& s = *shared_;
  const auto outcome = s.stop_engine(false);
  if (!outcome.pid) return;
  if (outcome.error != 0) {
    s.log.log_error("Kill", "Failed to kill process " + std::to_string(*outcome.pid) + ": " +
                                error_text(outcome.error));
  } else {
    s.log.success("Python process (PID: " + std::to_string(*outcome.pid) + ") stopped");
  }
}

void EngineManager::stop_and_wait() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.starting_mutex);
    s.shutting_down = true;
  }
  stop_python_process();
  std::unique_lock lock(s.wake_mutex);
  // The grace, then a kill and a reap: bounded.
  s.terminations_done.wait_for(lock, s.options.stop_grace + milliseconds(1000),
                               [&] { return s.terminations == 0; });
}

}  // namespace corvanti
