#include "engine/config/stillness.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace gestrix {
namespace {

StillnessTracker with(const std::vector<Point>& wrists) {
  StillnessTracker t;
  for (const auto& w : wrists) t.add(std::optional<Point>(w));
  return t;
}

TEST(Stillness, RangeNeedsMinSamples) {
  const Point p{0.5, 0.5};
  StillnessTracker three = with({p, p, p});
  EXPECT_FALSE(three.movement_range().has_value());
  EXPECT_FALSE(three.is_still());
  StillnessTracker four = with({p, p, p, p});
  EXPECT_EQ(four.movement_range(), 0.0);
  EXPECT_TRUE(four.is_still());
}

TEST(Stillness, RangeIsTheLargerExtent) {
  const struct {
    std::vector<Point> wrists;
    double range;
    bool still;
  } cases[] = {
      {{{0.5, 0.5}, {0.51, 0.5}, {0.5, 0.52}, {0.505, 0.51}}, 0.02, false},
      {{{0.25, 0.5}, {0.25, 0.5}, {0.25, 0.5}, {0.25 + 0.0135, 0.5}}, 0.0135, true},
      {{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.125}}, 0.125, false},
  };
  for (const auto& c : cases) {
    const StillnessTracker t = with(c.wrists);
    ASSERT_TRUE(t.movement_range().has_value());
    EXPECT_NEAR(*t.movement_range(), c.range, 1e-12);
    EXPECT_EQ(t.is_still(), c.still);
  }
}

TEST(Stillness, ThresholdIsStrict) {
  StillnessTracker t(8, 0.25);
  for (double x : {0.0, 0.25, 0.0, 0.25}) t.add(std::optional<Point>(Point{x, 0.0}));
  EXPECT_EQ(t.movement_range(), 0.25);
  EXPECT_FALSE(t.is_still());
}

TEST(Stillness, WindowKeepsTheNewest) {
  StillnessTracker t;
  for (int i = 0; i < 9; ++i) t.add(std::optional<Point>(Point{i * 0.1, 0.0}));
  ASSERT_EQ(t.samples.size(), 8u);
  EXPECT_DOUBLE_EQ(t.samples.front().first, 0.1);
  EXPECT_DOUBLE_EQ(t.samples.back().first, 0.8);
}

TEST(Stillness, MissingHandIsNoSample) {
  StillnessTracker t;
  t.add(std::optional<Point>());
  t.add(static_cast<const HandLandmarks*>(nullptr));
  EXPECT_TRUE(t.samples.empty());
  HandLandmarks hand{};
  hand[0] = {0.3, 0.7};
  t.add(&hand);
  ASSERT_EQ(t.samples.size(), 1u);
  EXPECT_EQ(t.samples[0], std::make_pair(0.3, 0.7));
}

TEST(Stillness, ResetStartsOver) {
  const Point p{0.5, 0.5};
  StillnessTracker t = with({p, p, p, p});
  t.reset();
  for (int i = 0; i < 3; ++i) t.add(std::optional<Point>(p));
  EXPECT_FALSE(t.movement_range().has_value());
}

TEST(Stillness, EmptyWindowHasNoRangeEvenWithoutAMinimum) {
  StillnessTracker t(8, 0.014, 0);
  EXPECT_FALSE(t.movement_range().has_value());
  EXPECT_FALSE(t.is_still());
}

}  // namespace
}  // namespace gestrix
