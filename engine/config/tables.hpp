// The engine's vocabulary: poses, activation and deactivation gestures,
// control modes, swipe targets, axes and tuning, the sensitivity scale, the
// per-application zoom methods and the class constants of the rail and the
// gesture recogniser. Every table keeps the order its users iterate in.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"

namespace gestrix {

// ---- Words ---------------------------------------------------------------
//
// The engine passes its choices as enums; their words exist only where a
// host, the command line or the shell reads or writes them. Each enum's
// words are the ids of its table below, in the enum's order, and
// to_word/from_word are the one conversion between the two.

// A word of an enum that has no table of its own.
struct Word {
  std::string_view id;
};

template <class E>
struct WordsOf;  // specialised below: `static constexpr const auto& table`

// The table entry of a value: a table lists its enum's values in order.
template <class E>
constexpr const auto& entry_of(E value) {
  return WordsOf<E>::table[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::string_view to_word(E value) {
  return entry_of(value).id;
}

// The value whose word is exactly `word` (case included), or nothing.
template <class E>
constexpr std::optional<E> from_word(std::string_view word) {
  const auto& table = WordsOf<E>::table;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The word as a C string, for printf-style lines: every word is a string
// literal, so its text ends in a NUL.
template <class E>
constexpr const char* word_cstr(E value) {
  return to_word(value).data();
}

// A word that is no key of its table means `fallback`.
template <class E>
constexpr E from_word_or(std::string_view word, E fallback) {
  return from_word<E>(word).value_or(fallback);
}

template <class E>
constexpr bool is_word_of(std::string_view word) {
  return from_word<E>(word).has_value();
}

// ---- Poses ---------------------------------------------------------------

// One finger of a pose: 1 extended, 0 folded, nullopt either.
using PoseFinger = std::optional<int>;
// Thumb, index, middle, ring, pinky.
using PosePattern = std::array<PoseFinger, 5>;

struct Pose {
  std::string_view name;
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

// The pattern of a pose, or nullptr for a name the table does not hold.
const PosePattern* find_pose(std::string_view name);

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

// A gesture as a recogniser runs it; built from a table entry or by a host.
struct GestureSpec {
  std::optional<std::string> label;
  std::vector<std::string> steps;
  double hold = 0.0;
  std::optional<std::string> facing;  // "palm", "back", or none
  bool still = false;
};

GestureSpec spec_of(const GestureEntry& entry);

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

struct SwipeTuningEntry {
  std::string_view id;  // a swipe target id
  double spans;         // travel in hand sizes
  double floor;         // least travel, in frame units
  double cooldown;      // seconds between swipes
};

inline constexpr std::array<SwipeTuningEntry, 2> kSwipeTuning{{
    {"slides", 0.75, 0.1, 1.0},
    {"reels", 0.55, 0.075, 0.75},
}};

// ---- Sensitivity scale -----------------------------------------------------

inline constexpr int kSensitivityMin = 1;
inline constexpr int kSensitivityMax = 5;
inline constexpr int kDefaultSensitivity = 3;
inline constexpr double kSensitivityStep = 1.3;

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

struct ZoomMethodEntry {
  std::string_view app_id;  // compared exactly, case included
  ZoomMethod method;
};

// macOS bundle ids, Windows executables, then the class part of WM_CLASS that
// the same applications' Linux builds set (both spellings where builds
// differ). On Linux, as on Windows, the zoom modifier is Ctrl and Ctrl with
// the wheel zooms a browser, so browsers take the Windows method there.
inline constexpr std::array<ZoomMethodEntry, 60> kZoomMethods{{
    {"com.electron.realtimeboard", ZoomMethod::kScroll},
    {"com.miro.desktop", ZoomMethod::kScroll},
    {"com.figma.Desktop", ZoomMethod::kScroll},
    {"com.bohemiancoding.sketch3", ZoomMethod::kScroll},
    {"com.adobe.Photoshop", ZoomMethod::kScroll},
    {"com.adobe.illustrator", ZoomMethod::kScroll},
    {"com.apple.Maps", ZoomMethod::kScroll},
    {"com.apple.Preview", ZoomMethod::kScroll},
    {"com.blender.blender", ZoomMethod::kScroll},
    {"com.google.Chrome", ZoomMethod::kKeys},
    {"com.google.Chrome.canary", ZoomMethod::kKeys},
    {"com.apple.Safari", ZoomMethod::kKeys},
    {"company.thebrowser.Browser", ZoomMethod::kKeys},
    {"com.microsoft.edgemac", ZoomMethod::kKeys},
    {"org.mozilla.firefox", ZoomMethod::kKeys},
    {"com.openai.chat", ZoomMethod::kKeys},
    {"com.tinyspeck.slackmacgap", ZoomMethod::kKeys},
    {"com.microsoft.VSCode", ZoomMethod::kKeys},
    {"notion.id", ZoomMethod::kKeys},
    {"md.obsidian", ZoomMethod::kKeys},
    {"chrome.exe", ZoomMethod::kScroll},
    {"msedge.exe", ZoomMethod::kScroll},
    {"firefox.exe", ZoomMethod::kScroll},
    {"explorer.exe", ZoomMethod::kScroll},
    {"photoshop.exe", ZoomMethod::kScroll},
    {"illustrator.exe", ZoomMethod::kScroll},
    {"blender.exe", ZoomMethod::kScroll},
    {"miro.exe", ZoomMethod::kScroll},
    {"figma.exe", ZoomMethod::kScroll},
    {"code.exe", ZoomMethod::kKeys},
    {"notion.exe", ZoomMethod::kKeys},
    {"obsidian.exe", ZoomMethod::kKeys},
    {"slack.exe", ZoomMethod::kKeys},
    {"chatgpt.exe", ZoomMethod::kKeys},
    {"Google-chrome", ZoomMethod::kScroll},
    {"google-chrome", ZoomMethod::kScroll},
    {"Google-chrome-beta", ZoomMethod::kScroll},
    {"Google-chrome-unstable", ZoomMethod::kScroll},
    {"Google-chrome-canary", ZoomMethod::kScroll},
    {"Chromium", ZoomMethod::kScroll},
    {"chromium", ZoomMethod::kScroll},
    {"Chromium-browser", ZoomMethod::kScroll},
    {"Microsoft-edge", ZoomMethod::kScroll},
    {"microsoft-edge", ZoomMethod::kScroll},
    {"Microsoft-edge-beta", ZoomMethod::kScroll},
    {"Microsoft-edge-dev", ZoomMethod::kScroll},
    {"firefox", ZoomMethod::kScroll},
    {"Firefox", ZoomMethod::kScroll},
    {"firefox-esr", ZoomMethod::kScroll},
    {"Blender", ZoomMethod::kScroll},
    {"blender", ZoomMethod::kScroll},
    {"figma-linux", ZoomMethod::kScroll},
    {"Code", ZoomMethod::kKeys},
    {"code", ZoomMethod::kKeys},
    {"Slack", ZoomMethod::kKeys},
    {"slack", ZoomMethod::kKeys},
    {"obsidian", ZoomMethod::kKeys},
    {"Obsidian", ZoomMethod::kKeys},
    {"Notion", ZoomMethod::kKeys},
    {"notion", ZoomMethod::kKeys},
}};
inline constexpr ZoomMethod kDefaultZoomMethod = ZoomMethod::kScroll;
// File name of the per-user overrides, in the home folder.
inline constexpr std::string_view kZoomOverridesFileName = ".corvanti_zoom_apps.json";

// ---- Palm orientation ------------------------------------------------------

// Applied to the palm normal's z before its sign is read: positive is "palm".
inline constexpr double kPalmNormalSign = -1.0;

// ---- Class constants -------------------------------------------------------

// The side rail (class constants of the controller, in this order).
inline constexpr int kRailWidth = 44;
inline constexpr int kRailHeight = 216;
inline constexpr std::string_view kRailIdleBg = "#D64541";
inline constexpr std::string_view kRailActiveBg = "#35C8E8";
inline constexpr std::string_view kRailStopFace = "#FFFFFF";
inline constexpr std::string_view kRailStopGlyph = "#C0392B";

// Consecutive foreign frames at which a started gesture sequence gives up.
inline constexpr int kBreakFrames = 3;

// ---- Swipe and rail words -------------------------------------------------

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

inline constexpr std::array<Word, 2> kRailSlotWords{{{"hand"}, {"swipe"}}};
template <>
struct WordsOf<RailSlot> {
  static constexpr const auto& table = kRailSlotWords;
};

// ---- Lookups -----------------------------------------------------------------

// The entry whose id is `id`, or nullptr.
template <typename Table>
auto find_entry(const Table& table, std::string_view id) -> decltype(&table[0]) {
  for (const auto& entry : table) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Each table lists its enum's values in the enum's order.
static_assert(to_word(ControlMode::kScroll) == "scroll");
static_assert(to_word(SwipeTarget::kReels) == "reels");
static_assert(to_word(Axis::kVertical) == "vertical");
static_assert(to_word(ActivationGesture::kVictoryHold) == "victory_hold");
static_assert(to_word(DeactivationGesture::kBackOfHand) == "back_of_hand");

// The tuning of a swipe target; a target without its own takes the default
// target's.
const SwipeTuningEntry& swipe_tuning_of(SwipeTarget target);

}  // namespace gestrix
