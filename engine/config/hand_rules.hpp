// Small readers of a hand, one copy of each rule: finger-flag predicates (the
// thumb never counts), finger flags read from the landmarks themselves, which
// side of the hand faces the camera, and the thumb's direction.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "engine/config/tables.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// Index, middle, ring and pinky all extended.
bool fingers_all_up(const FingerFlags& fingers);
// Index, middle, ring and pinky all folded.
bool fingers_all_down(const FingerFlags& fingers);
// The index finger alone extended.
bool index_only(const FingerFlags& fingers);

// The hand's side from where the thumb tip lies against the index fingertip;
// nothing when they share an x or a y.
std::optional<HandSide> detect_palm_or_back(const HandLandmarks& hand);

// Up or down from the thumb tip against its knuckle; nothing inside a dead
// zone of 0.02 frame heights.
std::optional<Flip> thumb_direction(const HandLandmarks& hand);

// Finger flags from the landmarks alone (y growing downward): the thumb is
// out when its tip lies right of its last joint, a finger when its tip lies
// above its middle joint.
FingerFlags fingers_from_landmarks(const HandLandmarks& hand);

// The swipe direction mapping shown for a camera flip setting.
std::string swipe_mode_label(bool flip_camera);

}  // namespace gestrix
