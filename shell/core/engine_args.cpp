#include "shell/core/engine_args.hpp"

#include <stdexcept>

#include "vocabulary/choices.hpp"
#include "vocabulary/engine_options.hpp"

namespace corvanti {
namespace {

using gestrix::app::EngineOption;
using gestrix::app::OptionKind;

// The settings object names two options differently from the engine.
std::string_view settings_key(const EngineOption& option) {
  if (option.keyword == "camera_id") return "camera";
  if (option.keyword == "control_mode") return "mode";
  return option.keyword;
}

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
      const std::string* camera = string_member(config, settings_key(option));
      return std::to_string((camera && *camera == "Mobile") ? 1 : option.default_number);
    }
    case OptionKind::kLevel:
      return sensitivity_arg(config, settings_key(option));
    case OptionKind::kWord: {
      const std::string* word = string_member(config, settings_key(option));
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
  using gestrix::app::engine_option;
  EngineArgs args;
  const std::string* camera = string_member(config, "camera");
  args.camera_name = camera ? *camera : std::string(kWebcamName);
  args.camera_id = value_of(engine_option("camera_id"), config);
  args.mode = value_of(engine_option("control_mode"), config);
  args.swipe_target = value_of(engine_option("swipe_target"), config);
  args.swipe_axis = value_of(engine_option("swipe_axis"), config);
  args.zoom_sensitivity = value_of(engine_option("zoom_sensitivity"), config);
  args.drag_sensitivity = value_of(engine_option("drag_sensitivity"), config);
  args.scroll_sensitivity = value_of(engine_option("scroll_sensitivity"), config);
  args.swipe_sensitivity = value_of(engine_option("swipe_sensitivity"), config);
  args.activation = value_of(engine_option("activation"), config);
  args.deactivation = value_of(engine_option("deactivation"), config);
  return args;
}

const std::string& EngineArgs::value(std::string_view keyword) const {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"camera_id", &camera_id},
      {"control_mode", &mode},
      {"swipe_target", &swipe_target},
      {"swipe_axis", &swipe_axis},
      {"zoom_sensitivity", &zoom_sensitivity},
      {"drag_sensitivity", &drag_sensitivity},
      {"scroll_sensitivity", &scroll_sensitivity},
      {"swipe_sensitivity", &swipe_sensitivity},
      {"activation", &activation},
      {"deactivation", &deactivation}};
  for (const auto& [name, field] : fields) {
    if (name == keyword) return *field;
  }
  throw std::logic_error("no engine option " + std::string(keyword));
}

std::vector<std::string> EngineArgs::flags() const {
  std::vector<std::string> words;
  words.reserve(2 * gestrix::app::kEngineOptions.size());
  for (const EngineOption& option : gestrix::app::kEngineOptions) {
    words.emplace_back(option.flag);
    words.push_back(value(option.keyword));
  }
  return words;
}

}  // namespace corvanti
