// The armed state and who owns the hand: arming and disarming on the
// configured gestures, the hand-lost grace, and the dispatch of the
// continuous gestures (scroll, else pan, else zoom).
#pragma once

#include <array>
#include <string_view>

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// The legacy status record: nine counters, of which only "st3" (armed) and
// "st_3" (disarmed after having been armed) are kept up to date.
struct LegacyState {
  static constexpr std::array<std::string_view, 9> kKeys = {"st1", "st2",  "st3",  "tt1", "tt2",
                                                            "tt3", "st_1", "st_2", "st_3"};
  static constexpr std::size_t kArmed = 2;
  static constexpr std::size_t kDisarmed = 8;
  std::array<int, 9> values{};
};

// Never armed (false, false), armed (true, false) or disarmed (false, true).
struct ArmedState {
  bool controller_active = false;
  bool was_deactivated = false;
  int mode = 0;  // status only: 0 never armed, 1 armed, 2 disarmed
  LegacyState gesture_state;
};

class Activation {
 public:
  Activation(GestureRecogniser& activation_seq, GestureRecogniser& deactivation_seq,
             GestureActions& actions, Log& log);

  void sync_legacy_state();
  void activate();
  void deactivate();
  // Feeds the one gesture that applies to the armed state with the frame
  // seen at `now`. No fingers (nullptr) counts as a frame foreign to every
  // pose.
  void update_activation_gestures(const FingerFlags* fingers, const HandLandmarks* landmarks,
                                  double now);
  void update_activation_gestures(const FingerFlags& fingers, const HandLandmarks* landmarks,
                                  double now) {
    update_activation_gestures(&fingers, landmarks, now);
  }
  // A frame without the right hand.
  void handle_hand_lost();
  // A frame on which the landmark model sees the right hand but the finger
  // detector does not: it counts toward the zoom and pan grace, so a gesture
  // and its held modifier cannot stay engaged for as long as that lasts.
  void handle_fingers_lost();
  void update_continuous_gestures(const FingerFlags& fingers, const HandLandmarks* landmarks,
                                  double now);

  ArmedState state;

 private:
  // Grace counting of an engaged zoom and pan; true when one was released.
  bool count_lost_frame();

  GestureRecogniser& activation_seq_;
  GestureRecogniser& deactivation_seq_;
  GestureActions& actions_;
  Log& log_;
};

}  // namespace gestrix
