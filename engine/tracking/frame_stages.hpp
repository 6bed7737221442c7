// The steps of one frame through the pipeline, each with its inputs and
// outputs in its signature: the rate rule, the right hand's bookkeeping and
// the mode it asks for, the armed state on the rail and the swipe feed, the
// finger reading, the hand-over to activation, and the drawing. FramePipeline
// runs them in order on its own state and buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// How long the right hand may be gone, how long gestures stay masked, and
// when the modes switch: fixed values a host may still overwrite.
struct TrackingTuning {
  double hand_loss_duration = 5.0;
  double gesture_masking_duration = 2.0;
  int max_lost_frames = 6;  // tracking falls back to search after three times this
  int min_tracking_frames = 5;
};

// Right-hand bookkeeping, search and tracking modes.
struct TrackingState {
  bool masking_enabled = true;  // only picks which hand-loss notice is due
  std::optional<double> last_right_hand_time;
  bool gesture_masking_enabled = false;
  std::optional<double> gesture_masking_start_time;
  bool right_hand_detected = false;
  int right_hand_lost_frames = 0;
  bool search_mode = true;
  int tracking_mode_frames = 0;
  bool right_hand_confirmed_once = false;
  std::optional<bool> detection_mode;  // set only by switch_detection_mode
};

struct RateState {
  double ptime = 0.0;  // clock at the last rate measurement; 0 = none yet
  std::int64_t frame_count = 0;
};

// The armed-state disc drawn at the top right of the preview (BGR colours).
struct StatusDisc {
  int radius = 30;
  cv::Point center{640 - 30 - 10, 30 + 10};
  cv::Scalar color{0, 255, 0};
  cv::Scalar color3{0, 0, 255};
  int thickness = -1;
};

// Whether the frame read at `now` is worked on: while the loop comes back
// within 1/24 s, every second frame is dropped. Every frame offered counts.
bool rate_rule_keeps(RateState& rate, double now);

// The rate drawn on a frame, measured over the frame's own work up to `done`.
double rate_shown(RateState& rate, double done);

// The right hand's presence on a frame seen at `now`: the one-time gesture
// masking window opens on its first sighting, and the hand-loss notice is
// due after a long absence. True when the masking window closes on this
// frame, which ends in tracking mode.
bool note_right_hand(TrackingState& tracking, const TrackingTuning& tuning, bool right_seen,
                     double now, Log& log);

// The mode a frame's count asks the landmark model to switch to.
enum class ModeSwitch { kStay, kToTracking, kToSearch };

// Counts the frames with and without the right hand: enough in a row with it
// (once the masking window is over) lock on to it, enough without it go back
// to searching.
ModeSwitch count_mode_frames(TrackingState& tracking, const TrackingTuning& tuning,
                             bool right_seen);

// The rail's colour follows the armed state from before this frame; while
// armed, the right hand feeds the swipe.
void show_armed_state(bool armed, const HandLandmarks* right, double now, Rail& rail,
                      GestureActions& actions);

// The fingers of the detector hand nearest the right hand's centre on
// `view`, or nothing when the detector finds no hand. `reading` is the
// landmark model's on the frame; `view` is that very frame unless
// `view_masked`, and the detector is then told so. `found` is the detector's
// buffer, kept between frames.
std::optional<FingerFlags> read_fingers(FingerDetector& detector, const cv::Mat& view,
                                        bool view_masked, const LandmarkReading& reading,
                                        std::vector<DetectedHand>& found);

// Hands the frame to activation and shows the hand on the rail: the gestures
// when the fingers were read, the zoom and pan grace when only the landmarks
// were, the hand-lost handling when the right hand is not in view (which,
// before the right hand was ever confirmed, also forgets the armed state).
void dispatch_gestures(const HandLandmarks* right, const std::optional<FingerFlags>& fingers,
                       bool right_hand_confirmed_once, double now, Rail& rail,
                       Activation& activation);

// The disc of an armed (green) or disarmed (red) controller; none before the
// first arming.
void draw_armed_disc(cv::Mat& frame, const StatusDisc& disc, ArmedMode mode);

// The longest text drawn on a frame, with room to spare: a text buffer
// reserved to this never allocates for a frame.
inline constexpr std::size_t kStatusTextCapacity = 128;

// The rate, the mode, the masking window's time left and the search status,
// drawn on the frame. `text` is the caller's buffer for the printed lines.
void draw_status(cv::Mat& frame, const TrackingState& tracking, const TrackingTuning& tuning,
                 double fps, double now, std::string& text);

}  // namespace gestrix
