// The connection to the X server that the platform layer and the input sink
// share, and the errors of the X layer. Free of Xlib's headers (and their
// macros) so that engine code can include it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/ports.hpp"

namespace osbackend {

// Any failure of the X layer. It is an InputError so that the engine treats it
// as a synthetic event that could not be posted.
class X11Error : public gestrix::InputError {
 public:
  using gestrix::InputError::InputError;
};

// No X display could be opened: DISPLAY unset, or no server answers there.
class DisplayUnavailable : public X11Error {
 public:
  using X11Error::X11Error;
};

// The server went away while the connection was in use.
class DisplayLost : public X11Error {
 public:
  using X11Error::X11Error;
};

class XDisplay;

// The connection that the platform layer and the input sink share: opened on
// first use, reopened after the server went away, closed with the object.
// Every use holds its lock, so several threads may share it.
class X11Connection {
 public:
  // display_name empty: $DISPLAY at the moment of opening.
  explicit X11Connection(std::string display_name = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Runs fn(XDisplay&) under the lock. Throws DisplayUnavailable when no
  // display can be opened; whatever fn throws passes through.
  template <class Fn>
  decltype(auto) use(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(ensure_open());
  }
  // Like use(), but false (fn not run) when the lock is not free within
  // |patience|.
  template <class Fn>
  bool try_use(std::chrono::milliseconds patience, Fn&& fn) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(patience)) return false;
    fn(ensure_open());
    return true;
  }

 private:
  XDisplay& ensure_open();

  std::timed_mutex mutex_;
  std::string display_name_;
  std::unique_ptr<XDisplay> display_;
};

// Why no window can be opened on the display (empty name: $DISPLAY), or
// nothing when a server answers there within `timeout`.
std::optional<std::string> display_problem(const std::string& name,
                                           std::chrono::duration<double> timeout);

// From now on, a lost connection of another library (Tk's, the preview
// toolkit's) ends the process with exit(1) and one line of ours, after our
// sinks let go, whatever handler that library put in place of ours: for a
// program whose windows are no use without their connection. Call it once
// those libraries have made their connections.
void end_process_when_a_window_connection_is_lost();

// The process-wide connection to $DISPLAY (used by the Python module and by
// default-constructed platform objects).
std::shared_ptr<X11Connection> default_connection();

}  // namespace osbackend
