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

// The swipe choices and the sensitivity levels the gestures are tuned by.
struct TuningChoices {
  SwipeTarget swipe_target = kDefaultTarget;
  Axis swipe_axis = kDefaultAxis;
  int zoom_sensitivity = kDefaultSensitivity;
  int drag_sensitivity = kDefaultSensitivity;
  int scroll_sensitivity = kDefaultSensitivity;
  int swipe_sensitivity = kDefaultSensitivity;
};

// What the gesture actions are built from. The choices are read once, at
// construction: from then on the tuning below holds the one live value of
// each.
struct ActionsConfig : FeatureSwitches, TuningChoices {};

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
// sensitivity levels (a host may still overwrite a value). Distances are in
// frame units (the frame's width or height is 1), times in seconds.

// Pinch zoom. A step's size is measured as the pinch's change relative to the
// width it had at the last step.
struct ZoomTuning {
  int sensitivity = kDefaultSensitivity;  // the zoom dial, 1-5
  int pose_frames = 3;                    // frames of the pinch pose before zoom engages
  int release_frames = 4;                 // frames out of the pose before it lets go
  int max_ticks = 1;                      // most steps one frame posts
  double deadzone = 0.1;                  // change ignored when opening; also one step's size
  double min_interval = 0.1;              // least time between zoom-in steps
  double out_deadzone = 0.12;             // change ignored when closing; one step's size
  double out_interval = 0.12;             // least time between zoom-out steps
  double key_interval = 0.22;             // least time between zoom chords (keys method)
  double key_turbo_interval = 0.16;       // the same with the pinky out (turbo)
  double turbo_interval = 0.06;           // least time between turbo steps in
  double turbo_out_interval = 0.07;       // least time between turbo steps out
  double turbo_neutral = 0.14;            // change from the engaging width that turbo ignores
  double reverse_delay = 0.4;             // after a step, the other direction waits this long
  double reverse_mult = 2.0;              // and must then move this many dead zones
  double reverse_min = 0.05;              // the least dead zone a reversal is measured by
};

// Fist pan: the middle knuckle's travel from its anchor becomes notches.
struct PanTuning {
  int sensitivity = kDefaultSensitivity;  // the drag dial, 1-5
  int pose_frames = 3;                    // frames of the fist before pan engages
  int release_frames = 4;                 // frames without the fist before it lets go
  double deadzone = 0.008;                // travel that builds up before a step
  double gain = 55.0;                     // notches per frame unit of travel
  int max_ticks = 3;                      // most notches per axis in one step
  bool invert_x = false;                  // mirror the horizontal notches
  bool invert_y = false;                  // mirror the vertical notches
  int hscroll_sign = 1;                   // the platform's sign for horizontal notches
  int vscroll_sign = 1;                   // 1: a knuckle moving down posts wheel-up
};

// Pose scrolling: a held thumb switches it on, a held index finger off; an
// open hand scrolls up and a fist down while it is on.
struct ScrollTuning {
  int sensitivity = kDefaultSensitivity;  // the scroll dial, 1-5
  double arm_hold = 3.0;                  // thumb-only hold that switches scrolling on
  double exit_hold = 3.0;                 // index-only hold that switches it off
  double interval = 0.09;                 // least time between steps
  int ticks = 2;                          // notches per step
  double fast_after = 3.5;                // time in one direction before steps grow
  double fast_mult = 2.5;                 // how much they grow
  int pose_grace = 6;                     // frames out of a hold's pose that it survives
};

// Swipe recogniser, sideways rule and palm-and-back detector.
struct SwipeTuning {
  SwipeTarget target = kDefaultTarget;    // what a swipe sends (keys and emoji)
  Axis axis = kDefaultAxis;               // which way the hand sweeps
  int sensitivity = kDefaultSensitivity;  // the swipe dial, 1-5
  double delay = 1.0;                     // least time between two swipes
  double travel = 0.1;                    // least travel a swipe needs
  double spans = 0.75;                    // travel needed, in hand sizes
  double window = 0.6;                    // the trail a swipe is measured over
  int flip_frames = 3;                    // frames with a readable thumb a sideways swipe needs
  double flip_up_margin = 0.02;           // thumb tip this far above the wrist reads "up"
  double flip_down_margin = 0.05;         // this far below it reads "down"
  double agree_forward = 0.7;             // share of frames agreeing on the thumb, forward
  double agree_backward = 0.9;            // the same for a backward swipe
  double backward_travel_bonus = 1.15;    // a backward swipe travels this much further
  double settle = 0.045;                  // movement within which the hand has settled
  double settle_window = 0.12;            // how long it must settle to re-arm
  double vertical_travel_scale = 0.55;    // travel needed up and down, against sideways
  double vertical_dominance = 1.0;        // vertical travel must beat sideways by this
  int protection_duration = 5;            // guard count a palm-and-back swipe leaves, in frames
};

struct ActionTuning {
  ZoomTuning zoom;
  PanTuning pan;
  ScrollTuning scroll;
  SwipeTuning swipe;
};

// The tuning for these choices (levels outside the scale are clamped).
ActionTuning tune_actions(const TuningChoices& choices);

// ---- Live state --------------------------------------------------------------

// Pinch zoom.
struct ZoomState {
  bool active = false;                     // engaged: the hand drives the zoom
  std::optional<double> ref_pinch;         // pinch width at the last step
  int pose_frames = 0;                     // frames in the pose while not yet engaged
  int lost_frames = 0;                     // frames out of the pose while engaged
  ZoomMethod method = kDefaultZoomMethod;  // how the target application zooms
  std::optional<std::string> target_app;   // frontmost application when engaged
  std::optional<double> engage_pinch;      // pinch width when engaged: turbo's neutral
  int dir = 0;                             // last step's direction: +1 in, -1 out, 0 none
  double dir_time = 0.0;                   // when that step was posted
  std::string modifier;                    // the zoom modifier key (read once)
  bool modifier_down = false;              // the modifier is held by the engine
  bool release_failing = false;            // key-ups keep failing; logged once
  double last_time = 0.0;                  // when the last step was posted
};

struct PanAnchor {
  double x = 0.0;
  double y = 0.0;
};

// Fist pan.
struct PanState {
  bool active = false;              // engaged: the fist drives the view
  std::optional<PanAnchor> anchor;  // knuckle position travel is measured from
  int pose_frames = 0;              // frames of the fist while not yet engaged
  int lost_frames = 0;              // frames without it while engaged
};

// Pose scrolling.
struct ScrollState {
  bool on = false;                   // switched on by the thumb hold
  int dir = 0;                       // +1 up, -1 down, 0 neither
  int arm_misses = 0;                // frames out of the thumb hold
  int exit_misses = 0;               // frames out of the index hold
  bool active = false;               // scrolling on this frame
  std::optional<double> arm_since;   // start of the thumb hold
  std::optional<double> exit_since;  // start of the index hold
  std::optional<double> dir_since;   // since when dir has held
  double last_time = 0.0;            // when the last step was posted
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
  double last_time = 0.0;                 // when the last swipe fired
  std::vector<SwipeSample> trail;         // the recogniser's trail, oldest first
  bool armed = true;                      // ready for the next swipe
  int last_dir = 0;                       // sign of the last swipe's travel
  std::optional<double> last_pos;         // where the last swipe ended
  std::vector<WristSample> hswipe_trail;  // the sideways rule's trail
  double last_back_time = 0.0;            // when the sideways rule last fired
  std::optional<double> prev_x;           // palm-and-back: last wrist x
  std::optional<HandSide> prev_side;      // palm-and-back: last side seen
  bool during_swipe = false;              // palm-and-back: a swipe has fired
  int protection_frames = 0;              // palm-and-back: guard count left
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
  bool emit_scroll(int v_ticks = 0, int h_ticks = 0, ScrollUnit unit = ScrollUnit::kLine);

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
