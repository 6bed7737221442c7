// What the gesture actions read of the engine's vocabulary: swipe targets,
// axes and tuning, poses, sensitivity scaling and zoom methods. One narrow
// seam, so the actions do not depend on how the tables are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"

namespace gestrix::vocab {

struct SwipeTargetSpec {
  std::string label;
  std::string prev;
  std::string next;
  std::string prev_emoji;
  std::string next_emoji;
};

struct SwipeTuningSpec {
  double spans;
  double floor;
  double cooldown;
};

inline constexpr std::string_view kDefaultSwipeTarget = "slides";
inline constexpr std::string_view kDefaultSwipeAxis = "horizontal";

// Nothing when the name is not a key of the table.
const SwipeTargetSpec* swipe_target(std::string_view name);
const SwipeTuningSpec* swipe_tuning(std::string_view name);
std::optional<std::string> swipe_axis_label(std::string_view name);

bool pose_matches(const FingerFlags* fingers, std::string_view pose);

int clamp_sensitivity(int level);
double sensitivity_factor(int level);
double shrink(double value, double factor, double floor = 0.0);

// The zoom method of an application: override file, then table, then "scroll".
std::string zoom_method_for(const std::optional<std::string>& app_id, Log& log);

}  // namespace gestrix::vocab
