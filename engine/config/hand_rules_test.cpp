#include "engine/config/hand_rules.hpp"

#include <gtest/gtest.h>

namespace gestrix {
namespace {

TEST(FingerPredicates, ReadIndexToPinkyOnly) {
  struct Case {
    FingerFlags f;
    bool up, down, index;
  };
  const std::vector<Case> cases = {
      {{0, 1, 1, 1, 1}, true, false, false},  {{1, 1, 1, 1, 1}, true, false, false},
      {{1, 1, 1, 1, 0}, false, false, false}, {{1, 0, 0, 0, 0}, false, true, false},
      {{0, 0, 0, 0, 0}, false, true, false},  {{0, 0, 1, 0, 0}, false, false, false},
      {{1, 1, 0, 0, 0}, false, false, true},  {{0, 1, 0, 0, 0}, false, false, true},
      {{0, 1, 1, 0, 0}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingers_all_up(c.f), c.up);
    EXPECT_EQ(fingers_all_down(c.f), c.down);
    EXPECT_EQ(index_only(c.f), c.index);
  }
}

HandLandmarks with_points(Point thumb_mcp, Point thumb_tip, Point index_tip) {
  HandLandmarks h{};
  h[kThumbMcp] = thumb_mcp;
  h[kThumbTip] = thumb_tip;
  h[kIndexTip] = index_tip;
  return h;
}

TEST(HandSide, ThumbTipAgainstIndexTip) {
  EXPECT_EQ(detect_palm_or_back(with_points({}, {0.1, 0.1}, {0.2, 0.2})), HandSide::kPalm1);
  EXPECT_EQ(detect_palm_or_back(with_points({}, {0.3, 0.1}, {0.2, 0.2})), HandSide::kBack1);
  EXPECT_EQ(detect_palm_or_back(with_points({}, {0.1, 0.3}, {0.2, 0.2})), HandSide::kPalm2);
  EXPECT_EQ(detect_palm_or_back(with_points({}, {0.3, 0.3}, {0.2, 0.2})), HandSide::kBack2);
  EXPECT_EQ(detect_palm_or_back(with_points({}, {0.2, 0.9}, {0.2, 0.2})), std::nullopt);
}

TEST(ThumbDirection, HasADeadZoneOfTwoHundredths) {
  EXPECT_EQ(thumb_direction(with_points({0, 0.52}, {0, 0.50}, {})), Flip::kUp);
  EXPECT_EQ(thumb_direction(with_points({0, 0.50}, {0, 0.52}, {})), Flip::kDown);
  EXPECT_EQ(thumb_direction(with_points({0, 0.5199}, {0, 0.50}, {})), std::nullopt);
}

TEST(FingersFromLandmarks, TipsAgainstTheirJoints) {
  HandLandmarks h{};
  h[kThumbIp] = {0.5, 0};
  h[kThumbTip] = {0.5, 0};  // same x: thumb folded
  h[kIndexPip] = {0, 0.5};
  h[kIndexTip] = {0, 0.4};  // index tip above its joint
  h[kMiddlePip] = {0, 0.5};
  h[kMiddleTip] = {0, 0.5};  // level: folded
  EXPECT_EQ(fingers_from_landmarks(h), (FingerFlags{0, 1, 0, 0, 0}));
  h[kThumbTip].x = 0.6;
  h[kPinkyTip].y = -0.1;  // above its joint at 0
  EXPECT_EQ(fingers_from_landmarks(h), (FingerFlags{1, 1, 0, 0, 1}));
}

TEST(SwipeModeLabel, FollowsTheCameraFlip) {
  EXPECT_EQ(swipe_mode_label(false), "Mode 1:\nFwd LTR\nBack RTL");
  EXPECT_EQ(swipe_mode_label(true), "Mode 2:\nFwd RTL\nBack LTR");
}

}  // namespace
}  // namespace gestrix
