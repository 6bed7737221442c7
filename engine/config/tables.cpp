#include "engine/config/tables.hpp"

namespace gestrix {

const PosePattern* find_pose(std::string_view name) {
  for (const auto& pose : kPoses) {
    if (pose.name == name) return &pose.pattern;
  }
  return nullptr;
}

GestureSpec spec_of(const GestureEntry& entry) {
  GestureSpec spec;
  spec.label = std::string(entry.label);
  spec.steps.assign(entry.steps.begin(), entry.steps.end());
  spec.hold = entry.hold;
  if (!entry.facing.empty()) spec.facing = std::string(entry.facing);
  spec.still = entry.still;
  return spec;
}

std::string_view zoom_method_name(ZoomMethod method) {
  return method == ZoomMethod::kKeys ? "keys" : "scroll";
}

std::optional<ZoomMethod> parse_zoom_method(std::string_view word) {
  if (word == "scroll") return ZoomMethod::kScroll;
  if (word == "keys") return ZoomMethod::kKeys;
  return std::nullopt;
}

const GestureEntry& activation_or_default(std::string_view id) {
  return entry_or_default(kActivationGestures, id, kDefaultActivation);
}
const GestureEntry& deactivation_or_default(std::string_view id) {
  return entry_or_default(kDeactivationGestures, id, kDefaultDeactivation);
}
const ControlMode& control_mode_or_default(std::string_view id) {
  return entry_or_default(kControlModes, id, kDefaultMode);
}
const SwipeTarget& swipe_target_or_default(std::string_view id) {
  return entry_or_default(kSwipeTargets, id, kDefaultSwipeTarget);
}
const SwipeAxis& swipe_axis_of(Axis axis) {
  for (const SwipeAxis& entry : kSwipeAxes) {
    if (entry.axis == axis) return entry;
  }
  return swipe_axis_or_default(kDefaultSwipeAxis);
}

const SwipeAxis& swipe_axis_or_default(std::string_view id) {
  return entry_or_default(kSwipeAxes, id, kDefaultSwipeAxis);
}
const SwipeTuning& swipe_tuning_or_default(std::string_view id) {
  return entry_or_default(kSwipeTuning, id, kDefaultSwipeTarget);
}

}  // namespace gestrix
