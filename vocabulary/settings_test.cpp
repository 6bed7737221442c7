#include "vocabulary/settings.hpp"

#include <gtest/gtest.h>

#include <set>

namespace gestrix {
namespace {

TEST(Settings, KeysAreUniqueAndTheShellsOwnSwitchSetsNoOption) {
  std::set<std::string_view> keys;
  for (const Setting& setting : kSettings) EXPECT_TRUE(keys.insert(setting.key).second);
  std::size_t own = 0;
  for (const Setting& setting : kSettings) own += setting.option.empty() ? 1 : 0;
  EXPECT_EQ(own, 1u);
}

// Two keys differ from the engine's keyword; the others are the keyword.
TEST(Settings, KeyOfEachEngineOption) {
  for (const app::EngineOption& option : app::kEngineOptions) {
    const std::string_view expected = option.keyword == "camera_id"      ? "camera"
                                      : option.keyword == "control_mode" ? "mode"
                                                                         : option.keyword;
    EXPECT_EQ(setting_key(option), expected) << option.keyword;
  }
}

}  // namespace
}  // namespace gestrix
