// Reading one frame's hand: finger flags against a named pose, and which side
// of the hand faces the camera.
#pragma once

#include <optional>
#include <string_view>

#include "engine/config/tables.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// Whether finger flags satisfy a pose's pattern. Flags and pattern are walked
// in step as far as the shorter reaches; `equals(flag, want)` is asked only of
// the fingers the pattern fixes, in order, up to the first that differs. The
// engine's flags and a host's values share this one walk, each with its own
// comparison.
template <class It, class End, class Equals>
bool satisfies(const PosePattern& pattern, It first, End last, Equals&& equals) {
  for (const PoseFinger& want : pattern) {
    if (first == last) break;
    if (want && !equals(*first, *want)) return false;
    ++first;
  }
  return true;
}

// The engine's flags against a pose.
bool pose_matches(const FingerFlags& fingers, PoseId pose);

// Palm or back towards the camera, from the sign of the palm normal (the cross
// product of wrist->index knuckle and wrist->pinky knuckle, x and y only). It
// follows the plane of the hand, so rotating the hand within the image does
// not flip it. nullopt when the three points are (nearly) on one line.
std::optional<Facing> palm_facing(const Point& wrist, const Point& index_mcp,
                                  const Point& pinky_mcp);
std::optional<Facing> palm_facing(const HandLandmarks& landmarks);

}  // namespace gestrix
