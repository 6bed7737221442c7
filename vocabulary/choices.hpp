// The choices a user makes in the panel or on the engine's command line
// (control mode, swipe target and axis, the sensitivity dials), and the words
// the engine shows a host for its own states.
#pragma once

#include <array>
#include <string_view>

#include "vocabulary/words.hpp"

namespace gestrix {

// ---- Control modes -------------------------------------------------------

enum class ControlMode { kNavigate, kSwipe, kScroll };

struct ControlModeEntry {
  std::string_view id;
  std::string_view label;
  bool zoom;
  bool pan;
  bool swipe;
  bool scroll;
};

inline constexpr std::array<ControlModeEntry, 3> kControlModes{{
    {"navigate", "Zoom & Drag", true, true, false, false},
    {"swipe", "Swipe", false, false, true, false},
    {"scroll", "Scroll", false, false, false, true},
}};
template <>
struct WordsOf<ControlMode> {
  static constexpr const auto& table = kControlModes;
};
inline constexpr ControlMode kDefaultControlMode = ControlMode::kNavigate;
inline constexpr std::string_view kDefaultMode = to_word(kDefaultControlMode);

// ---- Swipe targets, axes and tuning ----------------------------------------

enum class SwipeTarget { kSlides, kReels };

struct SwipeTargetEntry {
  std::string_view id;
  std::string_view label;
  std::string_view prev;  // key name
  std::string_view prev_emoji;
  std::string_view next;
  std::string_view next_emoji;
};

inline constexpr std::array<SwipeTargetEntry, 2> kSwipeTargets{{
    {"slides", "Slides", "left", "👈", "right", "👉"},
    {"reels", "Reels & Shorts", "up", "👆", "down", "👇"},
}};
template <>
struct WordsOf<SwipeTarget> {
  static constexpr const auto& table = kSwipeTargets;
};
inline constexpr SwipeTarget kDefaultTarget = SwipeTarget::kSlides;
inline constexpr std::string_view kDefaultSwipeTarget = to_word(kDefaultTarget);

enum class Axis { kHorizontal, kVertical };

struct SwipeAxisEntry {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
};

inline constexpr std::array<SwipeAxisEntry, 2> kSwipeAxes{{
    {"horizontal", "Sideways", "sweep right to left = forward"},
    {"vertical", "Up & down", "flick up = forward, swipe sideways = back"},
}};
template <>
struct WordsOf<Axis> {
  static constexpr const auto& table = kSwipeAxes;
};
inline constexpr Axis kDefaultAxis = Axis::kHorizontal;
inline constexpr std::string_view kDefaultSwipeAxis = to_word(kDefaultAxis);

// ---- Sensitivity scale -----------------------------------------------------

inline constexpr int kSensitivityMin = 1;
inline constexpr int kSensitivityMax = 5;
inline constexpr int kDefaultSensitivity = 3;

struct SensitivityLabel {
  int level;
  std::string_view text;
};
inline constexpr std::array<SensitivityLabel, 5> kSensitivityLabels{{
    {1, "Lowest"},
    {2, "Low"},
    {3, "Default"},
    {4, "High"},
    {5, "Highest"},
}};
// The four dials, in the order of the controller's keywords.
inline constexpr std::array<std::string_view, 4> kSensitivityFeatures{"zoom", "drag", "scroll",
                                                                      "swipe"};

// ---- Zoom methods ----------------------------------------------------------

enum class ZoomMethod { kScroll, kKeys };

inline constexpr std::array<Word, 2> kZoomMethodWords{{{"scroll"}, {"keys"}}};
template <>
struct WordsOf<ZoomMethod> {
  static constexpr const auto& table = kZoomMethodWords;
};

// ---- Swipe and rail words -------------------------------------------------

// Which side of the hand faces the camera.
enum class Facing { kPalm, kBack };
inline constexpr std::array<Word, 2> kFacingWords{{{"palm"}, {"back"}}};
template <>
struct WordsOf<Facing> {
  static constexpr const auto& table = kFacingWords;
};

// Which way the thumb points when a swipe reads the hand's roll.
enum class Flip { kUp, kDown };
inline constexpr std::array<Word, 2> kFlipWords{{{"up"}, {"down"}}};
template <>
struct WordsOf<Flip> {
  static constexpr const auto& table = kFlipWords;
};

enum class SwipeDirection { kPrev, kNext };
inline constexpr std::array<Word, 2> kSwipeDirectionWords{{{"prev"}, {"next"}}};
template <>
struct WordsOf<SwipeDirection> {
  static constexpr const auto& table = kSwipeDirectionWords;
};

// Which side of the hand faces the camera, and where the thumb tip lies
// against the index tip: 1 above it, 2 below it.
enum class HandSide { kPalm1, kBack1, kPalm2, kBack2 };
inline constexpr std::array<Word, 4> kHandSideWords{{{"palm1"}, {"back1"}, {"palm2"}, {"back2"}}};
template <>
struct WordsOf<HandSide> {
  static constexpr const auto& table = kHandSideWords;
};

// Where a fired swipe shows its emoji: the swipe overlay, or the rail's
// swipe slot ("taskbar").
enum class SwipeDisplay { kOverlay, kRail };
inline constexpr std::array<Word, 2> kSwipeDisplayWords{{{"overlay"}, {"taskbar"}}};
template <>
struct WordsOf<SwipeDisplay> {
  static constexpr const auto& table = kSwipeDisplayWords;
};

// Each table lists its enum's values in the enum's order.
static_assert(to_word(ControlMode::kScroll) == "scroll");
static_assert(to_word(SwipeTarget::kReels) == "reels");
static_assert(to_word(Axis::kVertical) == "vertical");

}  // namespace gestrix
