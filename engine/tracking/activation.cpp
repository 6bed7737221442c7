#include "engine/tracking/activation.hpp"

#include <string>

namespace gestrix {
namespace {

const std::string kHourglass = "\u23f3";
const std::string kScrollUp = "\U0001f446";
const std::string kScrollDown = "\U0001f447";
const std::string kScrollOn = "\U0001f590";
const std::string kPanning = "\u270a";
const std::string kZooming = "\U0001f50d";

}  // namespace

Activation::Activation(GestureRecogniser& activation_seq, GestureRecogniser& deactivation_seq,
                       GestureActions& actions, Log& log)
    : activation_seq_(activation_seq),
      deactivation_seq_(deactivation_seq),
      actions_(actions),
      log_(log) {}

void Activation::sync_status_mirror() {
  state.mirror.armed = state.controller_active ? 1 : 0;
  state.mirror.disarmed = state.was_deactivated ? 1 : 0;
}

void Activation::activate() {
  if (state.controller_active) return;
  state.controller_active = true;
  state.was_deactivated = false;
  sync_status_mirror();
  deactivation_seq_.reset();
  state.mode = ArmedMode::kArmed;
  log_.info("\u25b6\ufe0f  Activated via '" + activation_seq_.label() + "'");
}

void Activation::deactivate() {
  if (!state.controller_active) return;
  state.controller_active = false;
  state.was_deactivated = true;
  sync_status_mirror();
  activation_seq_.reset();
  actions_.release_synthetic_input();
  state.mode = ArmedMode::kDisarmed;
  log_.info("\u23f9\ufe0f  Deactivated via '" + deactivation_seq_.label() + "'");
}

void Activation::update_activation_gestures(const FingerFlags* fingers,
                                            const HandLandmarks* landmarks, double now) {
  if (!state.controller_active) {
    if (activation_seq_.update(fingers, landmarks, now)) activate();
    return;
  }
  if (deactivation_seq_.update(fingers, landmarks, now)) {
    deactivate();
    return;
  }
  if (deactivation_seq_.progress(now) > 0) {
    actions_.set_status_emoji(kHourglass);
  } else if (actions_.status_emoji() == kHourglass) {
    actions_.set_status_emoji(std::string());
  }
}

bool Activation::count_lost_frame() {
  bool released = false;
  if (actions_.zoom.active) {
    actions_.zoom.lost_frames += 1;
    if (actions_.zoom.lost_frames >= actions_.tuning.zoom.release_frames) {
      actions_.cancel_zoom();
      released = true;
    }
  }
  if (actions_.pan.active) {
    actions_.pan.lost_frames += 1;
    if (actions_.pan.lost_frames >= actions_.tuning.pan.release_frames) {
      actions_.cancel_pan();
      released = true;
    }
  }
  return released;
}

void Activation::handle_hand_lost() {
  activation_seq_.reset();
  deactivation_seq_.reset();
  count_lost_frame();
  if (!actions_.zoom.active && !actions_.pan.active) {
    actions_.release_zoom_modifier();
    actions_.set_status_emoji(std::string());
  }
}

void Activation::handle_fingers_lost() {
  const bool released = count_lost_frame();
  if (!actions_.zoom.active && !actions_.pan.active) {
    actions_.release_zoom_modifier();
    if (released) actions_.set_status_emoji(std::string());
  }
}

void Activation::update_continuous_gestures(const FingerFlags& fingers,
                                            const HandLandmarks* landmarks, double now) {
  if (actions_.config().scroll_enabled) {
    const bool scrolling = actions_.update_scroll(fingers, landmarks, now);
    if (scrolling) {
      actions_.set_status_emoji(actions_.scroll.dir > 0 ? kScrollUp : kScrollDown);
    } else {
      actions_.set_status_emoji(actions_.scroll.on ? kScrollOn : std::string());
    }
    return;
  }
  if (actions_.update_pan(fingers, landmarks)) {
    actions_.cancel_zoom();
    actions_.set_status_emoji(kPanning);
    return;
  }
  const bool zooming = actions_.update_zoom(fingers, landmarks, now);
  actions_.set_status_emoji(zooming ? kZooming : std::string());
}

void Activation::handle_fingers(const FingerFlags& fingers, const HandLandmarks* landmarks,
                                double now) {
  if (state.controller_active) {
    update_continuous_gestures(fingers, landmarks, now);
  } else {
    actions_.release_synthetic_input();
  }
  update_activation_gestures(fingers, landmarks, now);
}

void Activation::forget_armed_state() {
  state.controller_active = false;
  state.was_deactivated = false;
  sync_status_mirror();
}

ArmedMode Activation::settle_mode(bool fingers_read) {
  if (state.controller_active) {
    state.mode = ArmedMode::kArmed;
  } else if (!state.was_deactivated) {
    state.mode = ArmedMode::kNeverArmed;
  } else if (fingers_read) {
    state.mode = ArmedMode::kDisarmed;
  }
  return state.mode;
}

}  // namespace gestrix
