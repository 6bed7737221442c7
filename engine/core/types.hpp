// Values that flow through the engine on every frame.
#pragma once

#include <array>

#include "handmodel/joints.hpp"

namespace gestrix {

// One landmark of the hand model: x and y normalised to the (mirrored) frame,
// y growing downward; z relative depth.
struct Point {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline constexpr int kLandmarkCount = handmodel::kJointCount;

// The 21 joints of the hand model, by index: the one vocabulary the engine
// reads landmarks with, shared with the tracker.
using handmodel::Joint;
using enum handmodel::Joint;

using HandLandmarks = std::array<Point, kLandmarkCount>;

// Finger flags in the order thumb, index, middle, ring, pinky; 1 = extended.
using FingerFlags = std::array<int, 5>;

// Which hand the landmark model says it sees, for a mirrored (selfie) frame:
// kRight is the person's own right hand there.
enum class Handedness { kLeft, kRight };

// The side rail's two emoji slots: the hand status, and swipes and the
// gesture status below it.
enum class RailSlot { kHand, kSwipe };

}  // namespace gestrix
