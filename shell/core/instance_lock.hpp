// One shell per user: the first copy holds a lock in the user's runtime
// folder, which no other user's program can take or fake.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "shell/core/fd_io.hpp"

namespace corvanti {

// Where the lock lives: $XDG_RUNTIME_DIR when it is the user's own private
// folder, else a private folder "corvanti" in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache), made on demand.
std::filesystem::path instance_lock_folder();

// The lock that makes a copy the first. Held as long as the object lives (the
// system drops it when the process ends in any way). Not inherited by the
// programs the shell starts.
class InstanceLock {
 public:
  enum class State { kFirst, kHeldByAnother, kUnavailable };

  explicit InstanceLock(const std::filesystem::path& folder);
  State state() const { return state_; }
  // Why the lock could not be had (kUnavailable).
  const std::string& error() const { return error_; }

  // Keeps a held lock's file where cleaners leave it: the runtime folder's
  // rules spare files that have the sticky bit (set when the lock is taken)
  // or were touched within 6 hours, and a cache folder's cleaner goes by age.
  // Call it now and then while running: it touches the file, and makes it
  // again and takes it when it is gone or was replaced. True when it had to
  // be made again.
  bool refresh();

  // How often a running copy refreshes its lock.
  static constexpr std::chrono::minutes kRefreshPeriod{10};

 private:
  bool take(const std::filesystem::path& file);

  std::filesystem::path file_;
  UniqueFd fd_;
  State state_ = State::kUnavailable;
  std::string error_;
};

}  // namespace corvanti
