#include "engine/config/tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace gestrix {
namespace {

template <typename Table>
std::vector<std::string> ids(const Table& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.emplace_back(entry.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(Tables, IdsInOrder) {
  Ids poses;
  for (const auto& pose : kPoses) poses.emplace_back(pose.name);
  EXPECT_EQ(poses, (Ids{"open_palm", "thumb_only", "thumb_index", "four_up", "three_up", "victory",
                        "pinky_only", "fist"}));
  EXPECT_EQ(ids(kActivationGestures), (Ids{"classic", "palm_hold", "victory_hold"}));
  EXPECT_EQ(ids(kDeactivationGestures), (Ids{"thumb_tuck", "pinky_hold", "back_of_hand"}));
  EXPECT_EQ(ids(kControlModes), (Ids{"navigate", "swipe", "scroll"}));
  EXPECT_EQ(ids(kSwipeTargets), (Ids{"slides", "reels"}));
  EXPECT_EQ(ids(kSwipeAxes), (Ids{"horizontal", "vertical"}));
  EXPECT_EQ(ids(kSwipeTuning), ids(kSwipeTargets));
}

TEST(Tables, GestureEntries) {
  struct Row {
    const GestureEntry& entry;
    std::string label;
    Ids steps;
    double hold;
    std::string facing;
    bool still;
  };
  const Row rows[] = {
      {kActivationGestures[0],
       "Thumb → L → Open palm",
       {"thumb_only", "thumb_index", "open_palm"},
       0.0,
       "",
       false},
      {kActivationGestures[1], "Hold an open palm", {"open_palm"}, 1.2, "", false},
      {kActivationGestures[2], "Hold a peace sign", {"victory"}, 1.0, "", false},
      {kDeactivationGestures[0],
       "Open palm → tuck thumb, hold",
       {"open_palm", "four_up"},
       1.0,
       "",
       false},
      {kDeactivationGestures[1], "Hold pinky out", {"pinky_only"}, 1.0, "", false},
      {kDeactivationGestures[2],
       "Turn hand away, tuck thumb, hold still",
       {"four_up"},
       0.8,
       "back",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.entry.id));
    EXPECT_EQ(row.entry.label, row.label);
    EXPECT_EQ(Ids(row.entry.steps.begin(), row.entry.steps.end()), row.steps);
    EXPECT_EQ(row.entry.hold, row.hold);
    EXPECT_EQ(row.entry.facing, row.facing);
    EXPECT_EQ(row.entry.still, row.still);
  }
}

TEST(Tables, Invariants) {
  for (const auto* table : {&kActivationGestures, &kDeactivationGestures}) {
    for (const auto& gesture : *table) {
      for (auto step : gesture.steps) EXPECT_NE(find_pose(step), nullptr) << step;
    }
  }
  EXPECT_NE(find_entry(kActivationGestures, kDefaultActivation), nullptr);
  EXPECT_NE(find_entry(kDeactivationGestures, kDefaultDeactivation), nullptr);
  EXPECT_NE(find_entry(kControlModes, kDefaultMode), nullptr);
  EXPECT_NE(find_entry(kSwipeTargets, kDefaultSwipeTarget), nullptr);
  EXPECT_NE(find_entry(kSwipeAxes, kDefaultSwipeAxis), nullptr);
  EXPECT_LE(kSensitivityMin, kDefaultSensitivity);
  EXPECT_LE(kDefaultSensitivity, kSensitivityMax);
  std::set<std::string_view> apps;
  for (const auto& entry : kZoomMethods) apps.insert(entry.app_id);
  EXPECT_EQ(apps.size(), kZoomMethods.size()) << "zoom method ids are unique";
}

TEST(Tables, ZoomMethodsSplitAsListed) {
  int keys = 0;
  for (const auto& entry : kZoomMethods) keys += entry.method == ZoomMethod::kKeys;
  EXPECT_EQ(kZoomMethods.size(), 60u);
  EXPECT_EQ(keys, 24);
  EXPECT_EQ(kZoomMethods.front().app_id, "com.electron.realtimeboard");
  EXPECT_EQ(kZoomMethods[33].app_id, "chatgpt.exe");
  EXPECT_EQ(kZoomMethods.back().app_id, "notion");
}

TEST(Tables, UnknownIdsTakeTheDefault) {
  EXPECT_EQ(control_mode_or_default("zoom").id, "navigate");
  EXPECT_EQ(control_mode_or_default("scroll").label, "Scroll");
  EXPECT_EQ(activation_or_default("").id, "classic");
  EXPECT_EQ(activation_or_default("victory_hold").hold, 1.0);
  EXPECT_EQ(deactivation_or_default("Back_of_hand").id, "thumb_tuck");
  EXPECT_EQ(swipe_target_or_default("reels").next_emoji, "👇");
  EXPECT_EQ(swipe_target_or_default("feeds").id, "slides");
  EXPECT_EQ(swipe_axis_or_default("diagonal").id, "horizontal");
  EXPECT_EQ(swipe_tuning_or_default("reels").floor, 0.075);
  EXPECT_EQ(swipe_tuning_or_default("nope").spans, 0.75);
}

TEST(Tables, SpecOfEntry) {
  const GestureSpec classic = spec_of(kActivationGestures[0]);
  EXPECT_EQ(classic.label, "Thumb → L → Open palm");
  EXPECT_EQ(classic.steps.size(), 3u);
  EXPECT_FALSE(classic.facing.has_value());
  const GestureSpec back = spec_of(kDeactivationGestures[2]);
  EXPECT_EQ(back.facing, "back");
  EXPECT_TRUE(back.still);
}

TEST(Tables, ZoomMethodWords) {
  EXPECT_EQ(parse_zoom_method("scroll"), ZoomMethod::kScroll);
  EXPECT_EQ(parse_zoom_method("keys"), ZoomMethod::kKeys);
  EXPECT_FALSE(parse_zoom_method("Keys"));
  EXPECT_FALSE(parse_zoom_method("keys "));
  EXPECT_EQ(zoom_method_name(ZoomMethod::kKeys), "keys");
}

}  // namespace
}  // namespace gestrix
