// The gesture actions as the frame pipeline drives them: pinch zoom, fist pan,
// pose scrolling, swipes, and the release of everything they hold.
//
// The tuning (scaled once by the user's sensitivity levels) lives apart from
// the live state of the four gestures (zoom, pan, scroll, swipe). Everything
// runs on the frame-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// Which gestures run; a host may switch them while the engine runs.
struct FeatureSwitches {
  bool zoom_enabled = false;
  bool pan_enabled = false;
  bool swipe_enabled = false;
  bool scroll_enabled = false;
};

// What the gesture actions are built from. The swipe choices and the levels
// are read once, at construction: from then on the tuning below holds the one
// live value of each.
struct ActionsConfig : FeatureSwitches {
  SwipeTarget swipe_target = kDefaultTarget;
  Axis swipe_axis = kDefaultAxis;
  int zoom_sensitivity = kDefaultSensitivity;
  int drag_sensitivity = kDefaultSensitivity;
  int scroll_sensitivity = kDefaultSensitivity;
  int swipe_sensitivity = kDefaultSensitivity;
};

// Thrown by every member that would send input once the actions are closed
// (the controller's run has returned, or it was closed): input sent then
// would be held with nothing left to let it go.
class ActionsClosed : public std::logic_error {
 public:
  ActionsClosed();
};

// The most wheel notches (or zoom chords) one step may post: an absurd count
// is refused rather than turned into millions of X events.
inline constexpr int kMaxTicksPerStep = 100;
// Throws std::invalid_argument naming `name` when ticks is beyond that bound.
void check_ticks(const char* name, long long ticks);

// Shows a swipe emoji in the swipe overlay for duration_ms.
using SwipeOverlayFn = std::function<void(const std::string& emoji, int duration_ms)>;
// The zoom method of an application, or of none.
using ZoomMethodFn = std::function<ZoomMethod(const std::optional<std::string>& app_id)>;

struct ActionPorts {
  InputSink& input;
  Platform& platform;
  Clock& clock;
  Log& log;
  Rail* rail = nullptr;               // none until the rail is built
  SwipeOverlayFn show_swipe = {};     // none until the overlay is built
  ZoomMethodFn zoom_method_for = {};  // defaults to the engine's table and override file
};

// ---- Tuning: fixed once the levels have scaled it --------------------------
//
// Each gesture's thresholds, intervals and gains, built once from the user's
// sensitivity levels (a host may still overwrite a value). The comments give
// the controller field each one is known by.

// Pinch zoom.
struct ZoomTuning {
  int sensitivity = kDefaultSensitivity;  // zoom_sensitivity
  int pose_frames = 3;                    // ZOOM_POSE_FRAMES
  int release_frames = 4;                 // ZOOM_RELEASE_FRAMES
  int max_ticks = 1;                      // ZOOM_MAX_TICKS
  double deadzone = 0.1;                  // ZOOM_DEADZONE
  double min_interval = 0.1;              // ZOOM_MIN_INTERVAL
  double out_deadzone = 0.12;             // ZOOM_OUT_DEADZONE
  double out_interval = 0.12;             // ZOOM_OUT_INTERVAL
  double key_interval = 0.22;             // ZOOM_KEY_INTERVAL
  double key_turbo_interval = 0.16;       // ZOOM_KEY_TURBO_INTERVAL
  double turbo_interval = 0.06;           // ZOOM_TURBO_INTERVAL
  double turbo_out_interval = 0.07;       // ZOOM_TURBO_OUT_INTERVAL
  double turbo_neutral = 0.14;            // ZOOM_TURBO_NEUTRAL
  double reverse_delay = 0.4;             // ZOOM_REVERSE_DELAY
  double reverse_mult = 2.0;              // ZOOM_REVERSE_MULT
  double reverse_min = 0.05;              // ZOOM_REVERSE_MIN
};

// Fist pan.
struct PanTuning {
  int sensitivity = kDefaultSensitivity;  // drag_sensitivity
  int pose_frames = 3;                    // PAN_POSE_FRAMES
  int release_frames = 4;                 // PAN_RELEASE_FRAMES
  double deadzone = 0.008;                // PAN_DEADZONE
  double gain = 55.0;                     // PAN_GAIN
  int max_ticks = 3;                      // PAN_MAX_TICKS
  bool invert_x = false;                  // pan_invert_x
  bool invert_y = false;                  // pan_invert_y
  int hscroll_sign = 1;                   // HSCROLL_SIGN
  int vscroll_sign = 1;                   // MAC_VSCROLL_SIGN
};

// Pose scrolling.
struct ScrollTuning {
  int sensitivity = kDefaultSensitivity;  // scroll_sensitivity
  double arm_hold = 3.0;                  // SCROLL_ARM_HOLD
  double exit_hold = 3.0;                 // SCROLL_EXIT_HOLD
  double interval = 0.09;                 // SCROLL_INTERVAL
  int ticks = 2;                          // SCROLL_TICKS
  double fast_after = 3.5;                // SCROLL_FAST_AFTER
  double fast_mult = 2.5;                 // SCROLL_FAST_MULT
  int pose_grace = 6;                     // SCROLL_POSE_GRACE
};

// Swipe recogniser, sideways rule and palm-and-back detector.
struct SwipeTuning {
  SwipeTarget target = kDefaultTarget;    // swipe_target
  Axis axis = kDefaultAxis;               // swipe_axis
  int sensitivity = kDefaultSensitivity;  // swipe_sensitivity
  double delay = 1.0;                     // swipe_delay
  double travel = 0.1;                    // SWIPE_TRAVEL
  double spans = 0.75;                    // SWIPE_SPANS
  double window = 0.6;                    // SWIPE_WINDOW
  int flip_frames = 3;                    // SWIPE_FLIP_FRAMES
  double flip_up_margin = 0.02;           // FLIP_UP_MARGIN
  double flip_down_margin = 0.05;         // FLIP_DOWN_MARGIN
  double agree_forward = 0.7;             // FLIP_AGREE_FORWARD
  double agree_backward = 0.9;            // FLIP_AGREE_BACKWARD
  double backward_travel_bonus = 1.15;    // BACKWARD_TRAVEL_BONUS
  double settle = 0.045;                  // SWIPE_SETTLE
  double settle_window = 0.12;            // SWIPE_SETTLE_WINDOW
  double vertical_travel_scale = 0.55;    // VERTICAL_TRAVEL_SCALE
  double vertical_dominance = 1.0;        // VERTICAL_DOMINANCE
  int protection_duration = 5;            // swipe_protection_duration, frames
};

struct ActionTuning {
  ZoomTuning zoom;
  PanTuning pan;
  ScrollTuning scroll;
  SwipeTuning swipe;
};

// The tuning for these levels and swipe choices (levels outside the scale
// are clamped).
ActionTuning tune_actions(const ActionsConfig& config);

// ---- Live state --------------------------------------------------------------

// Pinch zoom (zoom_* fields).
struct ZoomState {
  bool active = false;                     // zoom_active
  std::optional<double> ref_pinch;         // zoom_ref_pinch
  int pose_frames = 0;                     // zoom_pose_frames
  int lost_frames = 0;                     // zoom_lost_frames
  ZoomMethod method = kDefaultZoomMethod;  // zoom_method
  std::optional<std::string> target_app;   // zoom_target_app
  std::optional<double> engage_pinch;      // zoom_engage_pinch
  int dir = 0;                             // zoom_dir
  double dir_time = 0.0;                   // zoom_dir_time
  std::string modifier;                    // zoom_modifier (read once)
  bool modifier_down = false;              // zoom_modifier_down
  bool release_failing = false;            // key-ups keep failing; logged once
  double last_time = 0.0;                  // last_zoom_time
};

struct PanAnchor {
  double x = 0.0;
  double y = 0.0;
};

// Fist pan (pan_* fields).
struct PanState {
  bool active = false;              // pan_active
  std::optional<PanAnchor> anchor;  // pan_anchor
  int pose_frames = 0;              // pan_pose_frames
  int lost_frames = 0;              // pan_lost_frames
};

// Pose scrolling (scroll_* fields).
struct ScrollState {
  bool on = false;                   // scroll_on
  int dir = 0;                       // scroll_dir: +1 up, -1 down
  int arm_misses = 0;                // scroll_arm_misses
  int exit_misses = 0;               // scroll_exit_misses
  bool active = false;               // scroll_active
  std::optional<double> arm_since;   // scroll_arm_since
  std::optional<double> exit_since;  // scroll_exit_since
  std::optional<double> dir_since;   // scroll_dir_since
  double last_time = 0.0;            // last_scroll_time
};

// One frame of the swipe recogniser's trail.
struct SwipeSample {
  double t = 0.0;
  double x = 0.0;
  double y = 0.0;
  std::optional<Flip> flip;  // none: the frame's roll could not be read
};

// One frame of the sideways back-swipe trail.
struct WristSample {
  double t = 0.0;
  double x = 0.0;
  double y = 0.0;
};

// The flip readings of a trail: how many there are, and how many of each.
struct FlipReadings {
  std::size_t count = 0;
  std::size_t up = 0;
  std::size_t down = 0;

  void add(Flip flip) {
    ++count;
    ++(flip == Flip::kUp ? up : down);
  }
  std::size_t agreeing(Flip flip) const { return flip == Flip::kUp ? up : down; }
};

// Swipe recogniser, sideways rule and palm-and-back detector.
struct SwipeState {
  double last_time = 0.0;                 // last_swipe_time
  std::vector<SwipeSample> trail;         // swipe_trail, oldest first
  bool armed = true;                      // swipe_armed
  int last_dir = 0;                       // last_swipe_dir
  std::optional<double> last_pos;         // last_swipe_pos
  std::vector<WristSample> hswipe_trail;  // hswipe_trail (sideways rule)
  double last_back_time = 0.0;            // last_back_time (sideways rule)
  std::optional<double> prev_x;           // prev_x (palm-and-back detector)
  std::optional<HandSide> prev_side;      // prev_side (palm-and-back detector)
  bool during_swipe = false;              // during_swipe
  int protection_frames = 0;              // swipe_protection_frames
};

class GestureActions {
 public:
  GestureActions(const ActionsConfig& config, const ActionPorts& ports);

  // Continuous gestures, once per frame with the right hand's finger flags
  // and the frame's time (wall-clock seconds, read once per frame).
  bool update_zoom(const FingerFlags& fingers, const HandLandmarks* landmarks, double now);
  bool update_pan(const FingerFlags& fingers, const HandLandmarks* landmarks);
  bool update_scroll(const FingerFlags* fingers, const HandLandmarks* landmarks, double now);
  bool update_scroll(const FingerFlags& fingers, const HandLandmarks* landmarks, double now) {
    return update_scroll(&fingers, landmarks, now);
  }

  // Swipes, once per frame with the right hand's landmarks and the frame's time.
  void update_swipe(const HandLandmarks& landmarks, double now);
  void swipe_back_sideways(const HandLandmarks* landmarks, double now);
  // The palm-and-back detector; nothing in the engine calls it (host API).
  void enhanced_swipe_detection(const HandLandmarks* landmarks, double now);
  // Whether the hand is held in a swiping pose (host API).
  static bool is_valid_swipe_gesture(const HandLandmarks* landmarks, const FingerFlags* fingers);

  void cancel_zoom();
  void cancel_pan();
  void cancel_scroll();
  void press_zoom_modifier();
  void release_zoom_modifier();
  void release_synthetic_input();
  // Lets go of everything held, then refuses to send anything more.
  void close();
  bool closed() const { return closed_; }

  // Writes the status slot of the rail, only when the status changes.
  void set_status_emoji(const std::optional<std::string>& emoji);
  const std::optional<std::string>& status_emoji() const { return status_emoji_; }
  // Sets the remembered status without writing the rail (a host's assignment).
  void remember_status_emoji(const std::optional<std::string>& emoji) { status_emoji_ = emoji; }

  void set_rail(Rail* rail);
  void set_swipe_overlay(SwipeOverlayFn show_swipe) { ports_.show_swipe = std::move(show_swipe); }
  void set_zoom_method_lookup(ZoomMethodFn fn) { ports_.zoom_method_for = std::move(fn); }

  // The scroll-event sink: the one place scroll notches leave the engine.
  bool emit_scroll(int v_ticks = 0, int h_ticks = 0, std::string_view unit = "line");

  // Zoom steps, pacing and turbo.
  bool emit_zoom(int direction, int ticks = 1);
  double zoom_interval(bool zooming_in, bool turbo = false) const;
  bool zoom_reversal_blocked(int direction, double magnitude, double threshold, double now);
  bool turbo_zoom(double ratio, double now);

  // Swipe helpers.
  double swipe_distance_needed(const HandLandmarks& landmarks) const;
  std::optional<Flip> hand_flipped(const HandLandmarks& landmarks) const;
  std::optional<SwipeDirection> horizontal_swipe_direction(double travel, std::optional<Flip> flip,
                                                           const FlipReadings& readings,
                                                           double needed);
  // Reads the travel and the trail alone.
  std::optional<SwipeDirection> vertical_swipe_direction(double travel);
  // Sends one swipe and shows its emoji where `display` says.
  void fire_swipe(SwipeDirection direction, SwipeDisplay display = SwipeDisplay::kOverlay);

  // Hand measures.
  static double hand_scale(const HandLandmarks& landmarks);
  static std::optional<double> pinch_ratio(const HandLandmarks& landmarks);

  // The clock the actions were built with, for a host that calls a gesture
  // step directly: the engine's own frames pass the time they were read at.
  Clock& clock() const { return ports_.clock; }

  const FeatureSwitches& config() const { return switches_; }
  FeatureSwitches& config() { return switches_; }
  ActionTuning tuning;
  ZoomState zoom;
  PanState pan;
  ScrollState scroll;
  SwipeState swipe;

 private:
  struct EmojiTimers;

  ZoomMethod zoom_method_for(const std::optional<std::string>& app_id);
  // Throws ActionsClosed once closed.
  void ensure_open() const;

  FeatureSwitches switches_;
  bool closed_ = false;
  ActionPorts ports_;
  std::optional<std::string> status_emoji_;
  // Shared with the rail's clear timers, which may outlive this object.
  std::shared_ptr<EmojiTimers> emoji_timers_;
};

}  // namespace gestrix
