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

  const ControlMode& mode = control_mode_or_default(raw.control_mode);
  s.control_mode = mode.id;
  s.control_mode_label = mode.label;
  s.zoom_enabled = mode.zoom;
  s.pan_enabled = mode.pan;
  s.swipe_enabled = mode.swipe;
  s.scroll_enabled = mode.scroll;
  s.zoom_sensitivity = clamp_sensitivity(raw.zoom_sensitivity);
  s.drag_sensitivity = clamp_sensitivity(raw.drag_sensitivity);
  s.scroll_sensitivity = clamp_sensitivity(raw.scroll_sensitivity);

  s.swipe_target = swipe_target_or_default(raw.swipe_target).id;
  s.swipe_axis = swipe_axis_or_default(raw.swipe_axis).id;
  s.swipe_sensitivity = clamp_sensitivity(raw.swipe_sensitivity);

  s.activation = activation_or_default(raw.activation).id;
  s.deactivation = deactivation_or_default(raw.deactivation).id;
  return s;
}

std::unique_ptr<GestureRecogniser> make_configured_sequence(bool activation,
                                                            const std::string& word, Log& log) {
  const GestureEntry& entry =
      activation ? activation_or_default(word) : deactivation_or_default(word);
  return std::make_unique<SequenceRecogniser>(spec_of(entry),
                                              activation ? "activation" : "deactivation", log);
}

}  // namespace gestrix
