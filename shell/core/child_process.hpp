// Child processes without a shell: argument lists, pipes that only the child
// gets, and descriptors that never leak into other children.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanti {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd out;  // read ends, when captured
  UniqueFd err;
};

// Starts programs. The child gets the default signal dispositions and an empty
// signal mask, and no descriptor of the shell but its standard streams.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // Throws std::system_error when the program cannot be started.
  virtual SpawnedProcess spawn(const SpawnRequest& request) = 0;
};

// posix_spawn.
Spawner& posix_spawner();

// Runs `program` with `args` from PATH, waits for it and gives its standard
// output; nullopt when it cannot be started.
std::optional<std::string> run_and_capture(const std::string& program,
                                           const std::vector<std::string>& args);

// Process-wide hygiene for the shell: SIGPIPE ignored, so a write to a closed
// pipe or socket is an error and not the shell's death. Children get the
// default back through the spawner.
void ignore_sigpipe();

}  // namespace corvanti
