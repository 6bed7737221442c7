// Child processes without a shell: argument lists, pipes that only the child
// gets, and descriptors that never leak into other children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/fd_io.hpp"

namespace corvanti {

struct SpawnRequest {
  // A path, or with `search_path` a bare name looked up on PATH.
  std::string program;
  bool search_path = false;
  // argv[1] onwards; argv[0] is `program`.
  std::vector<std::string> args;
  // The child's working folder; nullopt keeps the shell's.
  std::optional<std::filesystem::path> cwd;
  // Set in the child's copy of the shell's environment, replacing inherited
  // values.
  std::vector<std::pair<std::string, std::string>> env;
  // New pipes for standard output and error; otherwise they are inherited.
  // Standard input is always inherited.
  bool capture_output = false;
  // The child leads a process group of its own that never outlives the shell:
  // the child gets SIGTERM when the shell dies, and a guard process then
  // sends SIGTERM to the whole group and SIGKILL after `guard_grace`.
  bool tie_to_shell = false;
  std::chrono::milliseconds guard_grace{1500};
  // What the guard runs when it had to kill the group (the kill let nothing
  // in it clean up): the program open on `guard_after_kill_fd`, with
  // `guard_after_kill_args`. The guard runs it through its own copy of the
  // descriptor, so a program file replaced or deleted since still runs, and
  // no path is read. The caller keeps the descriptor open; -1: nothing.
  // A step that ran and failed with status N is run once more with its words
  // followed by kAfterKillFailedWord and N, to log that itself.
  int guard_after_kill_fd = -1;
  std::vector<std::string> guard_after_kill_args;
  // A descriptor open for appending on the log, where the guard writes its
  // line when the step could not be run at all, or could not log its
  // failure. The guard gets its own copy: the caller may close it once
  // spawn returns. -1: such a line is lost.
  int guard_log_fd = -1;
  // Signals the child starts with blocked, for a program that takes them
  // over as it starts and lets them in once it can handle them (the engine):
  // one that comes earlier waits instead of ending it half-started.
  std::vector<int> blocked_signals;
};

// The signals the engine takes over as it starts: every one whose default
// ends a process from outside, the real-time ones included.
std::vector<int> engine_stop_signals();

// The word after the after-kill step's own words when the guard asks the
// step's program to log that the step failed, with the status after it.
inline constexpr std::string_view kAfterKillFailedWord = "--step-failed";

// The guard of a child tied to the shell. It waits for the shell's end on a
// pipe only the shell can write to. Dropping the tie ends the guard: the
// shell, still alive, then looks after the group itself.
class ShellTie {
 public:
  ShellTie() = default;
  ShellTie(pid_t guard, UniqueFd lifeline) : guard_(guard), lifeline_(std::move(lifeline)) {}
  ShellTie(ShellTie&& other) noexcept
      : guard_(std::exchange(other.guard_, -1)), lifeline_(std::move(other.lifeline_)) {}
  ShellTie& operator=(ShellTie&& other) noexcept;
  ShellTie(const ShellTie&) = delete;
  ShellTie& operator=(const ShellTie&) = delete;
  ~ShellTie() { reset(); }

  // Kills and reaps the guard; its lifeline closes after it has gone, so it
  // never takes the close for the shell's death.
  void reset();
  pid_t guard() const { return guard_; }

 private:
  pid_t guard_ = -1;
  UniqueFd lifeline_;
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd out;  // read ends, when captured
  UniqueFd err;
  ShellTie tie;  // with tie_to_shell
};

// Starts programs. The child gets the default signal dispositions and a signal
// mask of the request's blocked signals only, and no descriptor of the shell but its standard
// streams.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // Throws std::system_error when the program cannot be started.
  virtual SpawnedProcess spawn(const SpawnRequest& request) = 0;
};

// posix_spawn; fork and exec for a child tied to the shell. Call it from a
// thread that lives as long as the program (the main thread): the kernel's
// parent-death signal follows the thread that forked.
Spawner& posix_spawner();

// Runs `program` with `args` from PATH, waits for it and gives its standard
// output; nullopt when it cannot be started.
std::optional<std::string> run_and_capture(const std::string& program,
                                           const std::vector<std::string>& args);

// Waits until the child `pid` has ended and reaps it, through interruptions.
// Its wait status; 0 when it is not a child that can be waited for.
int wait_for_exit(pid_t pid);

// Process-wide hygiene for the shell: SIGPIPE ignored, so a write to a closed
// pipe or socket is an error and not the shell's death. Children get the
// default back through the spawner.
void ignore_sigpipe();

}  // namespace corvanti
