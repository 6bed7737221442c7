#include "engine/config/hand_rules.hpp"

#include <cmath>

namespace gestrix {
namespace {

constexpr double kThumbDeadZone = 0.02;

}  // namespace

bool follows(const FingerRule& rule, const FingerFlags& fingers) {
  return follows(rule, [&](int finger, int want) { return fingers[finger] == want; });
}

std::optional<HandSide> detect_palm_or_back(const HandLandmarks& hand) {
  const Point& t = hand[kThumbTip];
  const Point& i = hand[kIndexTip];
  if (t.x < i.x && t.y < i.y) return HandSide::kPalm1;
  if (t.x > i.x && t.y < i.y) return HandSide::kBack1;
  if (t.x < i.x && t.y > i.y) return HandSide::kPalm2;
  if (t.x > i.x && t.y > i.y) return HandSide::kBack2;
  return std::nullopt;
}

std::optional<Flip> thumb_direction(const HandLandmarks& hand) {
  const double gap = hand[kThumbMcp].y - hand[kThumbTip].y;
  if (std::fabs(gap) < kThumbDeadZone) return std::nullopt;
  return gap > 0 ? Flip::kUp : Flip::kDown;
}

FingerFlags fingers_from_landmarks(const HandLandmarks& hand) {
  constexpr Joint kTips[4][2] = {{kIndexTip, kIndexPip},
                                 {kMiddleTip, kMiddlePip},
                                 {kRingTip, kRingPip},
                                 {kPinkyTip, kPinkyPip}};
  FingerFlags flags{};
  flags[0] = hand[kThumbTip].x > hand[kThumbIp].x ? 1 : 0;
  for (int k = 0; k < 4; ++k) flags[k + 1] = hand[kTips[k][0]].y < hand[kTips[k][1]].y ? 1 : 0;
  return flags;
}

std::string swipe_mode_label(bool flip_camera) {
  return flip_camera ? "Mode 2:\nFwd RTL\nBack LTR" : "Mode 1:\nFwd LTR\nBack RTL";
}

}  // namespace gestrix
