#include "engine/tracking/settings.hpp"

#include "engine/config/sensitivity.hpp"
#include "engine/config/tables.hpp"

namespace gestrix {
ControllerSettings normalise_settings(const RawSettings& raw) {
  ControllerSettings s;
  s.camera_id = raw.camera_id;
  s.detection_confidence = raw.detection_confidence;
  s.min_track_confidence = raw.min_track_confidence;
  s.flip_camera = raw.flip_camera;
  s.control_mode = from_word_or(raw.control_mode, kDefaultControlMode);
  s.swipe_target = from_word_or(raw.swipe_target, kDefaultTarget);
  s.swipe_axis = from_word_or(raw.swipe_axis, kDefaultAxis);
  s.zoom_sensitivity = clamp_sensitivity(raw.zoom_sensitivity);
  s.drag_sensitivity = clamp_sensitivity(raw.drag_sensitivity);
  s.scroll_sensitivity = clamp_sensitivity(raw.scroll_sensitivity);
  s.swipe_sensitivity = clamp_sensitivity(raw.swipe_sensitivity);
  s.activation = from_word_or(raw.activation, kDefaultActivationGesture);
  s.deactivation = from_word_or(raw.deactivation, kDefaultDeactivationGesture);
  return s;
}

std::unique_ptr<GestureRecogniser> make_configured_sequence(bool activation,
                                                            const GestureEntry& entry, Log& log) {
  return std::make_unique<SequenceRecogniser>(spec_of(entry),
                                              activation ? "activation" : "deactivation", log);
}

}  // namespace gestrix
