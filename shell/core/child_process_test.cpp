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
#include <functional>
#include <regex>
#include <string>

#include "shell/core/log.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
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

// Opens `path` for the guard's line as a caller of the spawner would.
UniqueFd open_log(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

// Groups that outlive the shell's death: the guard ends them and, when it
// had to kill them, runs the after-kill program from its descriptor. A step
// that fails is run again to log that itself; the guard writes its own line
// to the log's descriptor only when the step could not run or could not log.
TEST(ShellGuard, RunsTheAfterKillStepFromTheFileItHeldAndLogsWhatFailed) {
  struct Case {
    const char* name;
    const char* folder;        // where the step's program lies
    const char* step;          // the step's script body; nullptr: a file that is no program
    bool hangs;                // the child ignores the guard's SIGTERM
    bool replace_after_start;  // a new file is renamed over the program
    const char* runs;          // the words of each run of the step, one line each
    const char* logged;        // the guard's line; nullptr: none
    bool log_fd = true;        // the guard gets a descriptor on the log
  };
  // The step's program logs a failure itself when asked to.
  constexpr const char* kLogsItsFailure = "[ \"$3\" = --step-failed ] && exit 0\n";
  const Case cases[] = {
      {"a hung child: the step runs with its words", "app", "exit 0", true, false,
       "--the-word a b\n", nullptr},
      {"a program folder with = in its name", "a=b", "exit 0", true, false, "--the-word a b\n",
       nullptr},
      {"a folder that reads as an option", "-x=y", "exit 0", true, false, "--the-word a b\n",
       nullptr},
      {"the program replaced after the start: the one held runs", "app", "exit 0", true, true,
       "--the-word a b\n", nullptr},
      {"a step that fails is run again to log that itself", "app", "exit 3", true, false,
       "--the-word a b\n--the-word a b --step-failed 3\n", nullptr},
      {"a step killed by a signal likewise", "app", "kill -SEGV $$", true, false,
       "--the-word a b\n--the-word a b --step-failed 139\n", nullptr},
      {"a step that cannot log its failure: the guard's line", "app", "exit 3", true, false,
       "--the-word a b\n--the-word a b --step-failed 3\n",
       "[ERROR] Engine guard: the release step failed (status 3); keys the engine held may "
       "stay down"},
      {"a step that cannot run: the guard's line", "app", nullptr, true, false, "",
       "[ERROR] Engine guard: the release step could not be run (status 126); keys the engine "
       "held may stay down"},
      {"a step that cannot run, without a log: nothing written", "app", nullptr, true, false, "",
       nullptr, false},
      {"a child that ends on the SIGTERM: no step", "app", "exit 0", false, false, "", nullptr},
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
      const bool logs_itself = c.logged == nullptr;
      script(program, "echo \"$@\" >> '" + marker.string() + "'\n" +
                          (logs_itself ? kLogsItsFailure : "") + c.step + "\n");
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
    const auto log_path = dir / "debug.log";
    UniqueFd log = c.log_fd ? open_log(log_path) : UniqueFd();

    SpawnRequest request;
    sleeper(request, dir / "ready", c.hangs);
    request.tie_to_shell = true;
    request.guard_grace = std::chrono::milliseconds(200);
    request.guard_after_kill_fd = held.get();
    request.guard_after_kill_args = {"--the-word", "a b"};
    request.guard_log_fd = log.get();
    const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
    ASSERT_GT(guarded.guard, 0);

    // The guard ends after its step: everything it does is done by then.
    wait_for_exit(guarded.guard);
    const int child = wait_for_exit(guarded.child);
    EXPECT_TRUE(WIFSIGNALED(child) && WTERMSIG(child) == (c.hangs ? SIGKILL : SIGTERM)) << child;
    EXPECT_EQ(read_file(marker), c.runs);
    EXPECT_FALSE(std::filesystem::exists(dir / "replaced-ran"));
    const std::string logged = read_file(log_path);
    if (c.logged) {
      EXPECT_THAT(logged, HasSubstr(c.logged));
      // One line, as the shell's log writes them.
      static const std::regex kLine(
          R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}\] \[ERROR\] [^\n]*\n)");
      EXPECT_TRUE(std::regex_match(logged, kLine)) << logged;
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

// The guard's line goes where the log's own lines go, on the descriptor the
// log opened by its rules: never through a link planted under the log's
// name, never into a FIFO or another user's file, and into this user's own
// log, made private.
TEST(ShellGuard, WritesItsLineOnlyWhereTheLogWould) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& theirs)>
        plant;
    bool needs_root;
    bool written;
  };
  const Case cases[] = {
      {"this user's log, readable by all until now",
       [](const auto& log, const auto&) {
         write_file(log, "earlier\n");
         ::chmod(log.c_str(), 0644);
       },
       false, true},
      {"a link to another file",
       [](const auto& log, const auto& theirs) { std::filesystem::create_symlink(theirs, log); },
       false, false},
      {"a FIFO", [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); },
       false, false},
      {"another user's file",
       [](const auto& log, const auto&) {
         write_file(log, "theirs\n");
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    Subreaper subreaper;
    const auto program = dir / "program";
    write_file(program, "not a program\n");
    UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    const auto theirs = dir / "someone-elses-file";
    write_file(theirs, "theirs\n");
    const auto log_path = dir / "debug.log";
    c.plant(log_path, theirs);
    const std::string before = std::filesystem::is_fifo(log_path) ? "" : read_file(log_path);
    CapturedFd out(dir / "out");
    CapturedFd err(dir / "err");
    const Log log(log_path, out.fd(), err.fd());

    SpawnRequest request;
    sleeper(request, dir / "ready", true);
    request.tie_to_shell = true;
    request.guard_grace = std::chrono::milliseconds(200);
    request.guard_after_kill_fd = held.get();
    {
      const UniqueFd guard_log = log.open_for_append();
      EXPECT_EQ(static_cast<bool>(guard_log), c.written);
      request.guard_log_fd = guard_log.get();
      const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
      ASSERT_GT(guarded.guard, 0);
      wait_for_exit(guarded.guard);  // a guard stuck on the FIFO would hang here
      wait_for_exit(guarded.child);
    }
    EXPECT_EQ(read_file(theirs), "theirs\n");
    if (c.written) {
      EXPECT_THAT(read_file(log_path),
                  ::testing::MatchesRegex("earlier\n\\[[^]]+\\] \\[ERROR\\] Engine guard: the "
                                          "release step could not be run \\(status 126\\); keys "
                                          "the engine held may stay down\n"));
      struct stat info {};
      ASSERT_EQ(::stat(log_path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    } else if (!std::filesystem::is_fifo(log_path)) {
      EXPECT_EQ(read_file(log_path), before);
    }
  }
}

// Without an after-kill program the guard only ends the group.
// The engine takes the stop signals over as it starts: until it has, they
// wait. Every other program starts with none blocked.
TEST(Spawn, StartsWithTheRequestsSignalsBlockedOnly) {
  const auto blocked_mask = [](bool tied, std::vector<int> blocked) {
    SpawnRequest request;
    request.program = "/bin/cat";
    request.args = {"/proc/self/status"};
    request.capture_output = true;
    request.tie_to_shell = tied;
    request.blocked_signals = std::move(blocked);
    SpawnedProcess spawned = posix_spawner().spawn(request);
    std::string status;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(spawned.out.get(), buffer, sizeof buffer)) > 0) {
      status.append(buffer, static_cast<std::size_t>(n));
    }
    wait_for_exit(spawned.pid);
    std::smatch found;
    static const std::regex kBlocked(R"(SigBlk:\s*([0-9a-f]+))");
    EXPECT_TRUE(std::regex_search(status, found, kBlocked)) << status;
    return found.empty() ? 0ULL : std::stoull(found[1].str(), nullptr, 16);
  };
  const auto bit = [](int signum) { return 1ULL << (signum - 1); };
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied to the shell" : "plain");
    EXPECT_EQ(blocked_mask(tied, {}), 0ULL);
    unsigned long long expected = 0;
    for (const int signum : engine_stop_signals()) expected |= bit(signum);
    EXPECT_EQ(blocked_mask(tied, engine_stop_signals()), expected);
    for (const int signum : {SIGINT, SIGTERM, SIGHUP, SIGRTMIN, SIGRTMAX}) {
      EXPECT_NE(expected & bit(signum), 0ULL) << signum;
    }
    for (const int signum : {SIGCHLD, SIGKILL, SIGSEGV, SIGPIPE}) {
      EXPECT_EQ(expected & bit(signum), 0ULL) << signum;
    }
  }
}

TEST(ShellGuard, WithoutAStepOnlyKills) {
  TempDir dir;
  Subreaper subreaper;
  const auto log_path = dir / "debug.log";
  const UniqueFd log = open_log(log_path);
  SpawnRequest request;
  sleeper(request, dir / "ready", true);
  request.tie_to_shell = true;
  request.guard_grace = std::chrono::milliseconds(200);
  request.guard_log_fd = log.get();
  const Guarded guarded = spawn_from_a_dying_shell(request, dir / "ready");
  ASSERT_GT(guarded.guard, 0);
  const int status = wait_for_exit(guarded.guard);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int child = wait_for_exit(guarded.child);
  EXPECT_TRUE(WIFSIGNALED(child) && WTERMSIG(child) == SIGKILL) << child;
  EXPECT_THAT(read_file(log_path), IsEmpty());
}

}  // namespace
}  // namespace corvanti
