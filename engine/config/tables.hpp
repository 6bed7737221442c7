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

namespace gestrix {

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

inline constexpr std::string_view kDefaultActivation = "classic";
inline constexpr std::string_view kDefaultDeactivation = "thumb_tuck";

// ---- Control modes -------------------------------------------------------

struct ControlMode {
  std::string_view id;
  std::string_view label;
  bool zoom;
  bool pan;
  bool swipe;
  bool scroll;
};

inline constexpr std::array<ControlMode, 3> kControlModes{{
    {"navigate", "Zoom & Drag", true, true, false, false},
    {"swipe", "Swipe", false, false, true, false},
    {"scroll", "Scroll", false, false, false, true},
}};
inline constexpr std::string_view kDefaultMode = "navigate";

// ---- Swipe targets, axes and tuning ----------------------------------------

struct SwipeTarget {
  std::string_view id;
  std::string_view label;
  std::string_view prev;  // key name
  std::string_view prev_emoji;
  std::string_view next;
  std::string_view next_emoji;
};

inline constexpr std::array<SwipeTarget, 2> kSwipeTargets{{
    {"slides", "Slides", "left", "👈", "right", "👉"},
    {"reels", "Reels & Shorts", "up", "👆", "down", "👇"},
}};
inline constexpr std::string_view kDefaultSwipeTarget = "slides";

enum class Axis { kHorizontal, kVertical };

struct SwipeAxis {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
  Axis axis;
};

inline constexpr std::array<SwipeAxis, 2> kSwipeAxes{{
    {"horizontal", "Sideways", "sweep right to left = forward", Axis::kHorizontal},
    {"vertical", "Up & down", "flick up = forward, swipe sideways = back", Axis::kVertical},
}};
inline constexpr std::string_view kDefaultSwipeAxis = "horizontal";

struct SwipeTuning {
  std::string_view id;  // a swipe target id
  double spans;         // travel in hand sizes
  double floor;         // least travel, in frame units
  double cooldown;      // seconds between swipes
};

inline constexpr std::array<SwipeTuning, 2> kSwipeTuning{{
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

std::string_view zoom_method_name(ZoomMethod method);
// "scroll" or "keys" exactly; anything else is no method.
std::optional<ZoomMethod> parse_zoom_method(std::string_view word);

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

// ---- Lookups -----------------------------------------------------------------

// The entry whose id is `id`, or nullptr.
template <typename Table>
auto find_entry(const Table& table, std::string_view id) -> decltype(&table[0]) {
  for (const auto& entry : table) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The entry whose id is `id`; an id that is not a key takes the default's.
template <typename Table>
auto entry_or_default(const Table& table, std::string_view id, std::string_view default_id)
    -> decltype(table[0]) {
  if (const auto* entry = find_entry(table, id)) return *entry;
  return *find_entry(table, default_id);
}

const GestureEntry& activation_or_default(std::string_view id);
const GestureEntry& deactivation_or_default(std::string_view id);
const ControlMode& control_mode_or_default(std::string_view id);
const SwipeTarget& swipe_target_or_default(std::string_view id);
const SwipeAxis& swipe_axis_or_default(std::string_view id);
const SwipeAxis& swipe_axis_of(Axis axis);
const SwipeTuning& swipe_tuning_or_default(std::string_view id);

}  // namespace gestrix
