#include "engine/config/tables.hpp"

namespace gestrix {

GestureSpec spec_of(const GestureEntry& entry) {
  GestureSpec spec;
  spec.label = std::string(entry.label);
  for (const std::string_view step : entry.steps) spec.steps.push_back(from_word<PoseId>(step));
  spec.hold = entry.hold;
  spec.facing = facing_gate_of(entry.facing);
  spec.still = entry.still;
  return spec;
}

const SwipeTuningEntry& swipe_tuning_of(SwipeTarget target) {
  if (const auto* entry = find_entry(kSwipeTuning, to_word(target))) return *entry;
  return *find_entry(kSwipeTuning, kDefaultSwipeTarget);
}

}  // namespace gestrix
