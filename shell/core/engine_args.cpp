#include "shell/core/engine_args.hpp"

#include "engine/config/tables.hpp"

namespace corvanti {
namespace {

// The text of `key` when it is a JSON string, else nothing.
const std::string* string_member(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The word of `key` when it is exactly a key of the engine's `table`, else
// the table's default.
template <typename Table>
std::string word_arg(const Json& config, std::string_view key, const Table& table,
                     std::string_view fallback) {
  if (const std::string* word = string_member(config, key)) {
    if (gestrix::find_entry(table, *word) != nullptr) return *word;
  }
  return std::string(fallback);
}

}  // namespace

std::string sensitivity_arg(const Json& config, std::string_view key) {
  if (config.is_object()) {
    const auto it = config.find(key);
    // Only a number written as an integer counts: 3.0, "3" and true do not.
    if (it != config.end() && it->is_number_integer()) {
      const std::int64_t level = it->is_number_unsigned()
                                     ? (it->get<std::uint64_t>() <= 5 ? it->get<std::int64_t>() : 0)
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
  const std::string* camera = string_member(config, "camera");
  static const std::string kDefaultCameraName = "Webcam";
  args.camera_name = camera ? *camera : kDefaultCameraName;
  args.camera_id = std::string(1, (camera && *camera == "Mobile") ? '1' : '0');
  args.mode = word_arg(config, "mode", gestrix::kControlModes, gestrix::kDefaultMode);
  args.swipe_target =
      word_arg(config, "swipe_target", gestrix::kSwipeTargets, gestrix::kDefaultSwipeTarget);
  args.swipe_axis = word_arg(config, "swipe_axis", gestrix::kSwipeAxes, gestrix::kDefaultSwipeAxis);
  args.zoom_sensitivity = sensitivity_arg(config, "zoom_sensitivity");
  args.drag_sensitivity = sensitivity_arg(config, "drag_sensitivity");
  args.scroll_sensitivity = sensitivity_arg(config, "scroll_sensitivity");
  args.swipe_sensitivity = sensitivity_arg(config, "swipe_sensitivity");
  args.activation =
      word_arg(config, "activation", gestrix::kActivationGestures, gestrix::kDefaultActivation);
  args.deactivation = word_arg(config, "deactivation", gestrix::kDeactivationGestures,
                               gestrix::kDefaultDeactivation);
  return args;
}

std::vector<std::string> EngineArgs::flags() const {
  const std::string* values[] = {&camera_id,          &mode,
                                 &swipe_target,       &swipe_axis,
                                 &zoom_sensitivity,   &drag_sensitivity,
                                 &scroll_sensitivity, &swipe_sensitivity,
                                 &activation,         &deactivation};
  std::vector<std::string> words;
  words.reserve(20);
  const auto& names = kEngineFlagNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    words.emplace_back(names[i]);
    words.push_back(*values[i]);
  }
  return words;
}

}  // namespace corvanti
