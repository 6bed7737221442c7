// The platform layer on X11: the frontmost application, the zoom modifier,
// wheel notches, the left-button state, pinning a window above the rest and
// marking a window of ours as one that never takes the keyboard focus.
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
  // taskbars and pagers, and never given the focus (the hints of
  // never_focus). True once an EWMH window manager shows those states on it
  // (for a window not yet managed: once the hints are in place for the
  // window manager to read on mapping); false without a display or such a
  // window manager. Throws X11Error for a window id that does not exist.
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

}  // namespace osbackend
