// Small readers of a hand, one copy of each rule: finger-flag predicates (the
// thumb never counts), finger flags read from the landmarks themselves, which
// side of the hand faces the camera, and the thumb's direction.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/config/tables.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// What a finger rule wants of index, middle, ring and pinky: 1 extended,
// 0 folded.
using FingerRule = std::array<int, 4>;
inline constexpr FingerRule kAllUp{1, 1, 1, 1};
inline constexpr FingerRule kAllDown{0, 0, 0, 0};
inline constexpr FingerRule kIndexOnly{1, 0, 0, 0};

// Whether a hand follows the rule: `finger_is(i, want)` answers for finger i
// (1 index ... 4 pinky) and is asked in order, up to the first finger that
// does not follow. The engine's flags and a host's values share this one
// rule, each with its own reading of a finger.
template <class FingerIs>
bool follows(const FingerRule& rule, FingerIs&& finger_is) {
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (!finger_is(static_cast<int>(i) + 1, rule[i])) return false;
  }
  return true;
}

// The engine's flags against a rule.
bool follows(const FingerRule& rule, const FingerFlags& fingers);

// Index, middle, ring and pinky all extended.
inline bool fingers_all_up(const FingerFlags& fingers) {
  return follows(kAllUp, fingers);
}
// Index, middle, ring and pinky all folded.
inline bool fingers_all_down(const FingerFlags& fingers) {
  return follows(kAllDown, fingers);
}
// The index finger alone extended.
inline bool index_only(const FingerFlags& fingers) {
  return follows(kIndexOnly, fingers);
}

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
