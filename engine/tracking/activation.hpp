// The armed state and who owns the hand: arming and disarming on the
// configured gestures, the hand-lost grace, and the dispatch of the
// continuous gestures (scroll, else pan, else zoom).
#pragma once

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// The armed state as a holder of the controller sees it; the engine takes no
// decision from it.
enum class ArmedMode : int { kNeverArmed = 0, kArmed = 1, kDisarmed = 2 };

// The armed flags mirrored as counts (1 or 0) for hosts that read the status
// record: armed now, and disarmed after having been armed.
struct StatusMirror {
  int armed = 0;
  int disarmed = 0;
};

// Never armed (false, false), armed (true, false) or disarmed (false, true).
struct ArmedState {
  bool controller_active = false;
  bool was_deactivated = false;
  ArmedMode mode = ArmedMode::kNeverArmed;
  StatusMirror mirror;
};

class Activation {
 public:
  Activation(GestureRecogniser& activation_seq, GestureRecogniser& deactivation_seq,
             GestureActions& actions, Log& log);

  bool armed() const { return state.controller_active; }

  void sync_status_mirror();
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
  // A frame on which the finger detector read the right hand: the continuous
  // gestures while armed (else any held input is let go), then the gesture
  // that applies to the armed state.
  void handle_fingers(const FingerFlags& fingers, const HandLandmarks* landmarks, double now);
  // Until the right hand is first confirmed nothing may be armed: both flags
  // and their mirror go back to never armed, without a log line or a release.
  void forget_armed_state();
  // The end of a frame: the mode follows the flags. A disarm shows only on a
  // frame whose fingers were read, so a value a host wrote stands until then.
  ArmedMode settle_mode(bool fingers_read);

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
