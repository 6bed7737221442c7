// Helpers shared by the shell core's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvanti::testing {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell_core_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file the test reads back as a descriptor's output.
class CapturedFd {
 public:
  explicit CapturedFd(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  int fd() const { return fd_; }
  std::string text() const { return read_file(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace corvanti::testing

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/core/ports.hpp"

namespace corvanti::testing {

// A UI thread that runs posted tasks when the test says so, on the test's
// own thread.
class FakeUi final : public UiThread {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Runs what was posted so far; answers how many tasks ran.
  int run_pending() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

class FakePanel final : public PanelWindow {
 public:
  bool present = true;
  bool visible = false;
  int hides = 0;
  std::vector<std::pair<std::string, Json>> events;

  bool exists() const override { return present; }
  std::optional<bool> is_visible() const override { return visible; }
  bool show() override { return visible = true; }
  bool hide() override {
    ++hides;
    visible = false;
    return true;
  }
  bool centre() override { return true; }
  bool to_front() override { return true; }
  bool emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
    return true;
  }
};

// Records the exit status instead of ending the test.
class RecordingExit final : public ProcessExit {
 public:
  std::vector<int> statuses;
  void exit(int status) override { statuses.push_back(status); }
};

}  // namespace corvanti::testing
