#include "engine/tracking/settings.hpp"

#include "engine/config/sensitivity.hpp"
#include "engine/config/tables.hpp"

namespace gestrix {
namespace {

constexpr double kSwipeSpansFloor = 0.25;
constexpr double kSwipeTravelFloor = 0.035;
constexpr double kSwipeDelayFloor = 0.35;

}  // namespace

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

  const SwipeTarget& target = swipe_target_or_default(raw.swipe_target);
  const SwipeAxis& axis = swipe_axis_or_default(raw.swipe_axis);
  s.swipe_target = target.id;
  s.swipe_target_label = target.label;
  s.swipe_axis = axis.id;
  s.swipe_axis_label = axis.label;
  const SwipeTuning& tuning = swipe_tuning_or_default(target.id);
  s.swipe_sensitivity = clamp_sensitivity(raw.swipe_sensitivity);
  const double f = sensitivity_factor(s.swipe_sensitivity);
  s.swipe_spans = shrink(tuning.spans, f, kSwipeSpansFloor);
  s.swipe_travel = shrink(tuning.floor, f, kSwipeTravelFloor);
  s.swipe_delay = shrink(tuning.cooldown, f, kSwipeDelayFloor);

  s.activation = activation_or_default(raw.activation).id;
  s.deactivation = deactivation_or_default(raw.deactivation).id;
  return s;
}

std::unique_ptr<GestureRecogniser> make_configured_sequence(bool activation,
                                                            const std::string& word, Clock& clock,
                                                            Log& log) {
  const GestureEntry& entry =
      activation ? activation_or_default(word) : deactivation_or_default(word);
  return std::make_unique<SequenceRecogniser>(
      spec_of(entry), activation ? "activation" : "deactivation", clock, log);
}

}  // namespace gestrix
