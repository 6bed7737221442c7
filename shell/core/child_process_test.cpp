#include "shell/core/child_process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Orphans come to this process while a test runs, so it can wait for the
// guard of a shell that died.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  ~Subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

struct Guarded {
  pid_t child = -1;
  pid_t guard = -1;
};

// A child that touches `ready` once it is set up, then sleeps; `hangs`:
// it ignores SIGTERM, as a hung engine does.
void sleeper(SpawnRequest& request, const std::filesystem::path& ready, bool hangs) {
  request.program = "/bin/sh";
  request.args = {"-c", std::string(hangs ? "trap '' TERM; " : "") + ": > \"$0\"; exec sleep 30",
                  ready.string()};
}

// Spawns `request` from a stand-in shell that dies once the child has touched
// `ready`, leaving the child to its guard as a killed shell does.
Guarded spawn_from_a_dying_shell(const SpawnRequest& request, const std::filesystem::path& ready) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::close(report[0]);
    Guarded got;
    try {
      SpawnedProcess spawned = posix_spawner().spawn(request);
      got = {spawned.pid, spawned.tie.guard()};
      // Its parent-death signal must not come before it is set up.
      while (!std::filesystem::exists(ready)) ::usleep(10000);
      (void)!::write(report[1], &got, sizeof got);
      ::_exit(0);  // no destructors: the tie is left as a dead shell leaves it
    } catch (...) {
    }
    (void)!::write(report[1], &got, sizeof got);
    ::_exit(1);
  }
  ::close(report[1]);
  Guarded got;
  if (::read(report[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = {};
  ::close(report[0]);
  wait_for_exit(shell);
  return got;
}

// An executable script.
std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Groups that outlive the shell's death: the guard ends them and, when it
// had to kill them, runs the after-kill program from its descriptor, and
// notes in the log a step that could not run or failed.
TEST(ShellGuard, RunsTheAfterKillStepFromTheFileItHeldAndLogsWhatFailed) {
  struct Case {
    const char* name;
    const char* folder;        // where the step's program lies
    const char* step;          // the step's script body; nullptr: a file that is no program
    bool hangs;                // the child ignores the guard's SIGTERM
    bool replace_after_start;  // a new file is renamed over the program
    bool step_runs;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {"a hung child: the step runs with its words", "app", "exit 0", true, false, true, nullptr},
      {"a program folder with = in its name", "a=b", "exit 0", true, false, true, nullptr},
      {"a folder that reads as an option", "-x=y", "exit 0", true, false, true, nullptr},
      {"the program replaced after the start: the one held runs", "app", "exit 0", true, true, true,
       nullptr},
      {"a step that fails is logged", "app", "exit 3", true, false, true,
       "[ERROR] Engine guard: the release step failed (status 3); keys the engine held may "
       "stay down"},
      {"a step that cannot run is logged", "app", nullptr, true, false, false,
       "[ERROR] Engine guard: the release step could not be run (status 126)"},
      {"a child that ends on the SIGTERM: no step", "app", "exit 0", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Subreaper subreaper;
    const auto folder = dir / c.folder;
    std::filesystem::create_directories(folder);
    const auto marker = dir / "step-ran";
    const auto program = folder / "program";
    if (c.step) {
      script(program, "echo \"$@\" > '" + marker.string() + "'\n" + c.step + "\n");
    } else {
      write_file(program, "not a program\n");
    }
    UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    if (c.replace_after_start) {
      // What a rebuild does: a new file renamed over the old one.
      const auto next = folder / "program.new";
      script(next, "echo replaced > '" + (dir / "replaced-ran").string() + "'\n");
      std::filesystem::rename(next, program);
    }

    SpawnRequest request;
    sleeper(request, dir / "ready", c.hangs);
    request.tie_to_shell = true;
    request.guard_grace = std::chrono::milliseconds(200);
    request.guard_after_kill_fd = held.get();
    request.guard_after_kill_args = {"--the-word", "a b"};
    request.guard_log = dir / "debug.log";
    const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
    ASSERT_GT(guarded.guard, 0);

    // The guard ends after its step: everything it does is done by then.
    wait_for_exit(guarded.guard);
    const int child = wait_for_exit(guarded.child);
    EXPECT_TRUE(WIFSIGNALED(child) && WTERMSIG(child) == (c.hangs ? SIGKILL : SIGTERM)) << child;
    EXPECT_EQ(std::filesystem::exists(marker), c.step_runs);
    if (c.step_runs) {
      EXPECT_EQ(read_file(marker), "--the-word a b\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "replaced-ran"));
    const std::string log = read_file(dir / "debug.log");
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr(c.logged));
      // One line, as the shell's log writes them.
      static const std::regex kLine(
          R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}\] \[ERROR\] [^\n]*\n)");
      EXPECT_TRUE(std::regex_match(log, kLine)) << log;
    } else {
      EXPECT_THAT(log, IsEmpty());
    }
  }
}

// The guard writes its line only where the log itself would: never through
// a link planted under the log's name, never into a FIFO.
TEST(ShellGuard, NotesNothingThroughALinkOrIntoAFifo) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    TempDir dir;
    Subreaper subreaper;
    const auto program = script(dir / "program", "exit 1\n");
    UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    const auto target = dir / "someone-elses-file";
    write_file(target, "theirs\n");
    const auto log = dir / "debug.log";
    if (fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, log);
    }

    SpawnRequest request;
    sleeper(request, dir / "ready", true);
    request.tie_to_shell = true;
    request.guard_grace = std::chrono::milliseconds(200);
    request.guard_after_kill_fd = held.get();
    request.guard_log = log;
    const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
    ASSERT_GT(guarded.guard, 0);
    wait_for_exit(guarded.guard);  // a guard stuck on the FIFO would hang here
    EXPECT_EQ(read_file(target), "theirs\n");
  }
}

// Without an after-kill program the guard only ends the group.
TEST(ShellGuard, WithoutAStepOnlyKills) {
  TempDir dir;
  Subreaper subreaper;
  SpawnRequest request;
  sleeper(request, dir / "ready", true);
  request.tie_to_shell = true;
  request.guard_grace = std::chrono::milliseconds(200);
  request.guard_log = dir / "debug.log";
  const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
  ASSERT_GT(guarded.guard, 0);
  const int status = wait_for_exit(guarded.guard);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int child = wait_for_exit(guarded.child);
  EXPECT_TRUE(WIFSIGNALED(child) && WTERMSIG(child) == SIGKILL) << child;
  EXPECT_FALSE(std::filesystem::exists(dir / "debug.log"));
}

}  // namespace
}  // namespace corvanti
