#include "engine/actions/gesture_actions.hpp"

namespace gestrix {

GestureActions::GestureActions(const ActionsConfig& config, const ActionPorts& ports)
    : config_(config), ports_(ports) {
  zoom.modifier = ports_.platform.zoom_modifier();
}

bool GestureActions::update_zoom(const FingerFlags&, const HandLandmarks* landmarks) {
  if (!config_.zoom_enabled || landmarks == nullptr) cancel_zoom();
  return false;
}

bool GestureActions::update_pan(const FingerFlags&, const HandLandmarks* landmarks) {
  if (!config_.pan_enabled || landmarks == nullptr) cancel_pan();
  return false;
}

bool GestureActions::update_scroll(const FingerFlags&, const HandLandmarks*) {
  if (!config_.scroll_enabled) cancel_scroll();
  return false;
}

void GestureActions::update_swipe(const HandLandmarks&) {}

void GestureActions::swipe_back_sideways(const HandLandmarks*) {}

void GestureActions::cancel_zoom() {
  if (zoom.active) ports_.log.info("Zoom released");
  zoom.active = false;
  zoom.pose_frames = 0;
  zoom.lost_frames = 0;
  release_zoom_modifier();
}

void GestureActions::cancel_pan() {
  if (pan.active) ports_.log.info("Pan released");
  pan.active = false;
  pan.pose_frames = 0;
  pan.lost_frames = 0;
}

void GestureActions::cancel_scroll() {
  if (scroll.on) ports_.log.info("Scroll switched off");
  scroll.on = false;
  scroll.dir = 0;
}

void GestureActions::release_zoom_modifier() {
  if (!zoom.modifier_down) return;
  try {
    ports_.input.key_up(zoom.modifier);
    zoom.modifier_down = false;
  } catch (const InputError& e) {
    ports_.log.error(std::string("Could not release zoom modifier: ") + e.what());
  }
}

void GestureActions::release_synthetic_input() {
  cancel_zoom();
  cancel_pan();
  cancel_scroll();
  set_status_emoji(std::string());
}

void GestureActions::set_status_emoji(const std::optional<std::string>& emoji) {
  if (ports_.rail == nullptr || emoji == status_emoji_) return;
  status_emoji_ = emoji;
  ports_.rail->set_emoji(emoji.value_or(std::string()), "swipe");
}

}  // namespace gestrix
