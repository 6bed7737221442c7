#include "shell/core/engine_manager.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "shell/core/commands.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using ::testing::AllOf;
using testing::CapturedFd;
using ::testing::ElementsAre;
using testing::FakePanel;
using testing::FakeUi;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingExit;
using ::testing::StartsWith;
using testing::TempDir;

using namespace std::chrono_literals;

// Waits for `condition` while letting posted UI tasks run; false when it never
// came (a hang guard, not a timing check).
template <typename F>
bool eventually(F condition, FakeUi* ui = nullptr, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ui) ui->run_pending();
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether `pid` has ended, without reaping it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Records the releases the manager asks for, as if Control were held.
class RecordingHeldKeys final : public HeldKeys {
 public:
  int calls = 0;
  // What the guard is to run after a kill; none unless a test sets it.
  ReleaseProgram program;
  std::vector<std::string> release_held_modifiers() override {
    ++calls;
    return {"Control_L"};
  }
  ReleaseProgram release_program() const override { return program; }
};

// The descriptors of this process open on `path`.
std::size_t descriptors_on(const std::filesystem::path& path) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++count;
  }
  return count;
}

// A resources folder whose interpreter is a shell script: it records its
// arguments, working folder and environment, then does what the test says.
struct EngineFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path resources = dir / "Resources";
  std::filesystem::path record = dir / "record";
  std::filesystem::path script = resources / "python" / "entrypoint.pyc";
  CapturedFd out{dir / "stdout"};
  CapturedFd err{dir / "stderr"};
  Log log{dir / "corvanti_debug.log", out.fd(), err.fd()};
  AppState state;
  FakeUi ui;
  FakePanel panel;
  // The stand-in interpreters are shell scripts, which cannot let blocked
  // signals in as the entry script does.
  EngineOptions options{resources, std::nullopt, 300ms, false};
  RecordingHeldKeys held_keys;
  std::unique_ptr<EngineManager> engine;
  // While set, the loop stands still after the spawn until this holds, so the
  // start's 500 ms check comes after it however slow the machine is.
  std::function<bool()> hold_check_until;

  void SetUp() override {
    std::filesystem::create_directories(resources / "python-embed" / "bin");
    std::filesystem::create_directories(resources / "python");
    std::filesystem::create_directories(record);
    testing::write_file(script, "compiled entry script");
    ::setenv("PYTHONPATH", "/inherited/path", 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "0", 1);
  }

  void TearDown() override { engine.reset(); }

  void make_interpreter(const std::string& behaviour, const std::string& name = "python3") {
    const auto path = resources / "python-embed" / "bin" / name;
    testing::write_file(path,
                        "#!/bin/sh\n"
                        "R='" +
                            record.string() +
                            "'\n"
                            "printf '%s\\n' \"$@\" > \"$R/argv.$$\"\n"
                            "pwd > \"$R/cwd.$$\"\n"
                            "printf '%s|%s\\n' \"$PYTHONPATH\" \"$PYTHONDONTWRITEBYTECODE\" "
                            "> \"$R/env.$$\"\n" +
                            behaviour + "\n");
    ::chmod(path.c_str(), 0755);
  }

  EngineManager& manager() {
    if (!engine) {
      engine = std::make_unique<EngineManager>(state, log, ui, panel, system_clock(),
                                               posix_spawner(), options, &held_keys);
    }
    return *engine;
  }

  using Pending = std::shared_ptr<std::optional<Answer>>;

  Pending begin_start(const Json& config) {
    auto answer = std::make_shared<std::optional<Answer>>();
    manager().start(config, [answer](Answer a) { *answer = std::move(a); });
    return answer;
  }

  // Turns the loop until the start has answered.
  Answer await(const Pending& answer) {
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
      if (!ui.turn()) std::this_thread::sleep_for(2ms);
      if (hold_check_until && !held &&
          log_text().find("Python process started successfully") != std::string::npos) {
        held = true;
        eventually(hold_check_until);
      }
    }
    return answer->value_or(Answer::failure("the start never answered"));
  }

  Answer start_engine(const Json& config) { return await(begin_start(config)); }

  // Turns the loop until the engine has been spawned, then waits without
  // turning it (the start's check stays back) until the engine has recorded
  // itself; its pid.
  pid_t until_spawned() {
    EXPECT_TRUE(eventually([&] {
      while (ui.turn()) {
        if (log_text().find("Python process started successfully") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    EXPECT_TRUE(eventually([&] { return !recorded_pids().empty(); }));
    return recorded_pids().empty() ? -1 : recorded_pids()[0];
  }

  std::string log_text() const { return testing::read_file(dir / "corvanti_debug.log"); }

  std::vector<pid_t> recorded_pids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(record)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("argv.")) pids.push_back(std::stoi(name.substr(5)));
    }
    return pids;
  }

  // For stand-in engines that end at once: the start's check comes after.
  void check_after_the_engine_ended() {
    hold_check_until = [this] {
      const auto pids = recorded_pids();
      return !pids.empty() && has_exited(pids[0]);
    };
  }

  static pid_t pid_of(const Answer& answer) {
    const std::string text = answer.value.get<std::string>();
    return std::stoi(text.substr(text.rfind(' ') + 1));
  }
};

TEST_F(EngineFixture, StartRunsTheScriptWithTheTenFlagsFolderAndEnvironment) {
  make_interpreter("exec sleep 30");
  const Answer answer = start_engine(Json::parse(R"({"mode":"Swipe","camera":"Mobile",
      "zoom_sensitivity":5,"swipe_axis":"vertical"})"));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_THAT(answer.value.get<std::string>(),
              StartsWith("Gesture control started successfully with PID: "));
  const pid_t pid = pid_of(answer);
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(record / ("env." + std::to_string(pid))); }));

  const std::string suffix = "." + std::to_string(pid);
  EXPECT_EQ(testing::read_file(record / ("argv" + suffix)),
            script.string() +
                "\n--camera\n1\n--mode\nnavigate\n--swipe-target\nslides\n--swipe-axis\nvertical\n"
                "--zoom-sensitivity\n5\n--drag-sensitivity\n3\n--scroll-sensitivity\n3\n"
                "--swipe-sensitivity\n3\n--activation\nclassic\n--deactivation\nthumb_tuck\n");
  EXPECT_EQ(testing::read_file(record / ("cwd" + suffix)), script.parent_path().string() + "\n");
  EXPECT_EQ(testing::read_file(record / ("env" + suffix)), script.parent_path().string() + "|1\n");
  EXPECT_TRUE(manager().is_running());

  const std::string logged = log_text();
  for (const std::string line :
       {"[INFO] START GESTURE CONTROL COMMAND RECEIVED", "[DEBUG] Checked for existing process",
        "[INFO] Camera selected: Mobile (ID: 1)",
        "[INFO] Mode: navigate | swipe target: slides | swipe axis: vertical | activation: "
        "classic | deactivation: thumb_tuck",
        "[INFO] Sensitivity - zoom: 5 | drag: 3 | scroll: 3 | swipe: 3",
        "[INFO] 🐧 Linux detected - Native architecture: ",
        "[SUCCESS] Process is still running after 500ms",
        "[DEBUG] Setting up stdout capture thread", "[DEBUG] Setting up stderr capture thread"}) {
    EXPECT_THAT(logged, HasSubstr(line));
  }
  EXPECT_THAT(logged, Not(HasSubstr("macOS")));

  const Answer stopped = manager().stop();
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, "Stopped successfully");
  EXPECT_FALSE(manager().is_running());
  EXPECT_EQ(manager().stop().error(), "No process running");
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_THAT(log_text(),
              AllOf(HasSubstr("[INFO] Attempting to stop process with PID: " + std::to_string(pid)),
                    HasSubstr("[SUCCESS] Python process (PID: " + std::to_string(pid) +
                              ") stopped successfully"),
                    HasSubstr("[ERROR] Stop: No process running")));
}

TEST_F(EngineFixture, SecondStartWhileRunningIsRefusedAndLeavesTheEngineAlone) {
  make_interpreter("exec sleep 30");
  const Answer first = start_engine(Json::object());
  ASSERT_TRUE(first.ok);
  const Answer second = start_engine(Json::object());
  EXPECT_EQ(second.error(), "Process already running. Stop it first.");
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] Process: Python process already running"));
  EXPECT_TRUE(manager().is_running());
  EXPECT_EQ(recorded_pids().size(), 1u);
}

TEST_F(EngineFixture, OverlappingStartsLeaveExactlyOneTrackedEngine) {
  make_interpreter("exec sleep 30");
  const auto a = begin_start(Json::object());
  const auto b = begin_start(Json::object());
  const Answer first = await(a);
  const Answer second = await(b);
  EXPECT_NE(first.ok, second.ok);
  EXPECT_EQ((first.ok ? second : first).error(), "Process already running. Stop it first.");
  ASSERT_EQ(recorded_pids().size(), 1u);
  const pid_t pid = recorded_pids()[0];
  EXPECT_EQ(pid_of(first.ok ? first : second), pid);
  EXPECT_TRUE(manager().stop().ok);
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineFixture, StartThatDiesAtOnceFailsWithItsStatusAndOutput) {
  check_after_the_engine_ended();
  make_interpreter(
      "echo 'printed text'\n"
      "echo 'Traceback (most recent call last):' >&2\n"
      "echo 'ImportError: no engine' >&2\n"
      "exit 1");
  const Answer answer = start_engine(Json::object());
  EXPECT_EQ(answer.error(),
            "Python process exited immediately with status: ExitStatus(unix_wait_status(256))");
  EXPECT_FALSE(manager().is_running());
  const std::string logged = log_text();
  EXPECT_THAT(logged, HasSubstr("[ERROR] Process: Python process exited immediately with status: "
                                "ExitStatus(unix_wait_status(256))"));
  EXPECT_THAT(logged, HasSubstr("[ERROR] Python stdout: printed text\n"));
  EXPECT_THAT(logged, HasSubstr("[ERROR] Python stderr: Traceback (most recent call last):\n"
                                "ImportError: no engine\n"));
  EXPECT_THAT(logged, Not(HasSubstr("capture thread")));
  EXPECT_THAT(logged, Not(HasSubstr("still running after 500ms")));
}

TEST_F(EngineFixture, SilentDeathSaysNoErrorOutputAndASignalShowsAsItsNumber) {
  check_after_the_engine_ended();
  make_interpreter("kill -9 $$");
  EXPECT_EQ(start_engine(Json::object()).error(),
            "Python process exited immediately with status: ExitStatus(unix_wait_status(9))");
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] Python stderr: No error output captured"));
  EXPECT_THAT(log_text(), Not(HasSubstr("Python stdout")));
}

// A child that dies but leaves a grandchild holding its output must not keep
// the start (and the page's "Starting...") waiting for that grandchild.
TEST_F(EngineFixture, DeadChildsOutputHeldByAGrandchildDoesNotHangTheStart) {
  check_after_the_engine_ended();
  make_interpreter("echo 'before the end' >&2\n(sleep 60 &)\nexit 3");
  EXPECT_EQ(start_engine(Json::object()).error(),
            "Python process exited immediately with status: ExitStatus(unix_wait_status(768))");
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] Python stderr: before the end\n"));
}

TEST_F(EngineFixture, EngineThatEndsOnItsOwnTellsThePageOnceAndItsOutputIsLogged) {
  make_interpreter(
      "printf 'first line\\r\\n'\n"
      "printf 'bad \\377\\376 bytes\\n'\n"
      "printf 'warning on stderr\\n' >&2\n"
      "sleep 1\n"
      "printf 'last line without a feed'\n"
      "exit 0");
  ASSERT_TRUE(start_engine(Json::object()).ok);
  ASSERT_TRUE(eventually([&] { return !panel.events.empty(); }, &ui));
  EXPECT_TRUE(eventually(
      [&] {
        const auto text = log_text();
        return text.find("Stdout capture thread ended") != std::string::npos &&
               text.find("Stderr capture thread ended") != std::string::npos;
      },
      &ui));
  std::this_thread::sleep_for(900ms);  // two more watcher periods: no second event
  ui.run_pending();
  ASSERT_EQ(panel.events.size(), 1u);
  EXPECT_EQ(panel.events[0].first, "gesture-control-stopped");
  EXPECT_TRUE(panel.events[0].second.is_null());

  const std::string logged = log_text();
  EXPECT_THAT(logged, HasSubstr("[INFO] Engine exited on its own - telling the panel"));
  EXPECT_THAT(logged, HasSubstr("[PYTHON-OUT] first line\n"));
  EXPECT_THAT(logged, HasSubstr("[PYTHON-ERR] warning on stderr\n"));
  EXPECT_THAT(logged, HasSubstr("[PYTHON-OUT] last line without a feed\n"));
  EXPECT_THAT(logged, Not(HasSubstr("bytes")));
  EXPECT_LT(logged.find("first line"), logged.find("last line"));
  EXPECT_FALSE(manager().is_running());
  EXPECT_EQ(manager().stop().error(), "No process running");
}

// An engine that ends by a signal it cannot handle (killed from elsewhere, a
// crash, the out-of-memory killer) or with a status it never gives could not
// let go of its keys: the shell does, whoever notices the end first. Its own
// exits leave the keyboard alone.
TEST_F(EngineFixture, EngineThatEndsUncleanlyHasItsHeldModifiersReleased) {
  struct Case {
    std::string ending;    // the stand-in engine's last line, once it runs
    bool running_check;    // the page's running check notices the end, not the watcher
    std::string released;  // the log's line, "" when nothing is released
  };
  const Case cases[] = {
      {"kill -KILL $$", false, "Engine ended by signal 9 (SIGKILL)"},
      {"kill -SEGV $$", false, "Engine ended by signal 11 (SIGSEGV)"},
      {"kill -KILL $$", true, "Engine ended by signal 9 (SIGKILL)"},
      {"exit 70", false, "Engine ended with status 70"},
      {"exit 0", false, ""},
      {"exit 1", true, ""},
      {"exit 2", false, ""},
      {"exit 143", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending + (c.running_check ? " (running check)" : " (watcher)"));
    held_keys.calls = 0;
    std::filesystem::remove(record / "go");
    make_interpreter("while [ ! -e \"$R/go\" ]; do sleep 0.02; done\n" + c.ending);
    const Answer answer = start_engine(Json::object());
    ASSERT_TRUE(answer.ok) << answer.error();
    const pid_t pid = pid_of(answer);
    testing::write_file(record / "go", "");
    if (c.running_check) {
      ASSERT_TRUE(eventually([&] { return has_exited(pid); }));
      EXPECT_FALSE(manager().is_running());
    } else {
      ASSERT_TRUE(eventually(
          [&] { return log_text().find("Engine exited on its own") != std::string::npos; }, &ui));
      EXPECT_FALSE(manager().is_running());
    }
    ui.run_pending();
    EXPECT_EQ(held_keys.calls, c.released.empty() ? 0 : 1);
    const std::string expected =
        "[INFO] " + c.released + "; released the modifier keys it left held: Control_L\n";
    if (c.released.empty()) {
      EXPECT_THAT(log_text(), Not(HasSubstr("released the modifier keys")));
    } else {
      EXPECT_THAT(log_text(), HasSubstr(expected));
    }
    std::filesystem::resize_file(dir / "corvanti_debug.log", 0);
  }
}

TEST_F(EngineFixture, NoEventAfterAStopOrWhenTheRunningCheckSawTheExitFirst) {
  make_interpreter("exec sleep 30");
  ASSERT_TRUE(start_engine(Json::object()).ok);
  ASSERT_TRUE(manager().stop().ok);
  std::this_thread::sleep_for(900ms);
  ui.run_pending();
  EXPECT_TRUE(panel.events.empty());

  make_interpreter("sleep 0.7; exit 0");
  ASSERT_TRUE(start_engine(Json::object()).ok);
  // Ask at once and often, so the check mostly sees the exit before the
  // watcher; either way the page hears of the exit at most once.
  while (manager().is_running()) {
  }
  std::this_thread::sleep_for(900ms);
  ui.run_pending();
  const bool watcher_saw_it = log_text().find("Engine exited on its own") != std::string::npos;
  EXPECT_EQ(panel.events.size(), watcher_saw_it ? 1u : 0u);
}

TEST_F(EngineFixture, StopAsksTheEngineToEndBeforeAnyKill) {
  make_interpreter(
      "trap 'echo releasing held input; exit 0' TERM\ntouch \"$R/armed\"\n"
      "while :; do sleep 0.05; done");
  const Answer answer = start_engine(Json::object());
  ASSERT_TRUE(answer.ok);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record / "armed"); }));
  const pid_t pid = pid_of(answer);
  ASSERT_EQ(manager().stop().value, "Stopped successfully");
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("[PYTHON-OUT] releasing held input") != std::string::npos; },
      &ui));
  EXPECT_THAT(log_text(), Not(HasSubstr("killing it")));
  EXPECT_EQ(held_keys.calls, 0);
}

TEST_F(EngineFixture, EngineThatIgnoresTheStopIsKilledAfterTheGrace) {
  make_interpreter("trap '' TERM\ntouch \"$R/armed\"\nwhile :; do sleep 0.05; done");
  const Answer answer = start_engine(Json::object());
  ASSERT_TRUE(answer.ok);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record / "armed"); }));
  const pid_t pid = pid_of(answer);
  manager().stop_engine_process();
  EXPECT_FALSE(manager().is_running());
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_THAT(log_text(), AllOf(HasSubstr("[SUCCESS] Python process (PID: " + std::to_string(pid) +
                                          ") stopped"),
                                HasSubstr("still running 300 ms after the stop - killing it")));
  // A killed engine could not let go of its keys: the shell did.
  EXPECT_EQ(held_keys.calls, 1);
  EXPECT_THAT(log_text(),
              HasSubstr("[INFO] Engine was killed; released the modifier keys it left held: "
                        "Control_L\n"));
}

TEST_F(EngineFixture, StopDuringTheStartEndsTheEngineBeingStarted) {
  make_interpreter("exec sleep 30");
  const auto start = begin_start(Json::object());
  const pid_t pid = until_spawned();
  ASSERT_GT(pid, 0);
  const Answer stopped = manager().stop();
  EXPECT_EQ(stopped.value, "Stopped successfully");
  EXPECT_EQ(await(start).error(), "Gesture control was stopped while starting");
  EXPECT_FALSE(manager().is_running());
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(EngineFixture, QuitDuringTheStartEndsTheEngineBeingStarted) {
  make_interpreter("exec sleep 30");
  const auto start = begin_start(Json::object());
  const pid_t pid = until_spawned();
  ASSERT_GT(pid, 0);
  manager().stop_and_wait();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(await(start).error(), "Gesture control was stopped while starting");
  // After a quit no new engine is started.
  EXPECT_FALSE(start_engine(Json::object()).ok);
  EXPECT_EQ(recorded_pids().size(), 1u);
}

TEST_F(EngineFixture, StopBeforeTheSpawnCancelsTheStart) {
  make_interpreter("exec sleep 30");
  const auto start = begin_start(Json::object());
  ASSERT_TRUE(eventually([&] {
    return log_text().find("START GESTURE CONTROL COMMAND RECEIVED") != std::string::npos;
  }));
  // The start waits 100 ms before it looks for the interpreter.
  const Answer stopped = manager().stop();
  const Answer started = await(start);
  if (!recorded_pids().empty()) GTEST_SKIP() << "the start was quicker than the stop";
  EXPECT_EQ(stopped.value, "Stopped successfully");
  EXPECT_EQ(started.error(), "Gesture control was stopped while starting");
}

TEST_F(EngineFixture, InterpreterSearch) {
  EXPECT_EQ(std::get<std::string>(manager().find_engine_paths()),
            "Python executable not found. Checked:\n  - \"" +
                (resources / "python-embed/bin/python3").string() + "\"\n  - \"" +
                (resources / "python-embed/bin/python").string() + "\"");
  EXPECT_EQ(start_engine(Json::object()).error(),
            std::get<std::string>(manager().find_engine_paths()));
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] Python: Python executable not found. Checked:\n"));

  make_interpreter("exit 0", "python");
  auto paths = std::get<EnginePaths>(manager().find_engine_paths());
  EXPECT_EQ(paths.interpreter, resources / "python-embed/bin/python");
  EXPECT_EQ(paths.script, script);

  make_interpreter("exit 0", "python3");
  const auto before = log_text().size();
  paths = std::get<EnginePaths>(manager().find_engine_paths());
  EXPECT_EQ(paths.interpreter, resources / "python-embed/bin/python3");
  const std::string logged = log_text().substr(before);
  EXPECT_THAT(logged, HasSubstr("python3\" - exists: true"));
  EXPECT_THAT(logged, Not(HasSubstr("python\" - exists")));
  EXPECT_THAT(logged, HasSubstr("[DEBUG] === Resource Directory Contents ==="));
  EXPECT_THAT(logged, HasSubstr("[DEBUG]   - Some(\"python-embed\")"));
  EXPECT_THAT(logged, HasSubstr("[SUCCESS] Found script: \"" + script.string() + "\""));

  std::filesystem::remove(script);
  EXPECT_EQ(std::get<std::string>(manager().find_engine_paths()),
            "Script not found at: \"" + script.string() + "\"");
}

TEST_F(EngineFixture, ResourcesFolderBesideTheExecutable) {
  make_interpreter("exit 0");
  options.resources_dir.reset();
  options.executable = dir / "MacOS" / "corvanti_desktop";
  const auto paths = manager().find_engine_paths();
  ASSERT_TRUE(std::holds_alternative<EnginePaths>(paths));
  EXPECT_THAT(log_text(),
              HasSubstr("[INFO] Found resources via exe path: \"" + resources.string() + "\""));

  engine.reset();
  options.executable = dir / "elsewhere" / "bin" / "corvanti_desktop";
  EXPECT_EQ(std::get<std::string>(manager().find_engine_paths()),
            "Failed to resolve resource directory. Executable: Some(\"" +
                options.executable->string() + "\")");
}

TEST_F(EngineFixture, SpawnFailureNamesThePaths) {
  make_interpreter("exit 0");
  ::chmod((resources / "python-embed/bin/python3").c_str(), 0644);
  const Answer answer = start_engine(Json::object());
  EXPECT_THAT(answer.error(),
              AllOf(StartsWith("Failed to start Python process: Permission denied\nPython: \""),
                    HasSubstr("\nScript: \"" + script.string() + "\""),
                    HasSubstr("\nWorking Dir: \"" + script.parent_path().string() + "\"")));
  EXPECT_THAT(log_text(), HasSubstr("[ERROR] Spawn: Failed to start Python process: "));
}

// ---- faults: output, overlapping commands, the shell's own death ----------

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// An engine that writes without a line feed cannot grow the shell: its line
// is cut at the limit with a mark, and a character is never cut in half.
TEST_F(EngineFixture, EndlessLineIsCutWithAMarkInBoundedMemory) {
  make_interpreter(
      "sleep 1\n"
      "i=0; while [ $i -lt 2000 ]; do printf '\\342\\202\\254'; i=$((i+1)); done; echo\n"
      "head -c 33554432 /dev/zero | tr '\\0' a\n"
      "echo; echo after; touch \"$R/done\"\n"
      "exec sleep 30");
  const long before = resident_kib();
  ASSERT_TRUE(start_engine(Json::object()).ok);
  ASSERT_TRUE(eventually(
      [&] { return log_text().find("[PYTHON-OUT] after\n") != std::string::npos; }, &ui));
  EXPECT_LT(resident_kib() - before, 16 * 1024) << "32 MiB without a line feed were kept";

  std::string euros;
  for (int i = 0; i < 4096 / 3; ++i) euros += "\u20ac";
  const std::string logged = log_text();
  EXPECT_THAT(logged, HasSubstr("[PYTHON-OUT] " + euros + " [line cut at 4096 bytes]\n"));
  EXPECT_THAT(logged,
              HasSubstr("[PYTHON-OUT] " + std::string(4096, 'a') + " [line cut at 4096 bytes]\n"));
  EXPECT_THAT(logged, Not(HasSubstr(std::string(4097, 'a'))));
}

// A flood is summarised: a bounded number of lines a second is copied, the
// rest is counted, and nothing is lost from the count.
TEST_F(EngineFixture, FloodOfLinesIsSummarisedInTheLog) {
  // The count comes at the stream's end, or at the second's end when the
  // engine goes on quietly.
  for (const std::string after : {"exit 0", "touch \"$R/quiet\"; exec sleep 30"}) {
    SCOPED_TRACE(after);
    engine.reset();
    std::filesystem::remove(dir / "corvanti_debug.log");
    make_interpreter(
        "sleep 1\n"
        "i=0; while [ $i -lt 3000 ]; do echo \"flood line $i\"; i=$((i+1)); done\n" +
        after);
    ASSERT_TRUE(start_engine(Json::object()).ok);
    std::size_t copied = 0;
    std::size_t suppressed = 0;
    const auto count = [&] {
      const std::string logged = log_text();
      copied = count_lines(logged, "[PYTHON-OUT] flood line ");
      suppressed = 0;
      const std::regex summary(R"(\[PYTHON-OUT\] \.\.\. (\d+) lines suppressed\n)");
      for (std::sregex_iterator it(logged.begin(), logged.end(), summary), end; it != end; ++it) {
        suppressed += std::stoul((*it)[1]);
      }
      return copied + suppressed == 3000;
    };
    EXPECT_TRUE(eventually(count, &ui)) << copied << " + " << suppressed;
    EXPECT_GE(copied, static_cast<std::size_t>(kEngineLinesPerSecond));
    EXPECT_LT(copied, 3000u);
    EXPECT_THAT(log_text(), HasSubstr("[PYTHON-OUT] flood line 0\n"));
  }
}

// Starts and stops sent without waiting for their answers, some starts
// waiting their turn behind another: after the last stop nothing runs.
TEST_F(EngineFixture, StopCancelsEveryStartOnItsWay) {
  make_interpreter("exec sleep 30");
  std::vector<Pending> starts;
  for (int i = 0; i < 200; ++i) {
    starts.push_back(begin_start(Json::object()));
    if (i % 10 == 0) starts.push_back(begin_start(Json::object()));  // waits its turn
    if (i % 25 == 0) {
      // Far enough for the start on its way to have spawned its engine.
      const std::string spawn = "Python process started successfully";
      const std::size_t spawned_before = count_lines(log_text(), spawn);
      eventually([&] {
        ui.run_pending();
        return count_lines(log_text(), spawn) > spawned_before;
      });
    }
    (void)manager().stop();
  }
  for (const auto& start : starts) {
    ASSERT_TRUE(start->has_value());
    EXPECT_EQ((*start)->error(), "Gesture control was stopped while starting");
  }
  EXPECT_FALSE(manager().is_running());
  // Some starts got as far as their engine; every one of those is gone.
  const std::string logged = log_text();
  const std::regex spawned(R"(Python process started successfully! PID: (\d+)\n)");
  std::vector<pid_t> pids;
  for (std::sregex_iterator it(logged.begin(), logged.end(), spawned), end; it != end; ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  EXPECT_GE(pids.size(), 8u);
  for (const pid_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, &ui)) << pid;
  }
  EXPECT_FALSE(manager().is_running());
}

std::size_t count_entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

std::size_t mapping_count() {
  const std::string maps = testing::read_file("/proc/self/maps");
  return static_cast<std::size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// Children of this process that have ended but were never reaped.
std::size_t zombie_children() {
  std::size_t zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' &&
        parent == ::getpid()) {
      ++zombies;
    }
  }
  return zombies;
}

// The opener is a program that ends at once; everything else is real.
class TrueOpener final : public Spawner {
 public:
  SpawnedProcess spawn(const SpawnRequest& request) override {
    SpawnRequest copy = request;
    if (copy.program == "xdg-open") copy.program = "true";
    return posix_spawner().spawn(copy);
  }
};

// Nothing a user repeats may grow: many commands and start/stop cycles leave
// the threads, mappings and children where they were.
TEST_F(EngineFixture, ManyCommandsAndCyclesLeaveThreadsAndMappingsWhereTheyWere) {
  make_interpreter("echo engine up\nexec sleep 30");
  TrueOpener opener;
  SettingsStore settings{dir / "settings.json", log};
  RecordingExit exit;
  EngineManager& engines = manager();
  CommandDispatcher commands{
      CommandContext{state, log, settings, engines, ui, panel, opener, exit}};
  int answered = 0;
  const auto command = [&](std::string_view name, const Json& args) {
    commands.invoke(name, args, [&](Answer) { ++answered; });
  };
  const auto cycle = [&] {
    command("start_gesture_control", Json{{"config", Json::object()}});
    const int waiting_for = answered + 1;
    eventually([&] { return answered >= waiting_for; }, &ui);
    command("stop_gesture_control", Json::object());
  };
  const auto commands_burst = [&](int count) {
    for (int i = 0; i < count; ++i) {
      command(i % 50 == 0 ? "open_url" : "is_gesture_control_running",
              Json{{"url", std::string(kGuideUrl)}});
      if (i % 100 == 0) ui.run_pending();
    }
  };
  const auto settle = [&] {
    eventually([&] { return zombie_children() == 0 && !manager().is_running(); }, &ui);
    std::this_thread::sleep_for(500ms);
    ui.run_pending();
  };

  // Each engine's guard gets a descriptor of its own on the log.
  const UniqueFd release(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  held_keys.program = {release.get(), {"--release"}};
  cycle();
  commands_burst(100);
  settle();
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t mappings = mapping_count();
  const std::size_t descriptors = count_entries("/proc/self/fd");

  for (int i = 0; i < 8; ++i) cycle();
  for (int i = 0; i < 300; ++i) {  // unawaited pairs: cancelled starts
    command("start_gesture_control", Json{{"config", Json::object()}});
    command("stop_gesture_control", Json::object());
  }
  commands_burst(5000);
  settle();

  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_LE(mapping_count(), mappings + 8);
  EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(descriptors_on(dir / "corvanti_debug.log"), 0u);
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_FALSE(manager().is_running());
}

// Records the log descriptor each guard is handed and the signals each
// engine starts with blocked, then spawns for real.
class GuardLogProbe final : public Spawner {
 public:
  std::vector<struct stat> handed;
  std::vector<std::vector<int>> blocked;
  SpawnedProcess spawn(const SpawnRequest& request) override {
    blocked.push_back(request.blocked_signals);
    struct stat info {};
    if (request.guard_log_fd >= 0 && ::fstat(request.guard_log_fd, &info) == 0) {
      handed.push_back(info);
    }
    return posix_spawner().spawn(request);
  }
};

// The guard of every engine gets a descriptor on the user's own log, opened
// by the log's rules (private), for a release step that cannot run; the
// shell closes its copy once the engine is spawned.
TEST_F(EngineFixture, EachGuardGetsTheLogAndTheShellKeepsNoCopy) {
  make_interpreter("exec sleep 30");
  const UniqueFd release(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  held_keys.program = {release.get(), {"--release"}};
  GuardLogProbe probe;
  engine = std::make_unique<EngineManager>(state, log, ui, panel, system_clock(), probe, options,
                                           &held_keys);
  const auto log_path = dir / "corvanti_debug.log";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const Answer answer = start_engine(Json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(probe.handed.size(), static_cast<std::size_t>(run));
    struct stat info {};
    ASSERT_EQ(::stat(log_path.c_str(), &info), 0);
    EXPECT_EQ(probe.handed.back().st_ino, info.st_ino);
    EXPECT_EQ(probe.handed.back().st_mode & 07777, 0600u);
    EXPECT_EQ(descriptors_on(log_path), 0u);
    manager().stop_engine_process();
    eventually([&] { return !manager().is_running(); }, &ui);
  }
}

// A stop signal while the engine's interpreter is still starting waits for
// its entry script, which takes them over and lets them in.
TEST_F(EngineFixture, TheEngineStartsWithItsStopSignalsWaitingForItsScript) {
  make_interpreter("exec sleep 30");
  GuardLogProbe probe;
  options = EngineOptions{resources, std::nullopt, 300ms};
  engine = std::make_unique<EngineManager>(state, log, ui, panel, system_clock(), probe, options);
  const Answer answer = start_engine(Json::object());
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(probe.blocked.size(), 1u);
  EXPECT_EQ(probe.blocked[0], engine_stop_signals());
  manager().stop_engine_process();
  eventually([&] { return !manager().is_running(); }, &ui);
}

// The shell for the next test: set up by it, run in a process of its own.
TEST(EngineShellStandIn, DISABLED_StartsAnEngineAndWaits) {
  const char* folder = std::getenv("SHELL_STAND_IN_DIR");
  ASSERT_NE(folder, nullptr);
  const std::filesystem::path dir(folder);
  Log log{dir / "shell.log", -1, -1};
  AppState state;
  FakeUi ui;
  FakePanel panel;
  EngineManager manager(state, log, ui, panel, system_clock(), posix_spawner(),
                        EngineOptions{dir / "Resources", std::nullopt, 300ms});
  std::optional<Answer> answer;
  manager.start(Json::object(), [&](Answer a) { answer = std::move(a); });
  ASSERT_TRUE(eventually([&] { return answer.has_value(); }, &ui));
  ASSERT_TRUE(answer->ok) << answer->value;
  testing::write_file(dir / "shell-started", "");
  for (;;) {
    ui.run_pending();
    std::this_thread::sleep_for(20ms);
  }
}

bool gone_or_zombie(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// However the shell ends, even by SIGKILL, its engine and the engine's own
// children end with it.
TEST_F(EngineFixture, KilledShellTakesItsEngineAndTheEngineChildrenAlong) {
  make_interpreter("sleep 60 &\necho $! > \"$R/child\"\nwait");
  ::setenv("SHELL_STAND_IN_DIR", dir.path().c_str(), 1);
  SpawnRequest request;
  request.program = "/proc/self/exe";
  request.args = {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=EngineShellStandIn.DISABLED_StartsAnEngineAndWaits"};
  SpawnedProcess shell = posix_spawner().spawn(request);
  ::unsetenv("SHELL_STAND_IN_DIR");
  const bool started = eventually([&] { return std::filesystem::exists(dir / "shell-started"); });
  ASSERT_TRUE(started && std::filesystem::exists(record / "child"));
  ASSERT_EQ(recorded_pids().size(), 1u);
  const pid_t engine_pid = recorded_pids()[0];
  const pid_t child_pid = std::stoi(testing::read_file(record / "child"));
  ASSERT_FALSE(gone_or_zombie(engine_pid));
  ASSERT_FALSE(gone_or_zombie(child_pid));

  ::kill(shell.pid, SIGKILL);
  wait_for_exit(shell.pid);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(engine_pid); }, nullptr, 2s));
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(child_pid); }, nullptr, 2s));
}

TEST(Architecture, IsWhatUnameSays) {
  const std::string arch = detect_architecture();
  EXPECT_FALSE(arch.empty());
  EXPECT_EQ(arch.find_first_of(" \n"), std::string::npos);
}

}  // namespace
}  // namespace corvanti
