#include "shell/core/engine_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <system_error>
#include <vector>

#include "shell/core/engine_args.hpp"
#include "shell/core/fd_io.hpp"
#include "shell/core/linux_texts.hpp"
#include "shell/core/main_loop.hpp"

namespace corvanti {
namespace {

using fd_io::error_text;

using std::chrono::milliseconds;

constexpr milliseconds kWatchPeriod{400};
constexpr milliseconds kTerminationPoll{10};
// After the kill, the group is waited for this much longer at most: a process
// stuck in the kernel cannot hold the shell's records for ever.
constexpr milliseconds kKilledGroupLimit{5000};
// What a child that died at once left in its pipes; a grandchild may keep
// writing, so the read stops here.
constexpr std::size_t kDeadChildOutputLimit = 1 << 20;
constexpr std::size_t kReadChunk = 8192;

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
// forgotten, and `ended` (when given) gets how it ended.
bool still_running(std::optional<EngineChild>& child, std::optional<ExitPoll>* ended = nullptr) {
  if (!child) return false;
  const ExitPoll exit = poll_exit(child->pid);
  if (exit.kind == ExitPoll::kRunning) return true;
  child.reset();
  if (ended) *ended = exit;
  return false;
}

// How the engine ended, when it did not end as the engine itself ends: its
// own exits (0 after the stop button, 1 when it could not start or its loop
// failed, 2 for a bad flag, 128 + n after a signal it handled) come after it
// let go of its input. Anything else (a signal it could not handle, a crash,
// the out-of-memory killer, a status it never gives) may have left keys held.
std::optional<std::string> unclean_end(const ExitPoll& exit) {
  if (exit.kind != ExitPoll::kExited) return std::nullopt;
  const int status = exit.status;
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = ::sigabbrev_np(number);
    return "Engine ended by signal " + std::to_string(number) +
           (name ? " (SIG" + std::string(name) + ")" : std::string());
  }
  if (!WIFEXITED(status)) return std::nullopt;
  const int code = WEXITSTATUS(status);
  if (code <= 2 || (code > 128 && code <= 128 + SIGRTMAX)) return std::nullopt;
  return "Engine ended with status " + std::to_string(code);
}

// Whether any process of the group `group` is left.
bool group_alive(pid_t group) {
  return ::kill(-group, 0) == 0 || errno != ESRCH;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What is in the pipe now, without waiting for more.
std::string read_available(int fd, std::size_t limit) {
  set_nonblocking(fd);
  std::string text;
  char buffer[kReadChunk];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// `text` without a multi-byte character cut off at its end.
void drop_partial_character(std::string& text) {
  std::size_t lead = text.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[--lead]);
    if ((byte & 0xC0) != 0x80) {
      const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (text.size() - lead < length) text.resize(lead);
      return;
    }
  }
}

std::string render_command(const std::filesystem::path& cwd, const std::string& module_path,
                           const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::string text = "cd ";
  text += quoted_form(cwd);
  text += " && PYTHONPATH=";
  text += quoted_form(module_path);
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
  HeldKeys* held_keys;
  GMainContext* context;
  EngineManager* owner = nullptr;

  Shared(AppState& s, const Log& l, UiThread& u, PanelWindow& p, Clock& c, Spawner& sp,
         EngineOptions o, HeldKeys* k)
      : state(s),
        log(l),
        ui(u),
        panel(p),
        clock(c),
        spawner(sp),
        options(std::move(o)),
        held_keys(k),
        context(u.context()) {}

  // ---- starts ------------------------------------------------------------

  struct Start {
    Json config;
    std::function<void(Answer)> done;
  };
  std::deque<Start> waiting;              // starts waiting their turn
  std::optional<Start> current;           // the start on its way
  LoopSource start_step;                  // its next step
  std::optional<SpawnedProcess> spawned;  // started, not yet stored
  bool shutting_down = false;

  // Answers the start on its way and lets the next one go.
  void finish_start(Answer answer) {
    start_step.reset();
    spawned.reset();
    auto done = std::move(current->done);
    current.reset();
    done(std::move(answer));
    run_waiting();
  }

  void run_waiting() {
    while (!current && !waiting.empty()) {
      current = std::move(waiting.front());
      waiting.pop_front();
      const bool already = state.with_engine_process([](auto& child) { return child.has_value(); });
      if (already) {
        log.log_error("Process", "Python process already running");
        auto done = std::move(current->done);
        current.reset();
        done(Answer::failure("Process already running. Stop it first."));
        continue;
      }
      if (shutting_down) {
        auto done = std::move(current->done);
        current.reset();
        done(Answer::failure(std::string(kStoppedWhileStarting)));
        continue;
      }
      start_step = LoopSource::timeout(context, kSettleBeforeSearch, [this] {
        spawn_engine();
        return false;
      });
    }
  }

  // Every start on its way or waiting answers that a stop came first.
  void cancel_starts() {
    std::deque<Start> cancelled;
    cancelled.swap(waiting);
    for (auto& start : cancelled) start.done(Answer::failure(std::string(kStoppedWhileStarting)));
    if (current) {
      log.info("Engine start cancelled by a stop request");
      finish_start(Answer::failure(std::string(kStoppedWhileStarting)));
    }
  }

  void spawn_engine();
  void check_engine();

  // ---- output ------------------------------------------------------------

  struct Reader {
    UniqueFd pipe;
    bool is_stdout = true;
    std::string line;
    bool cut = false;  // the line went past the limit; the rest is skipped
    std::chrono::steady_clock::time_point window_start{};
    int lines_in_window = 0;
    long suppressed = 0;
    LoopSource summary;  // says how many were suppressed when the second is over
    LoopSource watch;
  };
  std::list<Reader> readers;

  std::string_view level_of(const Reader& reader) const {
    return reader.is_stdout ? "PYTHON-OUT" : "PYTHON-ERR";
  }

  void summarise_suppressed(Reader& reader) {
    reader.summary.reset();
    if (reader.suppressed == 0) return;
    log.log_to_file(level_of(reader),
                    "... " + std::to_string(reader.suppressed) + " lines suppressed");
    reader.suppressed = 0;
  }

  void emit_line(Reader& reader) {
    std::string& line = reader.line;
    if (reader.cut) {
      drop_partial_character(line);
    } else if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // A line that is not text is dropped; reading goes on.
    if (is_valid_utf8(line)) {
      const auto now = clock.now();
      if (now - reader.window_start >= std::chrono::seconds(1)) {
        summarise_suppressed(reader);
        reader.window_start = now;
        reader.lines_in_window = 0;
      }
      if (reader.lines_in_window < kEngineLinesPerSecond) {
        ++reader.lines_in_window;
        if (reader.cut) line += kEngineLineCutMark;
        log.log_to_file(level_of(reader), line);
      } else if (reader.suppressed++ == 0) {
        // The count is told at the second's end even if the engine then goes quiet.
        const auto left = std::chrono::duration_cast<milliseconds>(reader.window_start +
                                                                   std::chrono::seconds(1) - now);
        reader.summary = LoopSource::timeout(context, std::max(left, milliseconds(1)), [&] {
          summarise_suppressed(reader);
          return false;
        });
      }
    }
    line.clear();
    reader.cut = false;
  }

  void take_bytes(Reader& reader, std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!reader.cut) {
        const std::size_t room = kEngineLineLimit - reader.line.size();
        reader.line.append(part.substr(0, room));
        reader.cut = part.size() > room;
      }
      if (end == std::string_view::npos) return;
      emit_line(reader);
      chunk.remove_prefix(end + 1);
    }
  }

  // One bounded read per turn of the loop, so a flood cannot starve the rest.
  bool read_some(std::list<Reader>::iterator reader) {
    char buffer[kReadChunk];
    const ssize_t n = ::read(reader->pipe.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n > 0) {
      take_bytes(*reader, std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    if (!reader->line.empty() || reader->cut) emit_line(*reader);
    summarise_suppressed(*reader);
    log.debug(reader->is_stdout ? "Stdout capture thread ended" : "Stderr capture thread ended");
    readers.erase(reader);  // ends this watch from within its own call
    return false;
  }

  void read_output(UniqueFd pipe, bool is_stdout) {
    set_nonblocking(pipe.get());
    readers.emplace_back();
    const auto reader = std::prev(readers.end());
    reader->pipe = std::move(pipe);
    reader->is_stdout = is_stdout;
    reader->window_start = clock.now();
    reader->watch = LoopSource::readable(context, reader->pipe.get(),
                                         [this, reader] { return read_some(reader); });
  }

  // ---- exit watch ---------------------------------------------------------

  // Tells the page once when the engine ends on its own. It watches whatever
  // handle is stored, so a quick stop-and-start is still watched.
  LoopSource watcher;

  void watch_exit() {
    if (watcher) return;
    watcher = LoopSource::timeout(context, kWatchPeriod, [this] {
      std::optional<ExitPoll> exited;
      const bool running = state.with_engine_process(
          [&](std::optional<EngineChild>& child) { return still_running(child, &exited); });
      if (exited) {
        log.info("Engine exited on its own - telling the panel");
        release_after(*exited);
        PanelWindow& window = panel;
        ui.post([&window] {
          if (window.exists()) window.emit("gesture-control-stopped", nullptr);
        });
      }
      if (running) return true;
      watcher.reset();
      return false;
    });
  }

  // ---- stops --------------------------------------------------------------

  // An engine asked to end: its group has the grace to go, then is killed.
  struct Termination {
    EngineChild child;
    std::chrono::steady_clock::time_point deadline;
    bool reaped = false;
    ExitPoll exit{ExitPoll::kRunning};  // how the engine ended, once reaped
    bool killed = false;
    bool engine_killed = false;
    LoopSource poll;
  };
  std::list<Termination> terminations;

  // Asks the engine's group to end (the engine releases the input it holds),
  // and kills it only if it is still there after the grace. The pid is ours
  // until reaped, so no other group can be signalled by mistake. Answers the
  // signal's errno, 0 when it was sent.
  int terminate(EngineChild child) {
    const pid_t pid = child.pid;
    if (::kill(-pid, SIGTERM) != 0 && ::kill(pid, SIGTERM) != 0) return errno;
    terminations.emplace_back();
    const auto it = std::prev(terminations.end());
    it->child = std::move(child);
    it->deadline = std::chrono::steady_clock::now() + options.stop_grace;
    it->poll = LoopSource::timeout(context, kTerminationPoll, [this, it] {
      if (!advance(*it)) return true;
      terminations.erase(it);
      return false;
    });
    return 0;
  }

  // One step of a termination; true once the engine and its group are gone.
  bool advance(Termination& t) {
    const pid_t pid = t.child.pid;
    const auto now = std::chrono::steady_clock::now();
    if (!t.reaped) {
      t.exit = poll_exit(pid);
      t.reaped = t.exit.kind != ExitPoll::kRunning;
    }
    // After the kill nothing of the group can still run (what is left are
    // zombies for their new parent to reap), so only the engine is waited for.
    const bool over = (t.reaped && (t.killed || !group_alive(pid))) ||
                      (t.killed && now >= t.deadline + kKilledGroupLimit);
    if (over) {
      if (t.engine_killed) {
        release_held_keys("Engine was killed");
      } else {
        release_after(t.exit);
      }
      return true;
    }
    if (!t.killed && now >= t.deadline) {
      if (!t.reaped) {
        t.engine_killed = true;
        log.info("Engine (PID: " + std::to_string(pid) + ") still running " +
                 std::to_string(options.stop_grace.count()) + " ms after the stop - killing it");
      }
      ::kill(-pid, SIGKILL);
      t.killed = true;
    }
    return false;
  }

  // X keeps keys that a killed XTest client held: the engine could not let
  // go of its zoom modifier, so the shell does. `how` says how it ended.
  void release_held_keys(const std::string& how) {
    if (!held_keys) return;
    log.info(release_report(how, held_keys->release_held_modifiers()));
  }

  // After an engine ended without letting go itself; a clean end leaves the
  // keyboard alone (the user may hold a modifier of their own).
  void release_after(const ExitPoll& exit) {
    if (const auto how = unclean_end(exit)) release_held_keys(*how);
  }

  // Stops the stored engine, else the one being started. Answers the pid that
  // was asked to end (or nothing), and the error when the signal failed.
  struct StopOutcome {
    std::optional<pid_t> pid;
    bool cancelled_start = false;
    int error = 0;
  };
  StopOutcome stop_engine(bool log_attempt) {
    StopOutcome outcome;
    const auto ask_to_end = [&](EngineChild child) {
      outcome.pid = child.pid;
      if (log_attempt)
        log.info("Attempting to stop process with PID: " + std::to_string(child.pid));
      outcome.error = terminate(std::move(child));
    };
    std::optional<EngineChild> stored;
    state.with_engine_process([&](std::optional<EngineChild>& child) { stored.swap(child); });
    if (stored) ask_to_end(std::move(*stored));
    if (current || !waiting.empty()) {
      outcome.cancelled_start = true;
      if (!outcome.pid && spawned) {
        ask_to_end(EngineChild{spawned->pid, std::move(spawned->tie)});
        spawned.reset();
      }
    }
    return outcome;
  }

  // Kills what is left at once and reaps it (teardown).
  void kill_now(EngineChild& child) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    wait_for_exit(child.pid);
  }
};

void EngineManager::Shared::spawn_engine() {
  log.debug("Checked for existing process");
  // find_engine_paths belongs to the manager; it only needs log and options.
  auto paths_or_error = owner->find_engine_paths();
  if (auto* error = std::get_if<std::string>(&paths_or_error))
    return finish_start(Answer::failure(*error));
  const EnginePaths paths = std::get<EnginePaths>(paths_or_error);

  const EngineArgs args = map_engine_args(current->config);
  log.info("Camera selected: " + args.camera_name + " (ID: " + args.value("camera_id") + ")");
  log.info(
      "Mode: " + args.value("control_mode") + " | swipe target: " + args.value("swipe_target") +
      " | swipe axis: " + args.value("swipe_axis") + " | activation: " + args.value("activation") +
      " | deactivation: " + args.value("deactivation"));
  log.info("Sensitivity - zoom: " + args.value("zoom_sensitivity") + " | drag: " +
           args.value("drag_sensitivity") + " | scroll: " + args.value("scroll_sensitivity") +
           " | swipe: " + args.value("swipe_sensitivity"));
  log.info("Python executable: " + quoted_form(paths.interpreter));
  log.info("Script path: " + quoted_form(paths.script));

  if (!paths.script.has_parent_path()) {
    log.log_error("Path", "Cannot get script directory");
    return finish_start(Answer::failure("Cannot get script directory"));
  }
  const std::filesystem::path workdir = paths.script.parent_path();
  log.debug("Working directory: " + quoted_form(workdir));

  // The machine does not change while the shell runs: ask once.
  static const std::string architecture = detect_architecture();
  log.info(std::string(kNativeArchitectureText) + architecture);
  const std::string module_path = lossy_utf8(workdir.native());
  log.info("PYTHONPATH: " + module_path);
  log.success("✅ Running Python natively on " + architecture + " architecture");

  SpawnRequest request;
  request.program = paths.interpreter.native();
  request.args.push_back(paths.script.native());
  for (auto& word : args.flags()) request.args.push_back(std::move(word));
  request.cwd = workdir;
  request.env = {{"PYTHONPATH", module_path}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  request.capture_output = true;
  request.tie_to_shell = true;
  request.guard_grace = options.stop_grace;
  // A stop signal while the interpreter itself starts would end it before
  // the entry script takes them: they wait until it does.
  if (options.stop_signals_wait_for_script) request.blocked_signals = engine_stop_signals();
  // The guard's own copy of the log, for a release step that cannot run; the
  // shell's copy closes when this start step ends.
  UniqueFd guard_log;
  if (held_keys) {
    auto release = held_keys->release_program();
    request.guard_after_kill_fd = release.file;
    request.guard_after_kill_args = std::move(release.args);
    if (release.file >= 0) guard_log = log.open_for_append();
  }
  request.guard_log_fd = guard_log.get();
  log.debug(std::string("Full command: ") +
            render_command(workdir, module_path, paths.interpreter, request.args));
  log.info("Spawning Python process...");

  try {
    spawned = spawner.spawn(request);
  } catch (const std::system_error& error) {
    const std::string message = "Failed to start Python process: " + error.code().message() +
                                "\nPython: " + quoted_form(paths.interpreter) +
                                "\nScript: " + quoted_form(paths.script) +
                                "\nWorking Dir: " + quoted_form(workdir);
    log.log_error("Spawn", message);
    return finish_start(Answer::failure(message));
  }
  log.success("Python process started successfully! PID: " + std::to_string(spawned->pid));
  start_step = LoopSource::timeout(context, kSettleAfterSpawn, [this] {
    check_engine();
    return false;
  });
}

void EngineManager::Shared::check_engine() {
  const pid_t pid = spawned->pid;
  const ExitPoll exit = poll_exit(pid);
  if (exit.kind == ExitPoll::kExited) {
    const std::string message =
        "Python process exited immediately with status: " + wait_status_text(exit.status);
    log.log_error("Process", message);
    release_after(exit);
    // What it wrote is in the pipes already; a grandchild may hold them open
    // for ever, so nothing waits for their end.
    const std::string out_text = read_available(spawned->out.get(), kDeadChildOutputLimit);
    const std::string err_text = read_available(spawned->err.get(), kDeadChildOutputLimit);
    if (!out_text.empty()) log.log_error("Python stdout", lossy_utf8(out_text));
    if (!err_text.empty()) {
      log.log_error("Python stderr", lossy_utf8(err_text));
    } else {
      log.log_error("Python stderr", "No error output captured");
    }
    return finish_start(Answer::failure(message));
  }
  if (exit.kind == ExitPoll::kFailed) {
    log.log_error("Process", "Error checking process status: " + error_text(exit.error));
  } else {
    log.success("Process is still running after 500ms");
  }

  log.debug("Setting up stdout capture thread");
  read_output(std::move(spawned->out), true);
  log.debug("Setting up stderr capture thread");
  read_output(std::move(spawned->err), false);
  state.with_engine_process([&](std::optional<EngineChild>& stored) {
    stored = EngineChild{pid, std::move(spawned->tie)};
  });
  spawned.reset();
  watch_exit();
  log.info(kLogRule);
  finish_start(
      Answer::success("Gesture control started successfully with PID: " + std::to_string(pid)));
}

EngineManager::EngineManager(AppState& state, const Log& log, UiThread& ui, PanelWindow& panel,
                             Clock& clock, Spawner& spawner, EngineOptions options,
                             HeldKeys* held_keys)
    : shared_(std::make_unique<Shared>(state, log, ui, panel, clock, spawner, std::move(options),
                                       held_keys)) {
  shared_->owner = this;
}

EngineManager::~EngineManager() {
  Shared& s = *shared_;
  s.start_step.reset();
  s.watcher.reset();
  if (s.spawned) {
    EngineChild child{s.spawned->pid, std::move(s.spawned->tie)};
    s.kill_now(child);
  }
  // A stored engine ends with the manager.
  s.state.with_engine_process([&](std::optional<EngineChild>& child) {
    if (!child) return;
    s.kill_now(*child);
    child.reset();
  });
  for (auto& t : s.terminations) {
    t.poll.reset();
    if (!t.reaped) s.kill_now(t.child);
  }
  s.terminations.clear();
  s.readers.clear();
}

std::variant<EnginePaths, std::string> EngineManager::find_engine_paths() {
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
  return EnginePaths{*interpreter, script};
}

void EngineManager::start(const Json& config, std::function<void(Answer)> done) {
  Shared& s = *shared_;
  const Log& log = s.log;
  log.info(kLogRule);
  log.info("START GESTURE CONTROL COMMAND RECEIVED");
  log.info(kLogRule);
  log.debug("Config received: " + config.dump(-1, ' ', false, Json::error_handler_t::replace));
  s.waiting.push_back(Shared::Start{config, std::move(done)});
  s.run_waiting();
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
  Answer answer = Answer::success("Stopped successfully");
  if (outcome.error != 0) {
    const std::string message = "Failed to kill process: " + error_text(outcome.error);
    log.log_error("Kill", message);
    answer = Answer::failure(message);
  } else {
    if (outcome.pid) {
      log.success("Python process (PID: " + std::to_string(*outcome.pid) +
                  ") stopped successfully");
    } else {
      log.info("Engine start cancelled before the engine was spawned");
    }
    log.info(kLogRule);
  }
  if (outcome.cancelled_start) s.cancel_starts();
  return answer;
}

bool EngineManager::is_running() {
  std::optional<ExitPoll> exited;
  const bool running = shared_->state.with_engine_process(
      [&](std::optional<EngineChild>& child) { return still_running(child, &exited); });
  if (exited) shared_->release_after(*exited);
  return running;
}

void EngineManager::stop_engine_process() {
  Shared& s = *shared_;
  const auto outcome = s.stop_engine(false);
  if (outcome.pid) {
    if (outcome.error != 0) {
      s.log.log_error("Kill", "Failed to kill process " + std::to_string(*outcome.pid) + ": " +
                                  error_text(outcome.error));
    } else {
      s.log.success("Python process (PID: " + std::to_string(*outcome.pid) + ") stopped");
    }
  }
  if (outcome.cancelled_start) s.cancel_starts();
}

void EngineManager::stop_and_wait() {
  Shared& s = *shared_;
  s.shutting_down = true;
  stop_engine_process();
  // The grace, then a kill and the group's end: bounded. The loop is not
  // turned here, so nothing else runs on the way out.
  while (!s.terminations.empty()) {
    for (auto it = s.terminations.begin(); it != s.terminations.end();) {
      it = s.advance(*it) ? s.terminations.erase(it) : std::next(it);
    }
    if (!s.terminations.empty()) system_clock().sleep_for(kTerminationPoll);
  }
}

}  // namespace corvanti
