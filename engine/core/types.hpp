// Values that flow through the engine on every frame.
#pragma once

#include <array>

namespace gestrix {

// One landmark of the hand model: x and y normalised to the (mirrored) frame,
// y growing downward; z relative depth.
struct Point {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline constexpr int kLandmarkCount = 21;

// The 21 joints of the hand model, by index: the one vocabulary the engine
// reads landmarks with.
enum Joint : int {
  kWrist = 0,
  kThumbCmc = 1,
  kThumbMcp = 2,
  kThumbIp = 3,
  kThumbTip = 4,
  kIndexMcp = 5,
  kIndexPip = 6,
  kIndexDip = 7,
  kIndexTip = 8,
  kMiddleMcp = 9,
  kMiddlePip = 10,
  kMiddleDip = 11,
  kMiddleTip = 12,
  kRingMcp = 13,
  kRingPip = 14,
  kRingDip = 15,
  kRingTip = 16,
  kPinkyMcp = 17,
  kPinkyPip = 18,
  kPinkyDip = 19,
  kPinkyTip = 20,
};
using HandLandmarks = std::array<Point, kLandmarkCount>;

// Finger flags in the order thumb, index, middle, ring, pinky; 1 = extended.
using FingerFlags = std::array<int, 5>;

// The side rail's two emoji slots: the hand status, and swipes and the
// gesture status below it.
enum class RailSlot { kHand, kSwipe };

}  // namespace gestrix
