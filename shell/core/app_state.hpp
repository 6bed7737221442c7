// The shell's shared state: three fields, each behind its own lock, never held
// together. The engine's field is only used on the main loop's thread; the two
// panel fields are also read by the window's handlers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "shell/core/child_process.hpp"

namespace corvanti {

// The running engine as the shell knows it: its process id (also its process
// group's) and the guard that ends the group if the shell dies. It owns no
// output pipe (the readers own those).
struct EngineChild {
  pid_t pid = -1;
  ShellTie tie;
};

class AppState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // When the panel was last hidden because it lost focus.
  std::optional<Instant> last_auto_hide() const {
    std::lock_guard lock(auto_hide_mutex_);
    return last_auto_hide_;
  }
  void set_last_auto_hide(std::optional<Instant> when) {
    std::lock_guard lock(auto_hide_mutex_);
    last_auto_hide_ = when;
  }

  // While true, focus loss does not hide the panel.
  bool pinned() const {
    std::lock_guard lock(pinned_mutex_);
    return pinned_;
  }
  void set_pinned(bool pinned) {
    std::lock_guard lock(pinned_mutex_);
    pinned_ = pinned;
  }

  // The engine process while it runs; only the engine manager uses it. `f`
  // runs with the lock held and must be short.
  template <typename F>
  decltype(auto) with_engine_process(F&& f) {
    std::lock_guard lock(engine_mutex_);
    return std::forward<F>(f)(engine_process_);
  }

 private:
  mutable std::mutex auto_hide_mutex_;  // guards last_auto_hide_
  std::optional<Instant> last_auto_hide_;
  mutable std::mutex pinned_mutex_;  // guards pinned_
  bool pinned_ = false;
  std::mutex engine_mutex_;  // guards engine_process_

  std::optional<EngineChild> engine_process_;
};

}  // namespace corvanti
