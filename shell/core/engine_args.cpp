#include "shell/core/engine_args.hpp"

#include <stdexcept>

#include "vocabulary/choices.hpp"

namespace corvanti {
namespace {

using gestrix::app::engine_option;
using gestrix::app::EngineOption;
using gestrix::app::kEngineOptions;
using gestrix::app::OptionKind;

// The text of `key` when it is a JSON string, else nothing.
const std::string* string_member(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string value_of(const EngineOption& option, const Json& config) {
  switch (option.kind) {
    case OptionKind::kCameraIndex: {
      // Only the mobile camera has its own index; any other text is the webcam.
      const std::string* camera = string_member(config, gestrix::setting_key(option));
      return std::to_string((camera && *camera == gestrix::kMobileCameraName)
                                ? gestrix::kMobileCameraIndex
                                : option.default_number);
    }
    case OptionKind::kLevel:
      return sensitivity_arg(config, gestrix::setting_key(option));
    case OptionKind::kWord: {
      const std::string* word = string_member(config, gestrix::setting_key(option));
      return (word && option.is_key(*word)) ? *word : std::string(option.default_word);
    }
  }
  return {};
}

}  // namespace

std::string sensitivity_arg(const Json& config, std::string_view key) {
  if (config.is_object()) {
    const auto it = config.find(key);
    // Only a number written as an integer counts: 3.0, "3" and true do not.
    if (it != config.end() && it->is_number_integer()) {
      const std::int64_t level =
          it->is_number_unsigned()
              ? (it->get<std::uint64_t>() <= gestrix::kSensitivityMax ? it->get<std::int64_t>() : 0)
              : it->get<std::int64_t>();
      if (level >= gestrix::kSensitivityMin && level <= gestrix::kSensitivityMax) {
        return std::to_string(level);
      }
    }
  }
  return std::to_string(gestrix::kDefaultSensitivity);
}

EngineArgs map_engine_args(const Json& config) {
  EngineArgs args;
  const std::string* camera =
      string_member(config, gestrix::setting_key(engine_option("camera_id")));
  args.camera_name = camera ? *camera : std::string(kWebcamName);
  for (std::size_t i = 0; i < kEngineOptions.size(); ++i) {
    args.values[i] = value_of(kEngineOptions[i], config);
  }
  return args;
}

const std::string& EngineArgs::value(std::string_view keyword) const {
  for (std::size_t i = 0; i < kEngineOptions.size(); ++i) {
    if (kEngineOptions[i].keyword == keyword) return values[i];
  }
  throw std::logic_error("no engine option " + std::string(keyword));
}

std::vector<std::string> EngineArgs::flags() const {
  std::vector<std::string> words;
  words.reserve(2 * kEngineOptions.size());
  for (std::size_t i = 0; i < kEngineOptions.size(); ++i) {
    words.emplace_back(kEngineOptions[i].flag);
    words.push_back(values[i]);
  }
  return words;
}

}  // namespace corvanti
