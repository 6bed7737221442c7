#include "shell/core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes.attributes, &empty);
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
