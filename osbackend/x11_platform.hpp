// The platform layer on X11: the frontmost application, the zoom modifier,
// wheel notches, the left-button state, pinning a window above the rest and
// keeping a window of ours from taking the keyboard focus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/ports.hpp"
#include "osbackend/x11_connection.hpp"

namespace osbackend {

// The key held for zoom-by-scroll; applications zoom on Ctrl + wheel.
inline constexpr std::string_view kZoomModifier = "ctrl";

// The word hosts name the only scroll unit X can post by: wheel notches.
inline constexpr std::string_view kScrollUnitLine = "line";

// A host's unit word as the platform reads it: any other word is a unit it
// cannot post.
constexpr gestrix::ScrollUnit scroll_unit_of(std::string_view word) {
  return word == kScrollUnitLine ? gestrix::ScrollUnit::kLine : gestrix::ScrollUnit::kUnsupported;
}

// Shares its connection with the input sink so that the modifier the sink
// holds and the notches posted here reach the server in order.
class X11Platform : public gestrix::Platform {
 public:
  explicit X11Platform(std::shared_ptr<X11Connection> connection = default_connection());

  // The class part of WM_CLASS of the window the window manager calls active
  // (_NET_ACTIVE_WINDOW); nothing without a display, an EWMH window manager,
  // an active window or a class.
  std::optional<std::string> frontmost_app_id() override;
  std::string zoom_modifier() override { return std::string(kZoomModifier); }
  // v_ticks > 0: button 4 (up), < 0: button 5; h_ticks > 0: button 7
  // (right), < 0: button 6, mirrored when hscroll_sign is negative. Vertical
  // notches go first. Never touches the modifier. kUnavailable without a display or XTest;
  // kRefused for a unit other than lines or when the server fails the
  // request (the connection lost midway included).
  gestrix::ScrollResult emit_scroll(int v_ticks, int h_ticks, gestrix::ScrollUnit unit,
                                    bool modifier_down, int hscroll_sign) override;
  // Button 1 of the core pointer, wherever the pointer is; nothing without a
  // display.
  std::optional<bool> mouse_left_pressed() override;

  // Keeps the top-level window that holds `window` (any window inside it, or
  // its window manager frame) above other windows on every desktop, out of
  // taskbars and pagers, and never given the focus. True once an EWMH window
  // manager shows those states on it (for a window not yet managed: once the
  // hints are in place for the window manager to read on mapping); false
  // without a display or such a window manager. Throws X11Error for a
  // window id that does not exist.
  bool pin_window(unsigned long window);

  // Makes the top-level window that holds `window` one that window managers
  // never give the keyboard focus: the "no input" model of ICCCM (input hint
  // False and no WM_TAKE_FOCUS, so not even "globally active") and a zero
  // user time, on its _NET_WM_USER_TIME_WINDOW too, which EWMH window
  // managers read as "do not focus on map". Writes only what differs. True
  // once the hints are in place; false without a display. Throws X11Error for
  // a window id that does not exist.
  bool never_focus(unsigned long window);

 private:
  std::shared_ptr<X11Connection> connection_;
};

// Keeps a top-level window of this process, found by its title, from taking
// the keyboard focus away from the application in front, for toolkits that
// map their windows before they can be told so (OpenCV's highgui). The window
// manager may focus the window as it maps it, the first time or when the
// toolkit shows it again; the focus then goes back to the window that was
// active before, asked of the window manager as a pager asks (source 2),
// or set directly without an EWMH window manager.
//
// Owns a connection of its own, whose events (the window's focus, mapping and
// hints, the root's active window) are read only by keep(). Not thread-safe.
class FocusGuard {
 public:
  // Notes the active window now: create the guard before the window. Throws
  // DisplayUnavailable without a display.
  explicit FocusGuard(std::string title, std::string display_name = {});
  ~FocusGuard();
  FocusGuard(const FocusGuard&) = delete;
  FocusGuard& operator=(const FocusGuard&) = delete;

  // Call after the toolkit has sent its requests (once per frame, after its
  // event pump). Looks for the window while it is unknown, on a bounded
  // number of calls (a toolkit drawing off screen never shows one), applies
  // the hints of X11Platform::never_focus whenever the toolkit maps the window
  // or rewrites them, and hands the focus back when the window has it. On
  // finding a window it waits up to 100 ms for the window manager to focus
  // it, so that the focus is back before the caller goes on. Costs no round
  // trip to the server while nothing happened. Returns whether the window is
  // known; false, and nothing done, once the server has gone away.
  bool keep();

  // The window kept, once found.
  std::optional<unsigned long> window() const { return window_; }

 private:
  bool find();
  void note_active();
  void settle();
  bool focus_inside() const;
  void hand_back();

  std::string title_;
  std::unique_ptr<XDisplay> display_;
  std::optional<unsigned long> window_;
  // keep() calls since the window was last known (or since the start).
  int calls_unfound_ = 0;
  // The application in front as the window manager last named it, and where
  // the keyboard focus was then (the fallback without a window manager).
  unsigned long active_before_ = 0;
  unsigned long focus_before_ = 0;
};

}  // namespace osbackend
