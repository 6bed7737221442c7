// The one host of the engine's Tk windows. It owns the Tk root they go under
// (the host application's, or a default root of ours kept withdrawn), the
// pump that runs Tk's events with the engine's timers, the queue through
// which other threads reach Tk, and the policy for Tk's errors. The side rail
// is one client; every other window of the engine is built the same way.
//
// Tk must only be used from the thread that made its interpreter: create,
// pump and destroy a host on that thread with the GIL held. post() and
// after() are safe from any thread and need no GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/core/timer_queue.hpp"

namespace gestrix::tk {

namespace py = pybind11;

// ---- the error policy --------------------------------------------------------

// True for tkinter's TclError (a window already gone, an option Tk lacks).
bool is_tcl_error(py::error_already_set& e);

// Runs |f|; a Tk error is dropped, anything else passes on.
template <class F>
void ignore_tcl(F&& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    if (!is_tcl_error(e)) throw;
  }
}

// Runs |f| and drops every error it raises: for tearing down, where nothing
// is left to tell.
template <class F>
void ignore_all(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
}

// What tkinter's report_callback_exception does: a failing callback is
// reported on standard error and the pump goes on. Exit requests (a signal
// handler's SystemExit, an interrupt) pass.
void report_callback_error(std::exception_ptr error);

// A window or canvas item not built (yet): an AttributeError naming it, as
// the controller that shows these windows reports a missing field.
[[noreturn]] void missing_window(const char* name);

inline py::object require_window(const py::object& window, const char* name) {
  if (window.is_none()) missing_window(name);
  return window;
}

// Tk's error box; false when none could be shown (no display). Takes the
// GIL itself.
bool show_error(const std::string& title, const std::string& text);

// "x11", "aqua" or "win32".
std::string windowing_system(const py::object& widget);

// |size| as a Tk font size: points where a point is a pixel (aqua); pixels
// elsewhere (a negative size), where a point is larger (X11 at 96 dpi and
// more) and text laid out in points would not fit its window.
int font_size(const py::object& widget, int size);

// Makes the Tk top-level |window| one that never takes the keyboard from the
// application in front: Tk then writes the ICCCM input hint False every time
// it writes the window's hints (on each mapping among others). Call it before
// the window is first mapped. Tk offers no WM_TAKE_FOCUS of its own; a
// handler for it would make the window manager hand the window the keyboard
// anyway, so none may be set.
void never_focus(const py::object& window);

// Makes |window| an overlay: borderless, above the others, translucent where
// Tk can, |width| x |height| centred on its screen and filled by one label
// made with |label_options|, which is returned.
py::object make_overlay(const py::object& tkinter, const py::object& window,
                        const py::dict& label_options, int width, int height);

// |fn|, run only while |owner| lives: for the work a client queues on a host
// that may outlive it (a launcher's, shared with the engine's rail).
template <class T>
std::function<void()> while_alive(const std::shared_ptr<T>& owner, std::function<void()> fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)] {
    if (weak.lock()) fn();
  };
}

// ---- the host ---------------------------------------------------------------

class TkHost {
 public:
  using TimerId = TimerQueue::Id;

  // |root| is the host application's tkinter root, or None: then Tk's
  // default root serves, made by us and kept withdrawn when there is none.
  explicit TkHost(py::object root);
  ~TkHost();
  TkHost(const TkHost&) = delete;
  TkHost& operator=(const TkHost&) = delete;

  // The root as the host gave it (None when none was given).
  const py::object& given_root() const { return given_root_; }
  // The window toplevels go under, resolved on first use.
  py::object parent();
  const py::object& tkinter() const { return tkinter_; }
  bool on_thread() const { return std::this_thread::get_id() == owner_; }

  // Runs |fn| on the Tk thread at the next pump (or tick).
  void post(std::function<void()> fn);
  // Runs |fn| on the Tk thread once |ms| have passed, at a pump or tick.
  TimerId after(int ms, std::function<void()> fn);
  bool cancel(TimerId id);
  std::size_t pending() const { return timers_.pending(); }

  // Runs what is due, then lets Tk handle its pending events through
  // |widget| (any live window of the interpreter).
  void pump(const py::object& widget);
  // Runs the posted work and timers that are due.
  void run_due();
  // Keeps the due work running every few milliseconds while a host runs
  // Tk's own mainloop instead of the engine's pump. The tick lives on
  // |widget| and stops with it or with stop_tick().
  void start_tick(const py::object& widget);
  void stop_tick(const py::object& widget);

  // Lets go of the root: a root of ours is destroyed when the last host
  // holding it lets go; a host application's root is never touched. Drops
  // the pending work.
  void release();

 private:
  void hold_if_ours(const py::object& window);

  std::thread::id owner_;
  TimerQueue timers_;
  py::object tkinter_;
  py::object given_root_;
  py::object parent_;       // resolved parent window
  py::object shared_root_;  // the root of ours this host holds a share of
  py::object tick_id_;
  bool released_ = false;
  // Expires with this object; Tk callbacks hold a weak reference.
  std::shared_ptr<TkHost*> alive_;
};

}  // namespace gestrix::tk
