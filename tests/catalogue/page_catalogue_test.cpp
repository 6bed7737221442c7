// The panel page keeps its own copy of the gesture catalogue and of the words
// its choice buttons send. The page only draws them, the engine runs them from
// the vocabulary's tables: these tests hold the two copies together.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vocabulary/choices.hpp"
#include "vocabulary/engine_options.hpp"
#include "vocabulary/gestures.hpp"
#include "vocabulary/settings.hpp"

namespace gestrix {
namespace {

using Json = nlohmann::json;

const std::string& page() {
  static const std::string text = [] {
    std::ifstream in(PAGE_HTML);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return text;
}

// What lies between the opening tag of the element with this id and the next
// closing `tag`: enough for the page's flat blocks, which nest no `tag`.
std::string element_body(std::string_view id, std::string_view tag) {
  const std::string& html = page();
  const auto at = html.find("id=\"" + std::string(id) + "\"");
  if (at == std::string::npos) throw std::runtime_error("the page has no #" + std::string(id));
  const auto open_end = html.find('>', at);
  const auto close = html.find("</" + std::string(tag) + ">", open_end);
  if (open_end == std::string::npos || close == std::string::npos) {
    throw std::runtime_error("#" + std::string(id) + " is not closed");
  }
  return html.substr(open_end + 1, close - open_end - 1);
}

const Json& catalogue() {
  static const Json json = Json::parse(element_body("gesture-catalogue", "script"));
  return json;
}

struct Group {
  const char* key;
  std::span<const GestureEntry> engine;
};
const Group kGroups[] = {
    {"activation", kActivationGestures},
    {"deactivation", kDeactivationGestures},
};

// The page's entry with this id, or null.
const Json* page_entry(const Group& group, std::string_view id) {
  for (const Json& entry : catalogue().at(group.key)) {
    if (entry.at("id") == id) return &entry;
  }
  return nullptr;
}

TEST(PageCatalogue, ListsTheEnginesGesturesInItsOrder) {
  for (const Group& group : kGroups) {
    std::vector<std::string> page_ids;
    for (const Json& entry : catalogue().at(group.key)) page_ids.push_back(entry.at("id"));
    std::vector<std::string> engine_ids;
    for (const GestureEntry& entry : group.engine) engine_ids.emplace_back(entry.id);
    EXPECT_EQ(page_ids, engine_ids) << group.key;
  }
}

// One pictogram per step, drawn with the fingers of that step's pose; a finger
// the pose leaves free may be drawn either way.
TEST(PageCatalogue, DrawsEachStepWithItsPose) {
  for (const Group& group : kGroups) {
    for (const GestureEntry& gesture : group.engine) {
      SCOPED_TRACE(std::string(group.key) + " " + std::string(gesture.id));
      const Json* entry = page_entry(group, gesture.id);
      ASSERT_NE(entry, nullptr);
      const Json& poses = entry->at("poses");
      ASSERT_EQ(poses.size(), gesture.steps.size());
      for (std::size_t step = 0; step < gesture.steps.size(); ++step) {
        SCOPED_TRACE(std::string(gesture.steps[step]));
        const PosePattern* pattern = find_pose(gesture.steps[step]);
        ASSERT_NE(pattern, nullptr) << "the step is no pose of the engine";
        const Json& flags = poses[step];
        ASSERT_TRUE(flags.is_array());
        ASSERT_EQ(flags.size(), pattern->size());
        for (std::size_t finger = 0; finger < pattern->size(); ++finger) {
          ASSERT_TRUE(flags[finger] == 0 || flags[finger] == 1) << flags;
          if ((*pattern)[finger]) {
            EXPECT_EQ(flags[finger], *(*pattern)[finger]) << "finger " << finger;
          }
        }
      }
    }
  }
}

// The page tells what else a gesture asks: the side facing the camera (the
// back drawn mirrored), the hold time in its hint, and keeping still as a tag.
TEST(PageCatalogue, ShowsFacingHoldAndStillness) {
  const std::regex hold_text(R"(Hold (\d+(?:\.\d+)?)s)");
  for (const Group& group : kGroups) {
    for (const GestureEntry& gesture : group.engine) {
      SCOPED_TRACE(std::string(group.key) + " " + std::string(gesture.id));
      const Json* entry = page_entry(group, gesture.id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->value("back", false), gesture.facing == to_word(Facing::kBack));

      const std::string hint = entry->at("hint");
      std::smatch hold;
      if (gesture.hold > 0) {
        ASSERT_TRUE(std::regex_search(hint, hold, hold_text)) << hint;
        EXPECT_DOUBLE_EQ(std::stod(hold[1].str()), gesture.hold) << hint;
      } else {
        EXPECT_FALSE(std::regex_search(hint, hold, hold_text)) << hint;
      }

      bool still = false;
      for (const Json& tag : entry->value("tags", Json::array()))
        still |= tag.at("text") == "hold still";
      EXPECT_EQ(still, gesture.still);
    }
  }
}

// The page's name is the engine's label, or its beginning when the page moves
// the hold into the hint.
TEST(PageCatalogue, NamesAreTheEnginesLabels) {
  for (const Group& group : kGroups) {
    for (const GestureEntry& gesture : group.engine) {
      const Json* entry = page_entry(group, gesture.id);
      ASSERT_NE(entry, nullptr) << gesture.id;
      const std::string name = entry->at("name");
      EXPECT_FALSE(name.empty()) << gesture.id;
      EXPECT_TRUE(gesture.label.starts_with(name)) << gesture.id << ": " << name;
    }
  }
}

struct Button {
  std::string value;
  std::string label;
  bool pressed;
};

// The buttons of a segmented choice: the word each sends, its first line of
// text, and whether the markup presses it before any script runs.
std::vector<Button> segment(std::string_view id) {
  static const std::regex button_markup(
      R"re(<button[^>]*\bvalue="([^"]*)"[^>]*\baria-pressed="(true|false)"[^>]*>\s*<span>([^<]*)</span>)re");
  const std::string body = element_body(id, "div");
  std::vector<Button> buttons;
  for (std::sregex_iterator it(body.begin(), body.end(), button_markup), end; it != end; ++it) {
    const std::string label = std::regex_replace((*it)[3].str(), std::regex("&amp;"), "&");
    buttons.push_back({(*it)[1], label, (*it)[2] == "true"});
  }
  return buttons;
}

template <class Table>
void expect_segment_is_table(std::string_view id, const Table& table, std::string_view fallback) {
  SCOPED_TRACE(std::string(id));
  const std::vector<Button> buttons = segment(id);
  ASSERT_EQ(buttons.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(buttons[i].value, table[i].id);
    EXPECT_EQ(buttons[i].label, table[i].label);
    EXPECT_EQ(buttons[i].pressed, table[i].id == fallback) << buttons[i].value;
  }
}

// Mode, swipe target and axis: the engine's words, labels and order, with its
// default pressed.
TEST(PageCatalogue, ChoicesSendTheEnginesWords) {
  expect_segment_is_table("mode-seg", kControlModes, kDefaultMode);
  expect_segment_is_table("swipe-target-seg", kSwipeTargets, kDefaultSwipeTarget);
  expect_segment_is_table("swipe-axis-seg", kSwipeAxes, kDefaultSwipeAxis);
}

// The camera names the shell turns into the engine's camera index, the webcam
// pressed.
TEST(PageCatalogue, CamerasAreTheOnesTheShellMaps) {
  const std::vector<Button> buttons = segment("camera-seg");
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].value, kWebcamName);
  EXPECT_TRUE(buttons[0].pressed);
  EXPECT_EQ(buttons[1].value, kMobileCameraName);
  EXPECT_FALSE(buttons[1].pressed);
}

// The text a page constant is set to: `const NAME = <text>;`.
std::string page_constant(std::string_view name) {
  const std::regex declaration("const " + std::string(name) + R"( = ([^;]*);)");
  std::smatch match;
  if (!std::regex_search(page(), match, declaration)) {
    throw std::runtime_error("the page has no constant " + std::string(name));
  }
  return match[1];
}

TEST(PageCatalogue, SensitivityScaleIsTheEngines) {
  EXPECT_EQ(std::stoi(page_constant("DEFAULT_SENSITIVITY")), kDefaultSensitivity);
  const std::string labels = page_constant("SENSITIVITY_LABELS");
  const std::regex pair(R"re((\d+): "([^"]*)")re");
  std::vector<std::pair<int, std::string>> page_labels;
  for (std::sregex_iterator it(labels.begin(), labels.end(), pair), end; it != end; ++it) {
    page_labels.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  }
  std::vector<std::pair<int, std::string>> engine_labels;
  for (const SensitivityLabel& label : kSensitivityLabels) {
    engine_labels.emplace_back(label.level, label.text);
  }
  EXPECT_EQ(page_labels, engine_labels) << labels;
  EXPECT_EQ(kSensitivityLabels.front().level, kSensitivityMin);
  EXPECT_EQ(kSensitivityLabels.back().level, kSensitivityMax);
}

// A setting's value as the page's script writes it.
std::string js_literal(const SettingValue& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<int>(&value)) return std::to_string(*number);
  std::string text;
  text += '"';
  text += std::get<std::string_view>(value);
  text += '"';
  return text;
}

// What the page starts from, and shows for a setting that is missing or one
// the engine does not know, is what the engine runs with: the settings' keys
// in their order, each with its default.
TEST(PageCatalogue, StartsFromTheEnginesDefaults) {
  const std::string body = page_constant("config");
  const std::regex field(R"((\w+): ([^,\n]+),)");
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it) {
    fields.emplace_back((*it)[1], (*it)[2]);
  }
  ASSERT_EQ(fields.size(), kSettings.size()) << body;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Setting& setting = kSettings[i];
    auto [key, value] = fields[i];
    EXPECT_EQ(key, setting.key);
    if (value == "DEFAULT_SENSITIVITY") value = page_constant("DEFAULT_SENSITIVITY");
    EXPECT_EQ(value, js_literal(default_of(setting))) << key;
  }
}

// The keys the page's controls write: each is a setting, and each dial sets
// one of the engine's sensitivity levels.
std::vector<std::string> control_keys(std::string_view constant) {
  const std::string body = page_constant(constant);
  const std::regex key(R"re(key: "(\w+)")re");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(body.begin(), body.end(), key), end; it != end; ++it) {
    keys.emplace_back((*it)[1]);
  }
  return keys;
}

const Setting* setting_named(std::string_view key) {
  for (const Setting& setting : kSettings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

TEST(PageCatalogue, ControlsWriteSettingsKeys) {
  for (const char* constant : {"DIALS", "SEGMENTS"}) {
    const std::vector<std::string> keys = control_keys(constant);
    EXPECT_FALSE(keys.empty()) << constant;
    for (const std::string& key : keys) {
      EXPECT_NE(setting_named(key), nullptr) << constant << ": " << key;
    }
  }
  for (const std::string& key : control_keys("DIALS")) {
    const Setting* setting = setting_named(key);
    if (setting == nullptr) continue;
    const app::EngineOption* option = nullptr;
    for (const app::EngineOption& o : app::kEngineOptions) {
      if (o.keyword == setting->option) option = &o;
    }
    ASSERT_NE(option, nullptr) << key;
    EXPECT_EQ(option->kind, app::OptionKind::kLevel) << key;
  }
}

}  // namespace
}  // namespace gestrix
