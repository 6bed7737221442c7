#include "engine/config/pose.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "engine/config/tables.hpp"

namespace gestrix {
namespace {

// A host's finger value: its number, or nothing for a value equal to no number.
using FingerValue = std::optional<double>;
using Values = std::vector<FingerValue>;

using gestrix::pose_matches;
bool pose_matches(const Values& fingers, std::string_view pose_name) {
  const PosePattern* wanted = find_pose(pose_name);
  return wanted != nullptr &&
         satisfies(*wanted, fingers.begin(), fingers.end(),
                   [](const FingerValue& flag, int want) { return flag && *flag == want; });
}

TEST(PoseMatches, Table) {
  const FingerValue none = std::nullopt;
  const struct {
    Values fingers;
    const char* pose;
    bool match;
  } cases[] = {
      {{1, 0, 0, 0, 0}, "thumb_only", true},
      {{1, 1, 0, 0, 0}, "thumb_only", false},
      {{1, 1, 0, 0, 0}, "thumb_index", true},
      {{1, 0, 0, 0, 0}, "fist", true},  // the fist leaves the thumb free
      {{0, 0, 0, 0, 0}, "fist", true},
      {{0, 0, 0, 0, 0}, "thumb_only", false},
      {{1, 1, 1, 1, 1}, "open_palm", true},
      {{0, 1, 1, 1, 1}, "four_up", true},
      {{0, 1, 1, 1, 0}, "three_up", true},
      {{0, 1, 1, 0, 0}, "victory", true},
      {{0, 0, 0, 0, 1}, "pinky_only", true},
      {{1, 1, 1, 1, 1}, "no_such_pose", false},
      {{1, 0}, "thumb_only", true},  // only the shorter length is compared
      {{}, "open_palm", true},
      {{}, "no_such_pose", false},
      {{1, 0, 0, 0, 0, 1}, "thumb_only", true},   // a sixth flag is ignored
      {{none, 0, 0, 0, 0}, "fist", true},         // a free finger is not compared
      {{none, 0, 0, 0, 0}, "thumb_only", false},  // no number equals 1
      {{2, 0, 0, 0, 0}, "thumb_only", false},
      {{0.5, 0, 0, 0, 0}, "fist", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pose_matches(c.fingers, c.pose), c.match)
        << c.pose << " with " << c.fingers.size() << " flags";
  }
}

TEST(PoseMatches, EngineFlags) {
  EXPECT_TRUE(pose_matches(FingerFlags{1, 0, 0, 0, 0}, PoseId::kThumbOnly));
  EXPECT_TRUE(pose_matches(FingerFlags{1, 0, 0, 0, 0}, PoseId::kFist));
  EXPECT_FALSE(pose_matches(FingerFlags{0, 1, 1, 1, 1}, PoseId::kOpenPalm));
}

TEST(PalmFacing, Table) {
  const struct {
    Point wrist, index, pinky;
    std::optional<Facing> facing;
  } cases[] = {
      // normal_z = ix*py - iy*px = (-0.1)(-0.25) - (-0.3)(0.1) = 0.055
      {{0.5, 0.8}, {0.4, 0.5}, {0.6, 0.55}, Facing::kBack},
      {{0.5, 0.8}, {0.6, 0.55}, {0.4, 0.5}, Facing::kPalm},            // knuckles swapped
      {{0.5, 0.8}, {0.5, 0.5}, {0.5, 0.6}, std::nullopt},              // one line
      {{0, 0}, {0.003, 0}, {0, 0.003}, std::nullopt},                  // 0.9e-05: nearly one line
      {{0, 0}, {0, 0.004}, {0.004, 0}, Facing::kPalm},                 // -1.6e-05
      {{0.5, 0.8, 9}, {0.4, 0.5, -9}, {0.6, 0.55, 3}, Facing::kBack},  // depth plays no part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(palm_facing(c.wrist, c.index, c.pinky), c.facing)
        << c.index.x << "," << c.index.y << " / " << c.pinky.x << "," << c.pinky.y;
  }
}

TEST(PalmFacing, BoundaryOfTheDeadBand) {
  // normal_z exactly +-1e-05 is decided; just below is not.
  EXPECT_EQ(palm_facing({0, 0}, {1e-05, 0}, {0, 1}), Facing::kBack);
  EXPECT_EQ(palm_facing({0, 0}, {0, 1}, {1e-05, 0}), Facing::kPalm);
  EXPECT_EQ(palm_facing({0, 0}, {0.99e-05, 0}, {0, 1}), std::nullopt);
}

TEST(PalmFacing, FromLandmarks) {
  HandLandmarks hand{};
  hand[kWrist] = {0.5, 0.8};
  hand[kIndexMcp] = {0.4, 0.5};
  hand[kPinkyMcp] = {0.6, 0.55};
  EXPECT_EQ(palm_facing(hand), Facing::kBack);
  EXPECT_EQ(to_word(Facing::kBack), "back");
  EXPECT_EQ(to_word(Facing::kPalm), "palm");
}

}  // namespace
}  // namespace gestrix
