#include "engine/tk/tk_host.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/feedback/rail_logic.hpp"

namespace gestrix::tk {

using namespace pybind11::literals;

namespace {

// How often the due work runs when a host runs Tk's own mainloop instead of
// the engine's pump.
constexpr int kTickMs = 20;

// A root we make is shared by every host later made on the same thread
// (tkinter has one default root, and a Tk interpreter serves only the thread
// that made it) and destroyed when the last host holding it lets go. The
// count is kept on the root itself: hosts made by another extension module
// that links this code see the same one.
constexpr const char* kShareAttr = "_gestrix_rail_share";

py::object share_of(const py::object& window) {
  return py::getattr(window, kShareAttr, py::none());
}

py::object current_thread_ident() {
  return py::module_::import("threading").attr("get_ident")();
}

// More main windows than any process has: mainloop returns at once.
constexpr int kKeptErrorThreshold = 1 << 30;

}  // namespace

void missing_window(const char* name) {
  throw py::attribute_error(std::string("'HandGestureController' object has no attribute '") +
                            name + "'");
}

bool is_tcl_error(py::error_already_set& e) {
  return e.matches(py::module_::import("tkinter").attr("TclError"));
}

void report_callback_error(std::exception_ptr error) {
  py::object stderr_ = py::module_::import("sys").attr("stderr");
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit) || e.matches(PyExc_KeyboardInterrupt)) throw;
    stderr_.attr("write")("Exception in Tkinter callback\n");
    py::module_::import("traceback")
        .attr("print_exception")(e.type(), e.value(), e.trace(), "file"_a = stderr_);
  } catch (const std::exception& e) {
    stderr_.attr("write")(std::string("Exception in Tkinter callback\n") + e.what() + "\n");
  }
}

namespace {

// How often a box that waits for its button lets Python's signal handlers
// run: Tk's wait runs no Python code of its own, so a stop signal would wait
// for the button.
constexpr int kSignalCheckMs = 50;
// Where Tk's message box goes under a root (msgbox.tcl).
constexpr const char* kMessageBoxPath = ".__tk__messagebox";

// Runs Python's signal handlers every kSignalCheckMs while |root|'s Tk waits
// for the message box. What a handler raises (an interrupt, a stop) closes
// the box as its close button would and is kept to pass on once the box is
// gone.
class SignalWatch {
 public:
  explicit SignalWatch(py::object root) : root_(std::move(root)) { schedule(root_, state_); }
  ~SignalWatch() {
    if (!state_->timer.is_none()) {
      ignore_all([&] { state_->timer.attr("deletetimerhandler")(); });
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool caught() const { return state_->caught.has_value(); }
  [[noreturn]] void raise_caught() {
    py::error_already_set error = std::move(*state_->caught);
    state_->caught.reset();
    throw error;
  }

 private:
  struct State {
    py::object timer = py::none();
    std::optional<py::error_already_set> caught;
  };

  static void schedule(const py::object& root, const std::shared_ptr<State>& state) {
    py::cpp_function check([root, weak = std::weak_ptr<State>(state)] {
      const auto state = weak.lock();
      if (!state) return;
      state->timer = py::none();
      if (PyErr_CheckSignals() == 0) {
        schedule(root, state);
        return;
      }
      state->caught.emplace();  // takes the error raised
      ignore_all([&] {
        const py::object tk = root.attr("tk");
        if (tk.attr("getboolean")(tk.attr("call")("winfo", "exists", kMessageBoxPath))
                .cast<bool>()) {
          tk.attr("eval")(tk.attr("call")("wm", "protocol", kMessageBoxPath, "WM_DELETE_WINDOW"));
        }
      });
    });
    // Called by Tk with no Python code around it (after() wraps it in
    // tkinter's own), so that the handlers run here, where what they raise
    // is kept.
    state->timer = root.attr("tk").attr("createtimerhandler")(kSignalCheckMs, check);
  }

  py::object root_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

bool show_error(const std::string& title, const std::string& text) {
  py::gil_scoped_acquire gil;
  try {
    // The root tkinter's dialogs take (a withdrawn one of ours when there is
    // none), watched while the box waits. Without one (no display) the box
    // fails as it would have anyway.
    TkHost host{py::none()};
    std::optional<SignalWatch> watch;
    ignore_tcl([&] { watch.emplace(host.parent()); });
    const auto interrupted = [&] { return watch && watch->caught(); };
    try {
      py::module_::import("tkinter.messagebox").attr("showerror")(title, text);
    } catch (py::error_already_set&) {
      if (!interrupted()) throw;
    }
    if (interrupted()) watch->raise_caught();
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

std::string windowing_system(const py::object& widget) {
  return py::str(widget.attr("tk").attr("call")("tk", "windowingsystem"));
}

int font_size(const py::object& widget, int size) {
  return windowing_system(widget) == "aqua" ? size : -size;
}

void never_focus(const py::object& window) {
  window.attr("focusmodel")("active");
}

py::object make_overlay(const py::object& tkinter, const py::object& window,
                        const py::dict& label_options, int width, int height) {
  never_focus(window);
  window.attr("overrideredirect")(true);
  window.attr("attributes")("-topmost", true);
  ignore_tcl([&] { window.attr("attributes")("-alpha", 0.9); });
  py::object label = tkinter.attr("Label")(window, **label_options);
  label.attr("pack")("expand"_a = true, "fill"_a = "both");
  const int sw = window.attr("winfo_screenwidth")().cast<int>();
  const int sh = window.attr("winfo_screenheight")().cast<int>();
  window.attr("geometry")(feedback::centred_truncated(sw, sh, width, height).to_tk());
  return label;
}

TkHost::TkHost(py::object root)
    : owner_(std::this_thread::get_id()),
      timers_(steady_ms),
      tkinter_(py::module_::import("tkinter")),
      given_root_(root.ptr() == nullptr ? py::none() : std::move(root)),
      parent_(py::none()),
      shared_root_(py::none()),
      tick_id_(py::none()),
      alive_(std::make_shared<TkHost*>(this)) {}

TkHost::~TkHost() {
  alive_.reset();
  if (!released_ && Py_IsInitialized() != 0) {
    try {
      py::gil_scoped_acquire gil;
      release();
    } catch (...) {
    }
  }
  timers_.clear();
}

py::object TkHost::parent() {
  if (!parent_.is_none()) return parent_;
  if (!given_root_.is_none()) {
    hold_if_ours(given_root_);  // a root we made, handed back by the host
    parent_ = given_root_;
    return parent_;
  }
  const py::object thread = current_thread_ident();
  // tkinter.NoDefaultRoot() removes the name altogether.
  const py::object current = py::getattr(tkinter_, "_default_root", py::none());
  if (!current.is_none()) {
    // A host's default root is used as it is; one of ours only on its thread.
    const py::object share = share_of(current);
    if (share.is_none() || py::object(share["thread"]).equal(thread)) {
      hold_if_ours(current);
      parent_ = current;
      return parent_;
    }
  }
  // tkinter would create and map a default root of its own: an empty stray
  // window on the user's screen. Make it ourselves and keep it withdrawn.
  py::object made = tkinter_.attr("Tk")();
  made.attr("withdraw")();
  never_focus(made);
  py::dict share;
  share["thread"] = thread;
  share["rails"] = 0;
  py::setattr(made, kShareAttr, share);
  hold_if_ours(made);
  parent_ = made;
  return parent_;
}

void TkHost::hold_if_ours(const py::object& window) {
  const py::object share = share_of(window);
  if (share.is_none()) return;
  share["rails"] = share["rails"].cast<int>() + 1;
  shared_root_ = window;
}

void TkHost::post(std::function<void()> fn) {
  timers_.schedule(0, std::move(fn));
}

TkHost::TimerId TkHost::after(int ms, std::function<void()> fn) {
  return timers_.schedule(ms, std::move(fn));
}

bool TkHost::cancel(TimerId id) {
  return timers_.cancel(id);
}

void TkHost::run_due() {
  timers_.run_due(report_callback_error);
}

void TkHost::pump(const py::object& widget) {
  run_due();
  widget.attr("update")();
  // An exit raised inside a Python callback that Tk ran during update (a
  // stop signal's handler runs wherever Python code runs) is not raised by
  // update: tkinter keeps it for mainloop. A mainloop whose window
  // threshold is already met runs no event and raises what it kept.
  try {
    widget.attr("tk").attr("mainloop")(kKeptErrorThreshold);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit) || e.matches(PyExc_KeyboardInterrupt)) throw;
    // Other errors were already reported by the callback's wrapper, or went
    // unreported before as well: they stay dropped.
  }
}

void TkHost::start_tick(const py::object& widget) {
  std::weak_ptr<TkHost*> weak = alive_;
  py::cpp_function tick([weak, widget]() {
    const auto self = weak.lock();
    if (!self) return;
    TkHost& host = **self;
    host.tick_id_ = py::none();
    if (host.released_) return;
    host.start_tick(widget);
    host.run_due();
  });
  tick_id_ = widget.attr("after")(kTickMs, tick);
}

void TkHost::stop_tick(const py::object& widget) {
  if (!tick_id_.is_none() && !widget.is_none()) {
    ignore_all([&] { widget.attr("after_cancel")(tick_id_); });
  }
  tick_id_ = py::none();
}

void TkHost::release() {
  if (released_) return;
  released_ = true;
  tick_id_ = py::none();
  if (!shared_root_.is_none()) {
    const py::object window = std::exchange(shared_root_, py::none());
    const py::object share = share_of(window);
    int left = 0;
    if (!share.is_none()) {
      left = share["rails"].cast<int>() - 1;
      share["rails"] = left;
    }
    if (left <= 0) ignore_all([&] { window.attr("destroy")(); });
  }
  timers_.clear();
}

}  // namespace gestrix::tk
