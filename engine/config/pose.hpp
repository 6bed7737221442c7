// Reading one frame's hand: finger flags against a named pose, and which side
// of the hand faces the camera.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine/config/tables.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// A finger flag as a pose compares it: its numeric value, or nullopt for a
// value equal to no number (a host may pass anything).
using FingerValue = std::optional<double>;

// True when the flags satisfy the named pose. Flags and pattern are walked in
// step as far as the shorter reaches; a finger the pose leaves free is not
// compared. An unknown pose name matches nothing.
bool pose_matches(std::span<const FingerValue> fingers, std::string_view pose_name);
bool pose_matches(const FingerFlags& fingers, std::string_view pose_name);

// Palm or back towards the camera, from the sign of the palm normal (the cross
// product of wrist->index knuckle and wrist->pinky knuckle, x and y only). It
// follows the plane of the hand, so rotating the hand within the image does
// not flip it. nullopt when the three points are (nearly) on one line.
std::optional<Facing> palm_facing(const Point& wrist, const Point& index_mcp,
                                  const Point& pinky_mcp);
std::optional<Facing> palm_facing(const HandLandmarks& landmarks);

}  // namespace gestrix
