// Child processes without a shell: argument lists, pipes that only the child
// gets, and descriptors that never leak into other children.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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

// Waits until the child `pid` has ended and reaps it, through interruptions.
// Its wait status; 0 when it is not a child that can be waited for.
int wait_for_exit(pid_t pid);

// Process-wide hygiene for the shell: SIGPIPE ignored, so a write to a closed
// pipe or socket is an error and not the shell's death. Children get the
// default back through the spawner.
void ignore_sigpipe();

}  // namespace corvanti
