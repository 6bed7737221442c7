// The engine's own tables: the recogniser's form of a gesture, swipe tuning,
// the sensitivity step, the per-application zoom methods and the class
// constants of the rail and the gesture recogniser. The words it shares with
// hosts, the shell and the page are the vocabulary's, included here so the
// engine reads both from one place. Every table keeps the order its users
// iterate in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"
#include "vocabulary/choices.hpp"
#include "vocabulary/gestures.hpp"
#include "vocabulary/words.hpp"

namespace gestrix {

// ---- Gestures --------------------------------------------------------------

// One step of a gesture: a pose, or nothing for a pose a host named that the
// engine does not know (no hand shows it).
using GestureStep = std::optional<PoseId>;

// What a gesture's final hold asks of the hand's orientation. kUnknown is a
// side a host named that the engine does not know: no hand shows it.
enum class FacingGate { kNone, kPalm, kBack, kUnknown };

// Whether a hand facing `facing` passes the gate.
constexpr bool gate_passes(FacingGate gate, Facing facing) {
  return gate == FacingGate::kNone || (gate == FacingGate::kPalm && facing == Facing::kPalm) ||
         (gate == FacingGate::kBack && facing == Facing::kBack);
}

// The gate a side's word asks for: an empty word asks for none.
constexpr FacingGate facing_gate_of(std::string_view word) {
  if (word.empty()) return FacingGate::kNone;
  const std::optional<Facing> facing = from_word<Facing>(word);
  if (!facing) return FacingGate::kUnknown;
  return *facing == Facing::kPalm ? FacingGate::kPalm : FacingGate::kBack;
}

// A gesture as a recogniser runs it; built from a table entry or by a host.
struct GestureSpec {
  std::optional<std::string> label;
  std::vector<GestureStep> steps;
  double hold = 0.0;
  FacingGate facing = FacingGate::kNone;
  bool still = false;
};

GestureSpec spec_of(const GestureEntry& entry);

// ---- Swipe tuning ----------------------------------------------------------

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

// Each level up multiplies a dial's effect by this much.
inline constexpr double kSensitivityStep = 1.3;

// ---- Zoom methods ----------------------------------------------------------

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

// ---- Hand and rail words --------------------------------------------------

// The hand and rail slot types are the core's own; their words live beside
// the engine.

// The landmark model's labels of a hand.
inline constexpr std::array<Word, 2> kHandednessWords{{{"Left"}, {"Right"}}};
template <>
struct WordsOf<Handedness> {
  static constexpr const auto& table = kHandednessWords;
};

inline constexpr std::array<Word, 2> kRailSlotWords{{{"hand"}, {"swipe"}}};
template <>
struct WordsOf<RailSlot> {
  static constexpr const auto& table = kRailSlotWords;
};

// The tuning of a swipe target; a target without its own takes the default
// target's.
const SwipeTuningEntry& swipe_tuning_of(SwipeTarget target);

}  // namespace gestrix
