// The gesture catalogue: the poses a hand makes and the activation and
// deactivation gestures built from them, as the engine recognises them and
// the panel describes them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "vocabulary/words.hpp"

namespace gestrix {

// ---- Poses ---------------------------------------------------------------

// One finger of a pose: 1 extended, 0 folded, nullopt either.
using PoseFinger = std::optional<int>;
// Thumb, index, middle, ring, pinky.
using PosePattern = std::array<PoseFinger, 5>;

enum class PoseId {
  kOpenPalm,
  kThumbOnly,
  kThumbIndex,
  kFourUp,
  kThreeUp,
  kVictory,
  kPinkyOnly,
  kFist
};

struct Pose {
  std::string_view id;
  PosePattern pattern;
};

inline constexpr std::array<Pose, 8> kPoses{{
    {"open_palm", {1, 1, 1, 1, 1}},
    {"thumb_only", {1, 0, 0, 0, 0}},
    {"thumb_index", {1, 1, 0, 0, 0}},
    {"four_up", {0, 1, 1, 1, 1}},
    {"three_up", {0, 1, 1, 1, 0}},
    {"victory", {0, 1, 1, 0, 0}},
    {"pinky_only", {0, 0, 0, 0, 1}},
    // The thumb is free: a fist with the thumb out is still a fist.
    {"fist", {std::nullopt, 0, 0, 0, 0}},
}};

template <>
struct WordsOf<PoseId> {
  static constexpr const auto& table = kPoses;
};
static_assert(to_word(PoseId::kFist) == "fist");

// The pattern of a pose.
constexpr const PosePattern& pose_pattern(PoseId pose) {
  return entry_of(pose).pattern;
}

// The pattern of a pose, or nullptr for a name the table does not hold.
constexpr const PosePattern* find_pose(std::string_view name) {
  const std::optional<PoseId> pose = from_word<PoseId>(name);
  return pose ? &pose_pattern(*pose) : nullptr;
}

// ---- Activation and deactivation gestures ----------------------------------

// A gesture as its table lists it. `facing` is empty when no orientation is
// required.
struct GestureEntry {
  std::string_view id;
  std::string_view label;
  std::span<const std::string_view> steps;
  double hold;
  std::string_view facing;
  bool still;
};

namespace detail {
inline constexpr std::string_view kClassicSteps[] = {"thumb_only", "thumb_index", "open_palm"};
inline constexpr std::string_view kPalmHoldSteps[] = {"open_palm"};
inline constexpr std::string_view kVictoryHoldSteps[] = {"victory"};
inline constexpr std::string_view kThumbTuckSteps[] = {"open_palm", "four_up"};
inline constexpr std::string_view kPinkyHoldSteps[] = {"pinky_only"};
inline constexpr std::string_view kBackOfHandSteps[] = {"four_up"};
}  // namespace detail

enum class ActivationGesture { kClassic, kPalmHold, kVictoryHold };
enum class DeactivationGesture { kThumbTuck, kPinkyHold, kBackOfHand };

// Activation entries carry only label, steps and hold.
inline constexpr std::array<GestureEntry, 3> kActivationGestures{{
    {"classic", "Thumb → L → Open palm", detail::kClassicSteps, 0.0, "", false},
    {"palm_hold", "Hold an open palm", detail::kPalmHoldSteps, 1.2, "", false},
    {"victory_hold", "Hold a peace sign", detail::kVictoryHoldSteps, 1.0, "", false},
}};

inline constexpr std::array<GestureEntry, 3> kDeactivationGestures{{
    {"thumb_tuck", "Open palm → tuck thumb, hold", detail::kThumbTuckSteps, 1.0, "", false},
    {"pinky_hold", "Hold pinky out", detail::kPinkyHoldSteps, 1.0, "", false},
    {"back_of_hand", "Turn hand away, tuck thumb, hold still", detail::kBackOfHandSteps, 0.8,
     "back", true},
}};

template <>
struct WordsOf<ActivationGesture> {
  static constexpr const auto& table = kActivationGestures;
};
template <>
struct WordsOf<DeactivationGesture> {
  static constexpr const auto& table = kDeactivationGestures;
};

inline constexpr ActivationGesture kDefaultActivationGesture = ActivationGesture::kClassic;
inline constexpr DeactivationGesture kDefaultDeactivationGesture = DeactivationGesture::kThumbTuck;
inline constexpr std::string_view kDefaultActivation = to_word(kDefaultActivationGesture);
inline constexpr std::string_view kDefaultDeactivation = to_word(kDefaultDeactivationGesture);

static_assert(to_word(ActivationGesture::kVictoryHold) == "victory_hold");
static_assert(to_word(DeactivationGesture::kBackOfHand) == "back_of_hand");

}  // namespace gestrix
