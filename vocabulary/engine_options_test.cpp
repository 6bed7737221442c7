#include "vocabulary/engine_options.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace gestrix::app {
namespace {

// The keys of the table an option names, read from the table itself.
bool is_key(std::string_view table, std::string_view word) {
  if (table == "CONTROL_MODES") return find_entry(kControlModes, word) != nullptr;
  if (table == "SWIPE_TARGETS") return find_entry(kSwipeTargets, word) != nullptr;
  if (table == "SWIPE_AXES") return find_entry(kSwipeAxes, word) != nullptr;
  if (table == "ACTIVATION_GESTURES") return find_entry(kActivationGestures, word) != nullptr;
  if (table == "DEACTIVATION_GESTURES") return find_entry(kDeactivationGestures, word) != nullptr;
  return false;
}

// The words an option accepts are exactly the keys of the table it names.
bool accepts_its_table(const EngineOption& o) {
  const std::string_view samples[] = {"navigate",     "swipe",        "scroll",     "slides",
                                      "reels",        "horizontal",   "vertical",   "classic",
                                      "palm_hold",    "victory_hold", "thumb_tuck", "pinky_hold",
                                      "back_of_hand", "Navigate",     "",           "zoom"};
  for (std::string_view word : samples) {
    if (o.is_key(word) != is_key(o.table, word)) return false;
  }
  return true;
}

TEST(EngineOptions, EachOptionIsWellFormedAndUnique) {
  std::set<std::string_view> flags, keywords;
  for (const EngineOption& o : kEngineOptions) {
    EXPECT_TRUE(o.flag.starts_with("--")) << o.flag;
    EXPECT_TRUE(flags.insert(o.flag).second) << o.flag;
    EXPECT_TRUE(keywords.insert(o.keyword).second) << o.keyword;
    switch (o.kind) {
      case OptionKind::kWord:
        EXPECT_TRUE(is_key(o.table, o.default_word)) << o.keyword;
        ASSERT_NE(o.is_key, nullptr) << o.keyword;
        EXPECT_TRUE(accepts_its_table(o)) << o.keyword;
        break;
      case OptionKind::kLevel:
        EXPECT_EQ(o.is_key, nullptr) << o.keyword;
        EXPECT_GE(o.default_number, kSensitivityMin) << o.keyword;
        EXPECT_LE(o.default_number, kSensitivityMax) << o.keyword;
        EXPECT_EQ(o.table, "SENSITIVITY_LABELS");
        break;
      case OptionKind::kCameraIndex:
        EXPECT_TRUE(o.table.empty());
        break;
    }
  }
}

TEST(EngineOptions, TheFourDialsFollowTheSensitivityFeatures) {
  std::size_t dial = 0;
  for (const EngineOption& o : kEngineOptions) {
    if (o.kind != OptionKind::kLevel) continue;
    ASSERT_LT(dial, kSensitivityFeatures.size());
    EXPECT_EQ(o.keyword, std::string(kSensitivityFeatures[dial++]) + "_sensitivity");
  }
  EXPECT_EQ(dial, kSensitivityFeatures.size());
}

TEST(EngineOptions, FoundByKeywordAtCompileTime) {
  static_assert(engine_option("swipe_axis").flag == "--swipe-axis");
  static_assert(engine_option("camera_id").kind == OptionKind::kCameraIndex);
  EXPECT_EQ(engine_option("deactivation").default_word, kDefaultDeactivation);
}

}  // namespace
}  // namespace gestrix::app
