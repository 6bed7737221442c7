#include "shell/core/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/core/settings_store.hpp"

namespace corvanti {
namespace {

constexpr std::string_view kLockFileName = "corvanti_desktop.lock";

bool private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path instance_lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && private_folder_of_ours(runtime)) return runtime;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / "corvanti";
  const std::filesystem::path home = SettingsStore::default_path().parent_path();
  if (home.empty()) return {};
  return home / ".cache" / "corvanti";
}

InstanceLock::InstanceLock(const std::filesystem::path& folder) {
  if (folder.empty()) {
    error_ = "no home folder";
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  (void)::mkdir(folder.c_str(), 0700);
  if (!private_folder_of_ours(folder)) {
    error_ = quoted_form(folder) + " is not a private folder of this user";
    return;
  }
  file_ = folder / kLockFileName;
  take(file_);
}

// Opens the lock file (made when missing) and tries the lock on it.
bool InstanceLock::take(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    error_ = quoted_form(file) + ": " + fd_io::error_text(errno);
    return false;
  }
  int result;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    // Sticky: the runtime folder's cleaning leaves the file alone.
    (void)::fchmod(fd.get(), S_ISVTX | S_IRUSR | S_IWUSR);
    fd_ = std::move(fd);
    state_ = State::kFirst;
    return true;
  }
  if (errno == EWOULDBLOCK) {
    state_ = State::kHeldByAnother;
  } else {
    error_ = quoted_form(file) + ": " + fd_io::error_text(errno);
  }
  return false;
}

bool InstanceLock::refresh() {
  if (state_ != State::kFirst || !fd_) return false;
  (void)::futimens(fd_.get(), nullptr);
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(file_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    return false;
  }
  // Gone or replaced: a new copy would take it and start beside this one.
  // The old lock stays held until the new one is had.
  UniqueFd old = std::move(fd_);
  const State was = state_;
  if (take(file_)) return true;
  fd_ = std::move(old);
  state_ = was;
  return false;
}

}  // namespace corvanti
