// Pinch zoom: engage, steps, pacing, turbo, reversal guard, modifier hold.
#include <algorithm>
#include <cmath>

#include "engine/actions/gesture_actions.hpp"
#include "engine/actions/text.hpp"

namespace gestrix {

using actions_text::format;

bool GestureActions::update_zoom(const FingerFlags& fingers, const HandLandmarks* landmarks,
                                 double now) {
  ensure_open();
  if (!switches_.zoom_enabled || landmarks == nullptr) {
    cancel_zoom();
    return false;
  }
  const bool pinky_up = fingers[4] == 1;
  // The pinky is free: out, it switches to turbo.
  const bool in_pose = fingers[0] == 1 && fingers[1] == 1 && fingers[2] == 0 && fingers[3] == 0;

  if (!in_pose) {
    zoom.pose_frames = 0;
    if (!zoom.active) return false;
    zoom.lost_frames += 1;
    if (zoom.lost_frames >= tuning.zoom.release_frames) {
      cancel_zoom();
      return false;
    }
    return true;  // grace frame: zoom keeps the hand
  }

  zoom.lost_frames = 0;
  const std::optional<double> ratio = pinch_ratio(*landmarks);
  if (!ratio) return zoom.active;  // hand too small to measure: nothing changes

  if (!zoom.active) {
    zoom.pose_frames += 1;
    if (zoom.pose_frames < tuning.zoom.pose_frames) return false;
    zoom.active = true;
    zoom.ref_pinch = *ratio;
    zoom.engage_pinch = *ratio;
    zoom.target_app = ports_.platform.frontmost_app_id();
    zoom.method = zoom_method_for(zoom.target_app);
    if (zoom.method == ZoomMethod::kScroll) press_zoom_modifier();
    ports_.log.info(format("Zoom engaged (pinch=%.3f) app=%s method=%s", *ratio,
                           actions_text::or_none(zoom.target_app), word_cstr(zoom.method)));
    return true;
  }

  if (pinky_up) return turbo_zoom(*ratio, now);

  const double ref = zoom.ref_pinch.value_or(*ratio);
  const double delta = (*ratio - ref) / std::max(ref, 0.001);
  const bool zooming_in = delta > 0;
  const int direction = zooming_in ? 1 : -1;
  const double deadzone = zooming_in ? tuning.zoom.deadzone : tuning.zoom.out_deadzone;
  const double interval = zoom_interval(zooming_in);
  if (std::fabs(delta) < deadzone) return true;
  if (now - zoom.last_time < interval) return true;
  if (zoom_reversal_blocked(direction, std::fabs(delta),
                            std::max(deadzone, tuning.zoom.reverse_min), now)) {
    return true;
  }
  const int q = static_cast<int>(std::nearbyint(std::fabs(delta) / deadzone));
  const int ticks = std::min(tuning.zoom.max_ticks, std::max(1, q));
  if (!emit_zoom(direction, ticks)) {
    cancel_zoom();
    return false;
  }
  zoom.dir = direction;
  zoom.dir_time = now;
  ports_.log.debugf("Zoom %s x%d (delta=%.3f)", zooming_in ? "in" : "out", ticks, delta);
  zoom.last_time = now;
  zoom.ref_pinch = *ratio;
  return true;
}

bool GestureActions::emit_zoom(int direction, int ticks) {
  ensure_open();
  check_ticks("ticks", ticks);
  // A "scroll" step's notches are checked before the modifier goes down: a
  // refused step sends nothing. ("keys" reads only the direction's sign.)
  const long long notches = static_cast<long long>(ticks) * direction;
  if (zoom.method != ZoomMethod::kKeys) check_ticks("ticks x direction", notches);
  if (zoom.method == ZoomMethod::kKeys) {
    const char* key = direction > 0 ? "=" : "-";
    try {
      for (int i = 0; i < std::max(1, ticks); ++i) ports_.input.chord(zoom.modifier, key);
    } catch (const std::exception& e) {
      ports_.log.error(std::string("Zoom keystroke failed: ") + e.what());
      return false;
    }
    return true;
  }
  // Without the modifier held the notches would scroll the document instead
  // of zooming it: try the hold once more, and post nothing when it fails.
  if (!zoom.modifier_down) {
    press_zoom_modifier();
    if (!zoom.modifier_down) return false;
  }
  return emit_scroll(static_cast<int>(notches));
}

double GestureActions::zoom_interval(bool zooming_in, bool turbo) const {
  if (zoom.method == ZoomMethod::kKeys)
    return turbo ? tuning.zoom.key_turbo_interval : tuning.zoom.key_interval;
  if (turbo) return zooming_in ? tuning.zoom.turbo_interval : tuning.zoom.turbo_out_interval;
  return zooming_in ? tuning.zoom.min_interval : tuning.zoom.out_interval;
}

bool GestureActions::zoom_reversal_blocked(int direction, double magnitude, double threshold,
                                           double now) {
  if (zoom.dir == 0 || direction == zoom.dir) return false;
  if (now - zoom.dir_time < tuning.zoom.reverse_delay) {
    ports_.log.debug("Zoom reversal ignored: too soon after the last tick");
    return true;
  }
  if (magnitude < threshold * tuning.zoom.reverse_mult) {
    ports_.log.debug("Zoom reversal ignored: movement too small to be meant");
    return true;
  }
  return false;
}

bool GestureActions::turbo_zoom(double ratio, double now) {
  ensure_open();
  double neutral = ratio;
  if (zoom.engage_pinch && *zoom.engage_pinch != 0.0) neutral = *zoom.engage_pinch;
  const double delta = (ratio - neutral) / std::max(neutral, 0.001);
  // Pinch zoom continues from the current width once the pinky comes down.
  zoom.ref_pinch = ratio;
  if (std::fabs(delta) < tuning.zoom.turbo_neutral) return true;
  const bool zooming_in = delta > 0;
  const int direction = zooming_in ? 1 : -1;
  if (now - zoom.last_time < zoom_interval(zooming_in, true)) return true;
  if (zoom_reversal_blocked(direction, std::fabs(delta), tuning.zoom.turbo_neutral, now))
    return true;
  if (!emit_zoom(direction, 1)) {
    cancel_zoom();
    return false;
  }
  zoom.last_time = now;
  zoom.dir = direction;
  zoom.dir_time = now;
  return true;
}

void GestureActions::press_zoom_modifier() {
  ensure_open();
  if (zoom.modifier_down) return;
  try {
    ports_.input.key_down(zoom.modifier);
    zoom.modifier_down = true;
  } catch (const std::exception& e) {
    ports_.log.error(std::string("Could not hold zoom modifier: ") + e.what());
  }
}

void GestureActions::release_zoom_modifier() {
  if (!zoom.modifier_down) return;
  try {
    ports_.input.key_up(zoom.modifier);
    zoom.modifier_down = false;
    zoom.release_failing = false;
  } catch (const std::exception& e) {
    // The key may still be down: it stays marked held, so the next release
    // (every hand-lost or disarmed frame, the loop's clean-up) tries again.
    // One line per run of failures, not one per frame.
    if (!zoom.release_failing) {
      ports_.log.error(std::string("Could not release zoom modifier: ") + e.what());
    }
    zoom.release_failing = true;
  }
}

void GestureActions::cancel_zoom() {
  if (zoom.active) ports_.log.info("Zoom released");
  zoom.active = false;
  zoom.ref_pinch.reset();
  zoom.engage_pinch.reset();
  zoom.dir = 0;
  zoom.pose_frames = 0;
  zoom.lost_frames = 0;
  release_zoom_modifier();
}

}  // namespace gestrix
