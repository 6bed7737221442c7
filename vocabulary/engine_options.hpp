// The engine process's ten options, each described once: the flag the shell
// writes, the controller's keyword, the table whose keys its words are, and
// its default. The entry script's argument parser, the controller's Python
// constructor and the desktop shell all read this list.
#pragma once

#include <array>
#include <string_view>

#include "vocabulary/choices.hpp"
#include "vocabulary/gestures.hpp"
#include "vocabulary/words.hpp"

namespace gestrix::app {

enum class OptionKind {
  kCameraIndex,  // an integer; anything else is refused
  kWord,         // a key of `table`; any other word means the default
  kLevel,        // a sensitivity level, clamped to the scale
};

struct EngineOption {
  std::string_view flag;     // as the shell writes it, followed by its value
  std::string_view keyword;  // the controller's keyword (and the settings field)
  OptionKind kind;
  std::string_view table;         // the module's table of valid words; empty for numbers
  std::string_view default_word;  // kWord: the default key
  int default_number;             // kCameraIndex and kLevel: the default value
  // kWord: whether a word is a key of `table`; null for numbers.
  bool (*is_key)(std::string_view word) = nullptr;
};

// In the order the shell writes them.
inline constexpr std::array<EngineOption, 10> kEngineOptions{{
    {"--camera", "camera_id", OptionKind::kCameraIndex, "", "", 0},
    {"--mode", "control_mode", OptionKind::kWord, "CONTROL_MODES", kDefaultMode, 0,
     &is_word_of<ControlMode>},
    {"--swipe-target", "swipe_target", OptionKind::kWord, "SWIPE_TARGETS", kDefaultSwipeTarget, 0,
     &is_word_of<SwipeTarget>},
    {"--swipe-axis", "swipe_axis", OptionKind::kWord, "SWIPE_AXES", kDefaultSwipeAxis, 0,
     &is_word_of<Axis>},
    {"--zoom-sensitivity", "zoom_sensitivity", OptionKind::kLevel, "SENSITIVITY_LABELS", "",
     kDefaultSensitivity},
    {"--drag-sensitivity", "drag_sensitivity", OptionKind::kLevel, "SENSITIVITY_LABELS", "",
     kDefaultSensitivity},
    {"--scroll-sensitivity", "scroll_sensitivity", OptionKind::kLevel, "SENSITIVITY_LABELS", "",
     kDefaultSensitivity},
    {"--swipe-sensitivity", "swipe_sensitivity", OptionKind::kLevel, "SENSITIVITY_LABELS", "",
     kDefaultSensitivity},
    {"--activation", "activation", OptionKind::kWord, "ACTIVATION_GESTURES", kDefaultActivation, 0,
     &is_word_of<ActivationGesture>},
    {"--deactivation", "deactivation", OptionKind::kWord, "DEACTIVATION_GESTURES",
     kDefaultDeactivation, 0, &is_word_of<DeactivationGesture>},
}};

// The option with this keyword; a keyword that is not one is a build error
// where it is used in a constant expression.
constexpr const EngineOption& engine_option(std::string_view keyword) {
  for (const EngineOption& option : kEngineOptions) {
    if (option.keyword == keyword) return option;
  }
  throw "no such engine option";
}

}  // namespace gestrix::app
