#include "shell/core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "shell/core/fd_io.hpp"

extern char** environ;

namespace corvanti {
namespace {

[[noreturn]] void throw_errno(int error) {
  throw std::system_error(error, std::system_category());
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The shell's environment with `overrides` replacing inherited values.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
  return entries;
}

// Everything below runs in a forked child of a program with threads: only
// async-signal-safe calls until exec or _exit.

[[noreturn]] void report_and_exit(int report_fd, int error) {
  const ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

sigset_t signal_set(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signum : signals) sigaddset(&set, signum);
  return set;
}

// `blocked`: made before the fork (a set built in the child could allocate).
void reset_signals_for_exec(const sigset_t* blocked = nullptr) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, blocked ? blocked : &empty, nullptr);
}

// The guard's whole program: wait for the lifeline's end (the shell never
// writes, so the read ends when the shell's copy closes), then end the group
// as a stop does, and when a kill was needed run what follows it: the program
// open on descriptor 4, never looked up by a name. It runs in /bin/sh, so it
// does not keep a copy of the shell's memory alive. A group whose members
// have all ended counts as gone although nobody has reaped them yet: orphans
// wait for the init process, which may take its time, and `kill -0` still
// reaches a zombie. A step that fails is run again to log that through the
// log's own code; only a step that cannot run at all (or cannot log) leaves
// its line on descriptor 5, which the shell opened on the log as the log
// opens it. The script never opens the log by its name: another user may
// plant anything there.
constexpr const char* kGuardScript =
    "trap '' TERM INT HUP QUIT USR1 USR2\n"
    "live() {\n"
    "  for f in /proc/[0-9]*/stat; do\n"
    "    read -r s <\"$f\" 2>/dev/null || continue\n"
    "    s=${s##*) }\n"
    "    set -- $s\n"
    "    [ \"$3\" = \"$group\" ] && [ \"$1\" != Z ] && [ \"$1\" != X ] && return 0\n"
    "  done\n"
    "  return 1\n"
    "}\n"
    "group=$1\n"
    "failed=$3\n"
    "read _ <&3\n"
    "kill -TERM -$group\n"
    "sleep $2\n"
    "live || exit 0\n"
    "kill -KILL -$group\n"
    "[ \"$4\" = step ] || exit 0\n"
    "shift 4\n"
    "status=0\n"
    "/proc/self/fd/4 \"$@\" 3<&- 5>&- || status=$?\n"
    "case $status in\n"
    "  0) exit 0 ;;\n"
    "  126|127) how='could not be run' ;;\n"
    "  *) /proc/self/fd/4 \"$@\" \"$failed\" $status 3<&- 5>&- && exit 0\n"
    "     how=failed ;;\n"
    "esac\n"
    "printf '[%s] [ERROR] Engine guard: the release step %s (status %s); "
    "keys the engine held may stay down\\n' \"$(date '+%Y-%m-%d %H:%M:%S.%3N')\" \"$how\" "
    "$status >&5\n";

// In the guard after fork: the lifeline on descriptor 3, the after-kill
// program (when there is one) on descriptor 4, the log (when there is one)
// on 5, nothing else of the shell's, out of the shell's process group (a
// terminal's signals are not for it), then the script.
[[noreturn]] void run_guard(int lifeline, int program, int log, char* const* argv,
                            char* const* envp) {
  ::setpgid(0, 0);
  // Out of the way of the standard descriptors and of 3 to 5 first, so no
  // dup2 below overwrites another's source.
  lifeline = ::fcntl(lifeline, F_DUPFD_CLOEXEC, 6);
  if (program >= 0) program = ::fcntl(program, F_DUPFD_CLOEXEC, 6);
  if (log >= 0) log = ::fcntl(log, F_DUPFD_CLOEXEC, 6);
  if (lifeline < 0) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  // dup2 copies do not close on exec.
  ::dup2(lifeline, 3);
  if (program >= 0) ::dup2(program, 4);
  if (log >= 0) ::dup2(log, 5);
  if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0) {
    for (int fd = 6; fd < 4096; ++fd) ::close(fd);
  }
  if (program < 0) ::close(4);
  if (log < 0) ::close(5);
  reset_signals_for_exec();
  ::execve("/bin/sh", argv, envp);
  ::_exit(127);
}

// fork and exec for a child in its own process group that ends with the
// shell; the exec's error comes back through a close-on-exec pipe.
SpawnedProcess spawn_tied(const SpawnRequest& request, char* const* argv, char* const* envp,
                          int out_write, int err_write, SpawnedProcess result) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t shell = ::getpid();
  const char* const cwd = request.cwd ? request.cwd->c_str() : nullptr;
  const char* const program = request.program.c_str();
  const sigset_t blocked = signal_set(request.blocked_signals);

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    // SIGTERM, not SIGKILL: the engine lets go of its keys on SIGTERM.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // The shell may have died before the line above.
    if (::getppid() != shell) ::_exit(127);
    if (out_write >= 0 && ::dup2(out_write, STDOUT_FILENO) < 0) {
      report_and_exit(report_write.get(), errno);
    }
    if (err_write >= 0 && ::dup2(err_write, STDERR_FILENO) < 0) {
      report_and_exit(report_write.get(), errno);
    }
    if (cwd && ::chdir(cwd) != 0) report_and_exit(report_write.get(), errno);
    reset_signals_for_exec(&blocked);
    if (request.search_path) {
      ::execvpe(program, argv, envp);
    } else {
      ::execve(program, argv, envp);
    }
    report_and_exit(report_write.get(), errno);
  }
  // Set on both sides, so neither order of the two calls matters.
  ::setpgid(pid, pid);
  report_write.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    wait_for_exit(pid);
    throw_errno(error);
  }
  result.pid = pid;

  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    const int failure = errno;
    ::kill(-pid, SIGKILL);
    wait_for_exit(pid);
    throw_errno(failure);
  }
  UniqueFd lifeline_read(lifeline[0]);
  UniqueFd lifeline_write(lifeline[1]);
  std::string group = std::to_string(pid);
  std::string grace = std::to_string(request.guard_grace.count() / 1000) + "." +
                      std::to_string(request.guard_grace.count() % 1000 + 1000).substr(1);
  std::string shell_name = "/bin/sh";
  std::string option = "-c";
  std::string script = kGuardScript;
  std::string name = "engine-guard";
  std::string failed(kAfterKillFailedWord);
  std::string step = request.guard_after_kill_fd >= 0 ? "step" : "none";
  std::vector<std::string> after_kill = request.guard_after_kill_args;
  std::vector<char*> guard_argv = {shell_name.data(), option.data(), script.data(), name.data(),
                                   group.data(),      grace.data(),  failed.data(), step.data()};
  for (auto& word : after_kill) guard_argv.push_back(word.data());
  guard_argv.push_back(nullptr);
  const pid_t guard = ::fork();
  if (guard < 0) {
    const int failure = errno;
    ::kill(-pid, SIGKILL);
    wait_for_exit(pid);
    throw_errno(failure);
  }
  // A shell that died since has closed its copy of the lifeline already.
  if (guard == 0) {
    run_guard(lifeline_read.get(), request.guard_after_kill_fd, request.guard_log_fd,
              guard_argv.data(), envp);
  }
  result.tie = ShellTie(guard, std::move(lifeline_write));
  return result;
}

class PosixSpawner final : public Spawner {
 public:
  SpawnedProcess spawn(const SpawnRequest& request) override {
    SpawnedProcess result;
    UniqueFd out_write;
    UniqueFd err_write;
    FileActions files;
    if (request.capture_output) {
      int out_pipe[2];
      int err_pipe[2];
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno);
      result.out.reset(out_pipe[0]);
      out_write.reset(out_pipe[1]);
      if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno);
      result.err.reset(err_pipe[0]);
      err_write.reset(err_pipe[1]);
      // dup2 clears close-on-exec on the child's copies only.
      posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&files.actions, err_write.get(), STDERR_FILENO);
    }
    if (request.cwd) {
      if (const int error =
              posix_spawn_file_actions_addchdir_np(&files.actions, request.cwd->c_str());
          error != 0) {
        throw_errno(error);
      }
    }

    // The shell ignores SIGPIPE; the child must not inherit that.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    const sigset_t blocked = signal_set(request.blocked_signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &blocked);
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> words;
    words.reserve(request.args.size() + 1);
    words.push_back(request.program);
    words.insert(words.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment = child_environment(request.env);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    if (request.tie_to_shell) {
      return spawn_tied(request, argv.data(), envp.data(), out_write.get(), err_write.get(),
                        std::move(result));
    }

    pid_t pid = -1;
    const int error = request.search_path
                          ? posix_spawnp(&pid, request.program.c_str(), &files.actions,
                                         &attributes.attributes, argv.data(), envp.data())
                          : posix_spawn(&pid, request.program.c_str(), &files.actions,
                                        &attributes.attributes, argv.data(), envp.data());
    if (error != 0) throw_errno(error);
    result.pid = pid;
    return result;
  }
};

}  // namespace

std::vector<int> engine_stop_signals() {
  std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                              SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSTKFLT};
  for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) signals.push_back(signum);
  return signals;
}

Spawner& posix_spawner() {
  static PosixSpawner spawner;
  return spawner;
}

std::optional<std::string> run_and_capture(const std::string& program,
                                           const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = program;
  request.search_path = true;
  request.args = args;
  request.capture_output = true;
  SpawnedProcess child;
  try {
    child = posix_spawner().spawn(request);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // uname answers at once; the limit only keeps a stuck one from hanging us.
  std::string output =
      fd_io::read_both(child.out.get(), child.err.get(), std::chrono::seconds(5)).first;
  wait_for_exit(child.pid);
  return output;
}

ShellTie& ShellTie::operator=(ShellTie&& other) noexcept {
  if (this != &other) {
    reset();
    guard_ = std::exchange(other.guard_, -1);
    lifeline_ = std::move(other.lifeline_);
  }
  return *this;
}

void ShellTie::reset() {
  if (guard_ > 0) {
    ::kill(guard_, SIGKILL);
    wait_for_exit(guard_);
    guard_ = -1;
  }
  lifeline_.reset();
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace corvanti
