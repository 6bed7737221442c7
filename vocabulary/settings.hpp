// The keys of the settings object the panel saves and the shell keeps, each
// named once, in the order of the defaults. Every key but the shell's own
// switch sets one engine option; the store's defaults and the engine's
// command line are both read from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "vocabulary/engine_options.hpp"

namespace gestrix {

// The cameras the panel offers, by the names it saves; only the mobile one has
// an index of its own.
inline constexpr std::string_view kWebcamName = "Webcam";
inline constexpr std::string_view kMobileCameraName = "Mobile";
inline constexpr int kMobileCameraIndex = 1;

struct Setting {
  std::string_view key;     // in the settings object
  std::string_view option;  // the engine option's keyword; empty: a switch of the shell's, off
};

inline constexpr std::array<Setting, 11> kSettings{{
    {"camera", "camera_id"},
    {"autostart", ""},
    {"mode", "control_mode"},
    {"swipe_target", "swipe_target"},
    {"swipe_axis", "swipe_axis"},
    {"zoom_sensitivity", "zoom_sensitivity"},
    {"drag_sensitivity", "drag_sensitivity"},
    {"scroll_sensitivity", "scroll_sensitivity"},
    {"swipe_sensitivity", "swipe_sensitivity"},
    {"activation", "activation"},
    {"deactivation", "deactivation"},
}};

// The settings key that sets the engine option `option`; an option no key
// sets is a build error where it is used in a constant expression.
constexpr std::string_view setting_key(const app::EngineOption& option) {
  for (const Setting& setting : kSettings) {
    if (setting.option == option.keyword) return setting.key;
  }
  throw "no setting sets this engine option";
}

// A setting's value until the user chooses: the shell's switch is off, the
// camera is saved by its name, and every other key starts where the engine
// would.
using SettingValue = std::variant<bool, std::string_view, int>;
constexpr SettingValue default_of(const Setting& setting) {
  if (setting.option.empty()) return false;
  const app::EngineOption& option = app::engine_option(setting.option);
  switch (option.kind) {
    case app::OptionKind::kCameraIndex:
      return kWebcamName;
    case app::OptionKind::kWord:
      return option.default_word;
    case app::OptionKind::kLevel:
      return option.default_number;
  }
  return false;
}

namespace detail {
// Every engine option is set by exactly one key, and every key names an option
// that exists.
constexpr bool settings_cover_the_options() {
  for (const app::EngineOption& option : app::kEngineOptions) {
    std::size_t keys = 0;
    for (const Setting& setting : kSettings) keys += setting.option == option.keyword ? 1 : 0;
    if (keys != 1) return false;
  }
  for (const Setting& setting : kSettings) {
    if (!setting.option.empty()) (void)app::engine_option(setting.option);
  }
  return true;
}
}  // namespace detail
static_assert(detail::settings_cover_the_options());

}  // namespace gestrix
