// The keyboard's way back from the panel. X11 has no window that takes keys
// without taking the focus, so the panel takes it while shown; whoever had
// it before gets it back when the panel hides by its own controls, else the
// window manager's fallback would hand it to any window (an engine window
// that just appeared, say) and the next gesture key would land there.
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <span>

namespace corvanti {

class XKeyboardReturn {
 public:
  // Works on GDK's own connection, so that its requests stay in order with
  // the window's own (the unmap before the hand-back).
  explicit XKeyboardReturn(GdkDisplay* display);

  // At a showing: notes the top-level window that has the keyboard now (the
  // window manager's active window, else the X focus), unless it is one of
  // `own`; then the window noted earlier is kept.
  void remember(std::span<const Window> own);
  // Whether the X focus is `window` or a window inside it.
  bool holds_focus(Window window) const;
  // Once the panel is unmapped: the noted window gets the keyboard when it
  // still exists and is viewable, through the window manager when one
  // answers, else directly; `stamp` is a time of the X server. The note is
  // used up either way.
  bool give_back(Time stamp);
  // Forgets the noted window.
  void forget() { remembered_ = None; }
  Window remembered() const { return remembered_; }

 private:
  Window active_top_level() const;
  Window client_of(Window window) const;
  bool has_wm_state(Window window) const;
  bool viewable(Window window) const;
  // A window manager that says (EWMH) that it keeps _NET_ACTIVE_WINDOW.
  bool manager_keeps_active_window() const;

  GdkDisplay* gdk_display_;
  Display* display_;
  Window root_;
  Atom net_active_window_;
  Atom net_supported_;
  Atom net_supporting_wm_check_;
  Atom wm_state_;
  Window remembered_ = None;
};

}  // namespace corvanti
