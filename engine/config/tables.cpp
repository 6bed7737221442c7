#include "engine/config/tables.hpp"

namespace gestrix {

GestureSpec spec_of(const GestureEntry& entry) {
  GestureSpec spec;
  spec.label = std::string(entry.label);
  spec.steps.assign(entry.steps.begin(), entry.steps.end());
  spec.hold = entry.hold;
  if (!entry.facing.empty()) spec.facing = std::string(entry.facing);
  spec.still = entry.still;
  return spec;
}

const SwipeTuningEntry& swipe_tuning_of(SwipeTarget target) {
  if (const auto* entry = find_entry(kSwipeTuning, to_word(target))) return *entry;
  return *find_entry(kSwipeTuning, kDefaultSwipeTarget);
}

}  // namespace gestrix
