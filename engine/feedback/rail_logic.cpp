#include "engine/feedback/rail_logic.hpp"

#include <stdexcept>

namespace gestrix::feedback {

std::string Geometry::to_tk() const {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

Geometry rail_geometry(int screen_w, int screen_h) {
  return {kRailWidth, kRailHeight, screen_w - kRailWidth - kRailMargin,
          floor_div(screen_h - kRailHeight, 2)};
}

Geometry centred_truncated(int screen_w, int screen_h, int w, int h) {
  // int() of a true division: toward zero, so -0.5 gives 0.
  return {w, h, static_cast<int>((screen_w - w) / 2.0), static_cast<int>((screen_h - h) / 2.0)};
}

Geometry centred_floored(int screen_w, int screen_h, int w, int h) {
  return {w, h, floor_div(screen_w - w, 2), floor_div(screen_h - h, 2)};
}

RailSlot parse_slot(std::string_view position) {
  if (const auto slot = from_word<RailSlot>(position)) return *slot;
  throw std::invalid_argument("position must be 'hand' or 'swipe'");
}

namespace {

bool within_hit(int px, int py, int cx, int cy) {
  const long dx = px - cx;
  const long dy = py - cy;
  return dx * dx + dy * dy <= StopPoll::kHitRadiusSquared;
}

}  // namespace

bool StopPoll::poll(bool stop_requested, bool has_rail, double now, double rail_created_at,
                    const std::function<std::optional<bool>()>& mouse,
                    const std::function<std::optional<RailReading>()>& read) {
  if (stop_requested || !has_rail) return false;
  // Presses in the grace period are not looked at at all.
  if (now - rail_created_at < kGraceSeconds) return false;
  const std::optional<bool> down = mouse();
  if (!down) return false;
  if (!*down) {
    armed = true;
    press_origin.reset();
    return false;
  }
  if (!armed) return false;
  const std::optional<RailReading> r = read();
  if (!r) return false;
  if (r->rail_x < floor_div(r->screen_width, 2)) return false;
  const int cx = r->rail_x + kRailCx;
  const int cy = r->rail_y + kStopCy;
  const bool on_button = within_hit(r->pointer_x, r->pointer_y, cx, cy);
  if (!press_origin) press_origin = std::make_pair(r->pointer_x, r->pointer_y);
  const bool started_on_button = within_hit(press_origin->first, press_origin->second, cx, cy);
  if (on_button && started_on_button) {
    armed = false;
    press_origin.reset();
    return true;
  }
  return false;
}

LegacyChanges legacy_changes(bool controller_active, bool was_deactivated, bool st3_active,
                             bool st3_red_active) {
  LegacyChanges out;
  const bool red = was_deactivated && !controller_active;
  if (controller_active != st3_active) out.armed = controller_active;
  if (red != st3_red_active) out.red = red;
  return out;
}

}  // namespace gestrix::feedback
