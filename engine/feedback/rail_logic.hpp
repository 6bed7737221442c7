// Bookkeeping of the on-screen feedback that needs no window toolkit: window
// geometry, slot names, the stop button's poll decision and the legacy
// indicator mirror.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/config/tables.hpp"

namespace gestrix::feedback {

// The rail's size and colours are the controller's class constants.
using gestrix::kRailActiveBg;
using gestrix::kRailHeight;
using gestrix::kRailIdleBg;
using gestrix::kRailStopFace;
using gestrix::kRailStopGlyph;
using gestrix::kRailWidth;
inline constexpr int kRailMargin = 14;  // gap to the right screen edge
inline constexpr const char* kStopFacePressed = "#8C8C8C";

// Rail canvas layout: slot anchors and the stop button centre.
inline constexpr int kRailCx = kRailWidth / 2;
inline constexpr int kHandSlotY = 18;
inline constexpr int kSwipeSlotY = 84;
inline constexpr int kStopCy = kRailHeight - 34;
inline constexpr int kStopFaceRadius = 13;
inline constexpr int kStopGlyphHalf = 4;

// A window's size and place in Tk's "WxH+X+Y" form.
struct Geometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  std::string to_tk() const;
  bool operator==(const Geometry&) const = default;
};

// Python's // on ints (floors toward minus infinity).
constexpr int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The rail: 14 px left of the right screen edge, centred vertically (floored).
Geometry rail_geometry(int screen_w, int screen_h);
// A w x h window centred with int((screen - w) / 2): truncation toward zero,
// as the swipe overlay and the emoji window place themselves.
Geometry centred_truncated(int screen_w, int screen_h, int w, int h);
// A w x h window centred with (screen - w) // 2, as the picture and text
// overlays place themselves.
Geometry centred_floored(int screen_w, int screen_h, int w, int h);

// A slot's word, "hand" or "swipe"; anything else throws
// std::invalid_argument with the message the engine's callers see.
RailSlot parse_slot(std::string_view position);

// Screen-space facts the poll reads from the rail window, only while the left
// button is down and the poll is armed.
struct RailReading {
  int pointer_x = 0;
  int pointer_y = 0;
  int rail_x = 0;
  int rail_y = 0;
  int screen_width = 0;
};

// The stop button's global poll: fires at most once per press, only for a
// press whose first polled point lies on the button, after a grace period.
class StopPoll {
 public:
  static constexpr double kGraceSeconds = 3.0;
  static constexpr int kHitRadiusSquared = 15 * 15;

  // Returns true when the poll fires (the caller then requests the stop).
  // |mouse| is asked once per poll that passes the first two checks; its
  // errors pass through. |read| returns nothing when the toolkit refused.
  bool poll(bool stop_requested, bool has_rail, double now, double rail_created_at,
            const std::function<std::optional<bool>()>& mouse,
            const std::function<std::optional<RailReading>()>& read);

  bool armed = true;                                // stop_click_armed
  std::optional<std::pair<int, int>> press_origin;  // stop_press_origin
};

// Which indicator changes one legacy refresh asks for; each is the new shown
// state, or nothing when that indicator already mirrors its condition.
struct LegacyChanges {
  std::optional<bool> armed;
  std::optional<bool> red;
};

LegacyChanges legacy_changes(bool controller_active, bool was_deactivated, bool st3_active,
                             bool st3_red_active);

}  // namespace gestrix::feedback
