#include "shell/core/instance_lock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

// Puts the named variables back as they were.
class EnvironmentSaver {
 public:
  explicit EnvironmentSaver(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~EnvironmentSaver() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(InstanceLock, OnlyOneHolderAtATimeAndNoChildKeepsIt) {
  TempDir dir;
  const auto folder = dir / "run";
  {
    std::optional<InstanceLock> first(folder);
    ASSERT_EQ(first->state(), InstanceLock::State::kFirst) << first->error();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);
    // A program the shell starts must not inherit it: it may outlive the shell.
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "5";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(100ms);
    first.reset();
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kFirst);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kFirst);
}

// The runtime folder may be cleaned of files untouched for 6 hours unless
// they have the sticky bit; a cache folder's cleaner goes by age, and a user
// may delete the file. The held lock survives all three.
TEST(InstanceLock, SurvivesTheCleaningOfItsFolder) {
  TempDir dir;
  const auto folder = dir / "run";
  InstanceLock held(folder);
  ASSERT_EQ(held.state(), InstanceLock::State::kFirst) << held.error();
  const auto file = folder / "corvanti_desktop.lock";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(S_ISVTX | 0600));

  // Touched: its times are now, not a day old.
  const timespec day_old[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), day_old, 0), 0);
  EXPECT_FALSE(held.refresh());
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_GT(info.st_atime, ::time(nullptr) - 60);
  EXPECT_GT(info.st_mtime, ::time(nullptr) - 60);
  EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);

  // Deleted, or replaced by another file: made again and held again.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    std::filesystem::remove(file);
    if (replaced) testing::write_file(file, "");
    EXPECT_TRUE(held.refresh());
    EXPECT_EQ(InstanceLock(folder).state(), InstanceLock::State::kHeldByAnother);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(S_ISVTX | 0600));
    EXPECT_FALSE(held.refresh());
  }

  // Taken by another copy in between: this one keeps what it had.
  std::filesystem::remove(file);
  const InstanceLock other(folder);
  ASSERT_EQ(other.state(), InstanceLock::State::kFirst);
  EXPECT_FALSE(held.refresh());
  EXPECT_EQ(held.state(), InstanceLock::State::kFirst);
}

TEST(InstanceLock, AFolderOthersCanWriteIsNotTrusted) {
  TempDir dir;
  const auto folder = dir / "shared";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const InstanceLock lock(folder);
  EXPECT_EQ(lock.state(), InstanceLock::State::kUnavailable);
  EXPECT_THAT(lock.error(), HasSubstr("is not a private folder of this user"));
  EXPECT_EQ(InstanceLock("").state(), InstanceLock::State::kUnavailable);
}

TEST(InstanceLock, FolderIsTheUsersPrivateRuntimeFolderElseTheCache) {
  TempDir dir;
  std::filesystem::create_directory(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  const std::string run = (dir / "run").string();
  const std::string open = (dir / "open").string();
  const std::string cache = (dir / "cache").string();
  const std::string home = (dir / "home").string();
  const struct {
    const char* runtime;
    const char* xdg_cache;
    std::string expected;
  } cases[] = {
      {run.c_str(), cache.c_str(), run},
      {nullptr, cache.c_str(), cache + "/corvanti"},
      {open.c_str(), cache.c_str(), cache + "/corvanti"},
      {"relative/run", nullptr, home + "/.cache/corvanti"},
      {(dir / "missing").c_str(), "relative", home + "/.cache/corvanti"},
  };
  const EnvironmentSaver saved({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"});
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& c : cases) {
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.xdg_cache ? ::setenv("XDG_CACHE_HOME", c.xdg_cache, 1) : ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(instance_lock_folder(), std::filesystem::path(c.expected))
        << (c.runtime ? c.runtime : "unset");
  }
}

}  // namespace
}  // namespace corvanti
