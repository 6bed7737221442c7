#include "handtrack/pipeline/hand_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace handtrack {
namespace {

using Points = std::vector<std::array<int, 3>>;

// An open right hand, palm to a mirrored camera, in pixels around (0, 0):
// wrist at the bottom, thumb out to the left.
Points open_hand() {
  return {{0, 120},    {-40, 100},  {-64, 70},  {-80, 40},  {-92, 16},  {-32, 0},   {-36, -44},
          {-38, -72},  {-40, -96},  {0, -4},    {0, -52},   {0, -84},   {0, -110},  {28, 0},
          {30, -44},   {32, -72},   {32, -94},  {52, 10},   {58, -24},  {62, -46},  {64, -64}};
}

// Places `p` turned by `angle` about the origin, optionally mirrored
// left-right (the back of the hand, or the other hand), then at (320, 240).
Points place(Points p, double angle, bool mirror) {
  const double c = std::cos(angle), s = std::sin(angle);
  for (auto& q : p) {
    const double x = mirror ? -q[0] : q[0], y = q[1];
    q[0] = static_cast<int>(std::lround(320 + c * x - s * y));
    q[1] = static_cast<int>(std::lround(240 + s * x + c * y));
  }
  return p;
}

// Curls finger `f` (1..4): its tip comes back down beside the knuckle.
Points curl(Points p, int f) {
  const int mcp = 1 + 4 * f, pip = mcp + 1, dip = mcp + 2, tip = mcp + 3;
  p[dip] = {p[pip][0], p[mcp][1] - 8, 0};
  p[tip] = {p[mcp][0], p[mcp][1] + 10, 0};
  return p;
}

Points fold_thumb(Points p) {
  p[3] = {-30, 40, 0};  // across the palm toward the little finger
  p[4] = {10, 30, 0};
  return p;
}

TEST(FingerFlags, PosesAtAnyTurnAndSide) {
  struct Case {
    const char* name;
    Points hand;
    std::array<int, 5> flags;
  };
  const Points open = open_hand();
  const Case cases[] = {
      {"open", open, {1, 1, 1, 1, 1}},
      {"four, thumb folded", fold_thumb(open), {0, 1, 1, 1, 1}},
      {"fist", fold_thumb(curl(curl(curl(curl(open, 1), 2), 3), 4)), {0, 0, 0, 0, 0}},
      {"thumb only", curl(curl(curl(curl(open, 1), 2), 3), 4), {1, 0, 0, 0, 0}},
      {"victory", fold_thumb(curl(curl(open, 3), 4)), {0, 1, 1, 0, 0}},
      {"pinky only", fold_thumb(curl(curl(curl(open, 1), 2), 3)), {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (double angle : {0.0, 0.5, 1.6, -2.5, 3.1}) {
      for (bool mirror : {false, true}) {
        EXPECT_EQ(finger_flags(place(c.hand, angle, mirror)), c.flags)
            << c.name << " angle " << angle << " mirrored " << mirror;
      }
    }
  }
}

TEST(FingerFlags, NeedsTwentyOneLandmarks) {
  Points p = open_hand();
  p.pop_back();
  EXPECT_THROW(finger_flags(p), std::invalid_argument);
  EXPECT_THROW(finger_flags({}), std::invalid_argument);
}

}  // namespace
}  // namespace handtrack
