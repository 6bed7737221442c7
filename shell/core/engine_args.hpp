// The settings object turned into the engine's ten command-line flags, as the
// engine describes its options. Every value comes from a fixed set of words;
// anything else takes the default.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/json.hpp"
#include "vocabulary/engine_options.hpp"
#include "vocabulary/settings.hpp"

namespace corvanti {

// The camera the settings name when none is chosen.
using gestrix::kWebcamName;

struct EngineArgs {
  std::string camera_name;  // for the log: the "camera" text as sent, else "Webcam"
  // Each engine option's value, in the engine's order of its options.
  std::array<std::string, gestrix::app::kEngineOptions.size()> values;

  // The ten flags in the engine's order, each followed by its value.
  std::vector<std::string> flags() const;
  // The value of the option with the engine keyword `keyword`.
  const std::string& value(std::string_view keyword) const;
};

// `config` need not be an object: every key is then missing.
EngineArgs map_engine_args(const Json& config);

// A dial's value: a JSON integer 1 to 5 as its digits, anything else "3".
std::string sensitivity_arg(const Json& config, std::string_view key);

}  // namespace corvanti
