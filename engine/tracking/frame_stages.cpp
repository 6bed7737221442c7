#include "engine/tracking/frame_stages.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "engine/tracking/right_hand.hpp"

namespace gestrix {
namespace {

constexpr double kMaxRate = 24.0;

const std::string kHandSeen = "\u270b";
const std::string kNoHand = "\U0001f6ab";

const std::string kSearchModeText = "Mode: SEARCH";
const std::string kTrackModeText = "Mode: TRACK";
const std::string kLockedText = "RIGHT hand locked & tracking";

// 1 / interval, or 0 when the interval is not positive (equal readings or a
// clock stepped back): a rate the loop can always live with.
double rate_of(double interval) {
  return interval > 0.0 ? 1.0 / interval : 0.0;
}

// printf into `out` without allocating: `out` keeps its capacity.
[[gnu::format(printf, 2, 3)]] const std::string& print_to(std::string& out, const char* fmt, ...) {
  char buf[kStatusTextCapacity];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  out.assign(buf, n < 0 ? 0U : std::min(static_cast<std::size_t>(n), sizeof buf - 1));
  return out;
}

}  // namespace

bool rate_rule_keeps(RateState& rate, double now) {
  const double fps = rate.ptime != 0.0 ? rate_of(now - rate.ptime) : 0.0;
  rate.ptime = now;
  const bool keep = fps <= kMaxRate || rate.frame_count % 2 != 0;
  rate.frame_count += 1;
  return keep;
}

double rate_shown(RateState& rate, double done) {
  const double fps = rate_of(done - rate.ptime);
  rate.ptime = done;
  return fps;
}

bool note_right_hand(TrackingState& tracking, const TrackingTuning& tuning, bool right_seen,
                     double now, Log& log) {
  if (right_seen) {
    if (!tracking.right_hand_confirmed_once) {
      tracking.right_hand_confirmed_once = true;
      tracking.gesture_masking_enabled = true;
      tracking.gesture_masking_start_time = now;
      log.info("\U0001f449 Right hand first confirmed - starting 2sec gesture masking");
    }
    tracking.last_right_hand_time = now;
    tracking.right_hand_detected = true;
    if (tracking.masking_enabled) {
      log.info("\U0001f449 Right hand detected \u2013 disabling mask");
      tracking.masking_enabled = false;
    }
  } else {
    tracking.right_hand_detected = false;
    if (tracking.last_right_hand_time &&
        now - *tracking.last_right_hand_time >= tuning.hand_loss_duration &&
        !tracking.masking_enabled) {
      log.info("\u23f3 Right hand lost for 5s \u2013 re-enabling mask");
      tracking.masking_enabled = true;
    }
  }
  if (tracking.gesture_masking_enabled && tracking.gesture_masking_start_time &&
      now - *tracking.gesture_masking_start_time >= tuning.gesture_masking_duration) {
    tracking.gesture_masking_enabled = false;
    log.info("\U0001f3af Gesture masking period over - switching to tracking mode");
    return true;
  }
  return false;
}

ModeSwitch count_mode_frames(TrackingState& tracking, const TrackingTuning& tuning,
                             bool right_seen) {
  if (right_seen) {
    tracking.right_hand_lost_frames = 0;
    if (!tracking.search_mode) {
      tracking.right_hand_detected = true;
      return ModeSwitch::kStay;
    }
    tracking.tracking_mode_frames += 1;
    return tracking.tracking_mode_frames >= tuning.min_tracking_frames &&
                   !tracking.gesture_masking_enabled
               ? ModeSwitch::kToTracking
               : ModeSwitch::kStay;
  }
  tracking.right_hand_lost_frames += 1;
  tracking.tracking_mode_frames = 0;
  return tracking.right_hand_lost_frames >= tuning.max_lost_frames * 3 && !tracking.search_mode
             ? ModeSwitch::kToSearch
             : ModeSwitch::kStay;
}

void show_armed_state(bool armed, const HandLandmarks* right, double now, Rail& rail,
                      GestureActions& actions) {
  rail.set_active(armed);
  if (!armed || right == nullptr || !actions.config().swipe_enabled) return;
  actions.update_swipe(*right, now);
  if (actions.tuning.swipe.axis == Axis::kVertical) actions.swipe_back_sideways(right, now);
}

std::optional<FingerFlags> read_fingers(FingerDetector& detector, const cv::Mat& view,
                                        bool view_masked, const LandmarkReading& reading,
                                        std::vector<DetectedHand>& found) {
  if (view_masked) {
    detector.find_hands(view, found);
  } else {
    detector.find_hands_landmarked(view, reading, found);
  }
  if (found.empty()) return std::nullopt;
  const HandLandmarks& right = reading.hands[reading.right].landmarks;
  const std::optional<std::size_t> match =
      nearest_hand(found, hand_centroid_px(right, view.cols, view.rows));
  if (!match) return std::nullopt;
  return detector.fingers_up(found[*match]);
}

void dispatch_gestures(const HandLandmarks* right, const std::optional<FingerFlags>& fingers,
                       bool right_hand_confirmed_once, double now, Rail& rail,
                       Activation& activation) {
  if (right == nullptr) {
    rail.set_emoji(kNoHand, RailSlot::kHand);
    activation.handle_hand_lost();
    if (!right_hand_confirmed_once) activation.forget_armed_state();
  } else if (fingers) {
    rail.set_emoji(kHandSeen, RailSlot::kHand);
    activation.handle_fingers(*fingers, right, now);
  } else {
    activation.handle_fingers_lost();
  }
}

void draw_armed_disc(cv::Mat& frame, const StatusDisc& disc, ArmedMode mode) {
  if (mode == ArmedMode::kArmed) {
    cv::circle(frame, disc.center, disc.radius, disc.color, disc.thickness);
  } else if (mode == ArmedMode::kDisarmed) {
    cv::circle(frame, disc.center, disc.radius, disc.color3, disc.thickness);
  }
}

void draw_status(cv::Mat& frame, const TrackingState& tracking, const TrackingTuning& tuning,
                 double fps, double now, std::string& text) {
  const bool searching = tracking.search_mode;
  const cv::Scalar mode_colour = searching ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 255, 0);
  cv::putText(frame, print_to(text, "%lld", static_cast<long long>(fps)), {20, 50},
              cv::FONT_HERSHEY_SCRIPT_COMPLEX, 3, cv::Scalar(144, 244, 133), 3);
  cv::putText(frame, searching ? kSearchModeText : kTrackModeText, {20, 90},
              cv::FONT_HERSHEY_SIMPLEX, 0.7, mode_colour, 2);
  if (tracking.gesture_masking_enabled) {
    const double start = tracking.gesture_masking_start_time.value_or(now);
    const double remaining = tuning.gesture_masking_duration - (now - start);
    cv::putText(frame, print_to(text, "Gesture masking: %.1fs", remaining), {20, 150},
                cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 0), 2);
  }
  const std::string& status = searching ? print_to(text, "Searching for RIGHT hand... (%d)",
                                                   tracking.right_hand_lost_frames)
                                        : kLockedText;
  cv::putText(frame, status, {20, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, mode_colour, 2);
}

}  // namespace gestrix
