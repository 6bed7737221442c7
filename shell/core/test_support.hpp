// Helpers shared by the shell core's tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "shell/core/fd_io.hpp"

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

// Runs `body` in a child process and answers what it returned; a child that
// could not be set up answers "skip: " and why.
inline std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "skip: no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string said = body();
    (void)fd_io::write_all(pipe_fds[1], said);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// The user a root test's child becomes, so that permissions stop it.
inline constexpr uid_t kNobody = 65534;

// As root, a folder's permissions stop nobody; the child becomes a user
// without privileges first (nothing to do for a test run by one).
inline std::optional<std::string> become_normal_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return std::string("skip: cannot become a normal user: ") + std::strerror(errno);
  }
  return std::nullopt;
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

#include <glib.h>

#include <functional>
#include <utility>
#include <vector>

#include "shell/core/ports.hpp"

namespace corvanti::testing {

// A UI thread whose main context the test turns itself, on its own thread:
// posted tasks, the core's timers and its output watches run in run_pending.
class FakeUi final : public UiThread {
 public:
  FakeUi() : context_(g_main_context_new()) {}
  // Whatever is still attached is dropped without running.
  ~FakeUi() override { g_main_context_unref(context_); }
  FakeUi(const FakeUi&) = delete;
  FakeUi& operator=(const FakeUi&) = delete;

  void post(std::function<void()> task) override {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }
  GMainContext* context() override { return context_; }

  // One turn of the loop: true when something ran.
  bool turn() { return g_main_context_iteration(context_, FALSE); }
  // Turns the loop while something is ready (a bounded number of times, as
  // an engine may write without end); answers how many turns ran something.
  int run_pending(int limit = 10000) {
    int turns = 0;
    while (turns < limit && turn()) ++turns;
    return turns;
  }

 private:
  GMainContext* context_;
};

class FakePanel final : public PanelWindow {
 public:
  bool present = true;
  bool visible = false;
  int hides = 0;
  int readies = 0;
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
  bool page_ready() override {
    ++readies;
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
