// The settings object turned into the engine's ten command-line flags. Every
// value comes from a fixed set of words; anything else takes the default.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/json.hpp"

namespace corvanti {

struct EngineArgs {
  std::string camera_name;  // for the log: the "camera" text as sent, else "Webcam"
  std::string camera_id;    // "1" for exactly "Mobile", else "0"
  std::string mode;
  std::string swipe_target;
  std::string swipe_axis;
  std::string zoom_sensitivity;
  std::string drag_sensitivity;
  std::string scroll_sensitivity;
  std::string swipe_sensitivity;
  std::string activation;
  std::string deactivation;

  // The ten flags in order, each followed by its value.
  std::vector<std::string> flags() const;
};

// `config` need not be an object: every key is then missing.
EngineArgs map_engine_args(const Json& config);

// A dial's value: a JSON integer 1 to 5 as its digits, anything else "3".
std::string sensitivity_arg(const Json& config, std::string_view key);

// The flag names in the order the engine receives them.
inline constexpr std::array<std::string_view, 10> kEngineFlagNames{"--camera",
                                                                   "--mode",
                                                                   "--swipe-target",
                                                                   "--swipe-axis",
                                                                   "--zoom-sensitivity",
                                                                   "--drag-sensitivity",
                                                                   "--scroll-sensitivity",
                                                                   "--swipe-sensitivity",
                                                                   "--activation",
                                                                   "--deactivation"};

}  // namespace corvanti
