// Fist pan and pose scrolling: the two gestures that post plain scroll notches.
#include <algorithm>
#include <cmath>

#include "engine/actions/gesture_actions.hpp"
#include "engine/config/hand_rules.hpp"
#include "engine/config/pose.hpp"

namespace gestrix {

bool GestureActions::update_pan(const FingerFlags& fingers, const HandLandmarks* landmarks) {
  ensure_open();
  if (!switches_.pan_enabled || landmarks == nullptr) {
    cancel_pan();
    return false;
  }
  // The thumb is not looked at: a fist with the thumb out still counts.
  const bool fist = fingers_all_down(fingers);
  if (!fist) {
    pan.pose_frames = 0;
    if (!pan.active) return false;
    pan.lost_frames += 1;
    if (pan.lost_frames >= tuning.pan.release_frames) {
      cancel_pan();
      return false;
    }
    return true;
  }

  pan.lost_frames = 0;
  const PanAnchor pos{(*landmarks)[kMiddleMcp].x, (*landmarks)[kMiddleMcp].y};
  if (!pan.active) {
    pan.pose_frames += 1;
    if (pan.pose_frames < tuning.pan.pose_frames) return false;
    pan.active = true;
    pan.anchor = pos;
    ports_.log.info("Pan engaged");
    return true;
  }

  const PanAnchor anchor = pan.anchor.value_or(pos);
  const double dx = pos.x - anchor.x;
  const double dy = pos.y - anchor.y;
  // Slow movement builds up against the anchor until one axis leaves the dead zone.
  if (std::fabs(dx) < tuning.pan.deadzone && std::fabs(dy) < tuning.pan.deadzone) return true;

  const auto ticks = [this](double d) {
    const int t = static_cast<int>(std::nearbyint(d * tuning.pan.gain));
    return std::clamp(t, -tuning.pan.max_ticks, tuning.pan.max_ticks);
  };
  // The view is grabbed: the content follows the hand on both axes. A knuckle
  // moving down gives wheel-up notches (content moves down); one moving right
  // gives wheel-left notches (content moves right).
  int h = -ticks(dx);
  int v = ticks(dy) * tuning.pan.vscroll_sign;
  if (tuning.pan.invert_x) h = -h;
  if (tuning.pan.invert_y) v = -v;
  if (!emit_scroll(v, h)) {
    cancel_pan();
    return false;
  }
  pan.anchor = pos;
  return true;
}

void GestureActions::cancel_pan() {
  if (pan.active) ports_.log.info("Pan released");
  pan.active = false;
  pan.anchor.reset();
  pan.pose_frames = 0;
  pan.lost_frames = 0;
}

bool GestureActions::update_scroll(const FingerFlags* fingers, const HandLandmarks*, double now) {
  ensure_open();
  if (!switches_.scroll_enabled || fingers == nullptr) {
    cancel_scroll();
    return false;
  }

  if (!scroll.on) {
    if (pose_matches(*fingers, PoseId::kThumbOnly)) {
      scroll.arm_misses = 0;
      if (!scroll.arm_since) {
        scroll.arm_since = now;
        ports_.log.info("Scroll: thumb hold started");
      } else if (now - *scroll.arm_since >= tuning.scroll.arm_hold) {
        scroll.on = true;
        scroll.arm_since.reset();
        scroll.dir = 0;
        scroll.dir_since.reset();
        ports_.log.info("Scroll switched on");
      }
    } else if (scroll.arm_since) {
      scroll.arm_misses += 1;
      if (scroll.arm_misses > tuning.scroll.pose_grace) {
        ports_.log.debug("Scroll: thumb hold lost");
        scroll.arm_since.reset();
        scroll.arm_misses = 0;
      }
    }
    return false;
  }

  if (index_only(*fingers)) {
    scroll.exit_misses = 0;
    if (!scroll.exit_since) {
      scroll.exit_since = now;
      ports_.log.info("Scroll: index hold started");
    } else if (now - *scroll.exit_since >= tuning.scroll.exit_hold) {
      cancel_scroll();
    }
    scroll.active = false;
    return false;
  }
  if (scroll.exit_since) {
    scroll.exit_misses += 1;
    if (scroll.exit_misses > tuning.scroll.pose_grace) {
      scroll.exit_since.reset();
      scroll.exit_misses = 0;
    }
  }

  const int direction = fingers_all_up(*fingers) ? 1 : fingers_all_down(*fingers) ? -1 : 0;
  if (direction != scroll.dir) {
    scroll.dir = direction;
    if (direction != 0) {
      scroll.dir_since = now;
    } else {
      scroll.dir_since.reset();
    }
  }
  if (direction == 0) {
    scroll.active = false;
    return false;
  }
  scroll.active = true;
  if (now - scroll.last_time < tuning.scroll.interval) return true;
  const bool fast = now - scroll.dir_since.value_or(now) >= tuning.scroll.fast_after;
  const int notches =
      (fast ? static_cast<int>(std::nearbyint(tuning.scroll.ticks * tuning.scroll.fast_mult))
            : tuning.scroll.ticks) *
      direction;
  if (!emit_scroll(notches)) {
    cancel_scroll();
    return false;
  }
  scroll.last_time = now;
  return true;
}

void GestureActions::cancel_scroll() {
  if (scroll.on) ports_.log.info("Scroll switched off");
  scroll.on = false;
  scroll.active = false;
  scroll.dir = 0;
  scroll.arm_since.reset();
  scroll.exit_since.reset();
  scroll.dir_since.reset();
  scroll.arm_misses = 0;
  scroll.exit_misses = 0;
}

}  // namespace gestrix
