// The only ways the shell's core reaches the desktop. A desktop adapter
// implements them; tests use recording fakes.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/json.hpp"

namespace corvanti {

// The user-interface thread's task queue.
class UiThread {
 public:
  virtual ~UiThread() = default;
  // Runs `task` on the user-interface thread soon. Callable from any thread;
  // a task that cannot be posted is dropped.
  virtual void post(std::function<void()> task) = 0;
  // The main context this thread's loop runs: the core's timers, child
  // output and exit checks are attached to it. nullptr is GLib's default one.
  virtual GMainContext* context() { return nullptr; }
};

// The panel window ("main") and the page inside it. The core calls these only
// on the user-interface thread (it posts to get there). A call that fails
// answers false and changes nothing.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual bool exists() const = 0;
  // nullopt when the question cannot be answered.
  virtual std::optional<bool> is_visible() const = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool centre() = 0;
  // Raises the window above the others and gives it the keyboard.
  virtual bool to_front() = 0;
  // Sends an event with its payload to the page's listeners.
  virtual bool emit(std::string_view event, const Json& payload) = 0;
  // The page has drawn itself with the settings and the way it was opened:
  // a showing that waited for it may happen.
  virtual bool page_ready() = 0;
};

// Time: a monotonic instant and a blocking wait.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock.
Clock& system_clock();

// The X server's key state. After the engine had to be killed it cannot let
// go of what it held; the server may keep those keys down for every program.
class HeldKeys {
 public:
  virtual ~HeldKeys() = default;
  // Lets go of every modifier key the server shows held; answers their names.
  virtual std::vector<std::string> release_held_modifiers() = 0;
  // A program that does the same release on its own, for the engine's guard
  // to run when the shell died and the engine had to be killed: a descriptor
  // open on its file (kept open by this object; -1 when there is none) and
  // its arguments.
  struct ReleaseProgram {
    int file = -1;
    std::vector<std::string> args;
  };
  virtual ReleaseProgram release_program() const { return {}; }
};

// The log line of a release: `how` the engine ended, then the keys let go.
std::string release_report(const std::string& how, const std::vector<std::string>& released);

// Ends the program.
class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  // Must not return in production. Other threads (the toolkit's own) may
  // still be running, so the real one flushes the standard streams and
  // leaves without running static destructors.
  virtual void exit(int status) = 0;
};

// The real exit: fflush, then _exit.
ProcessExit& immediate_exit();

}  // namespace corvanti
