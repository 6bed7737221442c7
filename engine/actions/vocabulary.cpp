#include "engine/actions/vocabulary.hpp"

#include <algorithm>
#include <cmath>

// Stand-in until the engine's configuration library lands; then these
// forward to it.
namespace gestrix::vocab {

const SwipeTargetSpec* swipe_target(std::string_view name) {
  static const SwipeTargetSpec kSlides{"Slides", "left", "right", "👈", "👉"};
  static const SwipeTargetSpec kReels{"Reels & Shorts", "up", "down", "👆", "👇"};
  if (name == "slides") return &kSlides;
  if (name == "reels") return &kReels;
  return nullptr;
}

const SwipeTuningSpec* swipe_tuning(std::string_view name) {
  static const SwipeTuningSpec kSlides{0.75, 0.1, 1.0};
  static const SwipeTuningSpec kReels{0.55, 0.075, 0.75};
  if (name == "slides") return &kSlides;
  if (name == "reels") return &kReels;
  return nullptr;
}

std::optional<std::string> swipe_axis_label(std::string_view name) {
  if (name == "horizontal") return "Sideways";
  if (name == "vertical") return "Up & down";
  return std::nullopt;
}

bool pose_matches(const FingerFlags* fingers, std::string_view pose) {
  if (fingers == nullptr || pose != "thumb_only") return false;
  const FingerFlags kThumbOnly{1, 0, 0, 0, 0};
  return *fingers == kThumbOnly;
}

int clamp_sensitivity(int level) { return std::clamp(level, 1, 5); }

double sensitivity_factor(int level) {
  return std::pow(1.3, static_cast<double>(clamp_sensitivity(level) - 3));
}

double shrink(double value, double factor, double floor) { return std::max(value / factor, floor); }

std::string zoom_method_for(const std::optional<std::string>&, Log&) { return "scroll"; }

}  // namespace gestrix::vocab
