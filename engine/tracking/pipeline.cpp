#include "engine/tracking/pipeline.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/tracking/right_hand.hpp"

namespace gestrix {
namespace {

constexpr double kMaxRate = 24.0;
constexpr double kEmptyQueuePause = 0.01;

const std::string kHandSeen = "\u270b";
const std::string kNoHand = "\U0001f6ab";

// 1 / interval, or 0 when the interval is not positive (equal readings or a
// clock stepped back): a rate the loop can always live with.
double rate_of(double interval) {
  return interval > 0.0 ? 1.0 / interval : 0.0;
}

// A per-frame buffer, reused once nobody else holds its pixels (a caller may
// keep an earlier frame, a model port a view of its input): when someone
// does, it is let go and the next write makes a fresh one.
cv::Mat& unshared(cv::Mat& buffer) {
  if (buffer.u != nullptr && buffer.u->refcount > 1) buffer.release();
  return buffer;
}

// The longest text drawn on a frame, with room to spare: the text buffer is
// sized once, so no frame's text allocates.
constexpr std::size_t kTextCapacity = 128;

// printf into `out` without allocating: `out` keeps its capacity.
[[gnu::format(printf, 2, 3)]] const std::string& print_to(std::string& out, const char* fmt, ...) {
  char buf[kTextCapacity];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  out.assign(buf, n < 0 ? 0U : std::min(static_cast<std::size_t>(n), sizeof buf - 1));
  return out;
}

const std::string kSearchModeText = "Mode: SEARCH";
const std::string kTrackModeText = "Mode: TRACK";
const std::string kLockedText = "RIGHT hand locked & tracking";

}  // namespace

LandmarkerOptions search_options() {
  return {2, 0.5, 0.7, 0, false};
}
LandmarkerOptions tracking_options() {
  return {1, 0.5, 0.7, 0, false};
}
LandmarkerOptions reset_options() {
  return {2, 0.7, 0.5, std::nullopt, false};
}

FramePipeline::FramePipeline(PipelinePorts ports, std::unique_ptr<HandLandmarker> landmarker,
                             LandmarkerOptions landmarker_options, bool flip)
    : flip_camera(flip),
      ports_(std::move(ports)),
      hands_mp_(std::move(landmarker)),
      hands_mp_options_(landmarker_options) {
  text_.reserve(kTextCapacity);
}

void FramePipeline::replace_landmarker(const LandmarkerOptions& options) {
  // Switching modes changes only the hand limit: the model takes it in place
  // rather than being loaded from disk again.
  if (!hands_mp_ || !hands_mp_->reconfigure(options)) {
    // Built before it replaces the old one: a failure keeps the old model.
    auto fresh = ports_.make_landmarker(options);
    hands_mp_ = std::move(fresh);
  }
  hands_mp_options_ = options;
}

void FramePipeline::switch_to_tracking_mode() {
  if (!tracking.search_mode) return;
  tracking.search_mode = false;
  tracking.right_hand_detected = true;
  tracking.right_hand_lost_frames = 0;
  replace_landmarker(tracking_options());
  ports_.log.info("\U0001f3af TRACKING MODE: Right hand locked (max_hands=1)");
}

void FramePipeline::switch_to_search_mode() {
  if (tracking.search_mode) return;
  tracking.search_mode = true;
  tracking.right_hand_detected = false;
  tracking.tracking_mode_frames = 0;
  replace_landmarker(search_options());
  ports_.log.info("\U0001f50d SEARCH MODE: Looking for right hand (max_hands=2)");
}

void FramePipeline::switch_detection_mode(bool enable_detection) {
  if (!tracking.detection_mode) throw std::logic_error("detection_mode was never set");
  if (*tracking.detection_mode == enable_detection) return;
  tracking.detection_mode = enable_detection;
  LandmarkerOptions options = search_options();
  options.max_num_hands = enable_detection ? 2 : 1;
  replace_landmarker(options);
  ports_.log.info(std::string("Switched to ") + (enable_detection ? "detection" : "tracking") +
                  " mode");
}

void FramePipeline::reset_mediapipe_tracking() {
  if (hands_mp_) hands_mp_->close();
  replace_landmarker(reset_options());
  switch_to_search_mode();
  ports_.log.info("MediaPipe hand tracking reset");
}

std::optional<cv::Mat> FramePipeline::process_frame() {
  std::optional<CapturedFrame> item = ports_.queue.try_get();
  if (!item) {
    ports_.sleep(kEmptyQueuePause);
    return std::nullopt;
  }
  ++frames_taken_;
  if (item->empty()) return std::nullopt;

  // The frame's time, read once: every decision of this frame uses it.
  const double now = ports_.clock.now();
  // Rate rule: while the loop comes back within 1/24 s, every second frame
  // is dropped.
  const double fps = rate.ptime != 0.0 ? rate_of(now - rate.ptime) : 0.0;
  rate.ptime = now;
  if (fps > kMaxRate && rate.frame_count % 2 == 0) {
    rate.frame_count += 1;
    return std::nullopt;
  }
  rate.frame_count += 1;

  // The frame handed back: only a frame processed is decoded and mirrored.
  cv::Mat& adjusted = unshared(frame_);
  if (!develop_frame(*item, adjusted, ports_.log)) return std::nullopt;
  cv::cvtColor(adjusted, unshared(rgb_), cv::COLOR_BGR2RGB);
  hands_mp_->process(rgb_, hands_);
  const std::vector<LandmarkHand>& hands = hands_;

  std::optional<std::size_t> right;
  if (!hands.empty()) right = choose_right_hand(hands, flip_camera, ports_.log);
  const HandLandmarks* right_lm = right ? &hands[*right].landmarks : nullptr;

  // Right-hand bookkeeping: the one-time masking window and the hand-loss
  // notice.
  if (right_lm != nullptr) {
    if (!tracking.right_hand_confirmed_once) {
      tracking.right_hand_confirmed_once = true;
      tracking.gesture_masking_enabled = true;
      tracking.gesture_masking_start_time = now;
      ports_.log.info("\U0001f449 Right hand first confirmed - starting 2sec gesture masking");
    }
    tracking.last_right_hand_time = now;
    tracking.right_hand_detected = true;
    if (tracking.masking_enabled) {
      ports_.log.info("\U0001f449 Right hand detected \u2013 disabling mask");
      tracking.masking_enabled = false;
    }
  } else {
    tracking.right_hand_detected = false;
    if (tracking.last_right_hand_time &&
        now - *tracking.last_right_hand_time >= tracking_tuning.hand_loss_duration &&
        !tracking.masking_enabled) {
      ports_.log.info("\u23f3 Right hand lost for 5s \u2013 re-enabling mask");
      tracking.masking_enabled = true;
    }
  }
  if (tracking.gesture_masking_enabled && tracking.gesture_masking_start_time &&
      now - *tracking.gesture_masking_start_time >= tracking_tuning.gesture_masking_duration) {
    tracking.gesture_masking_enabled = false;
    ports_.log.info("\U0001f3af Gesture masking period over - switching to tracking mode");
    switch_to_tracking_mode();
  }

  // Search and tracking mode.
  if (right_lm != nullptr) {
    tracking.right_hand_lost_frames = 0;
    if (tracking.search_mode) {
      tracking.tracking_mode_frames += 1;
      if (tracking.tracking_mode_frames >= tracking_tuning.min_tracking_frames &&
          !tracking.gesture_masking_enabled) {
        switch_to_tracking_mode();
      }
    } else {
      tracking.right_hand_detected = true;
    }
  } else {
    tracking.right_hand_lost_frames += 1;
    tracking.tracking_mode_frames = 0;
    if (tracking.right_hand_lost_frames >= tracking_tuning.max_lost_frames * 3)
      switch_to_search_mode();
  }

  // Rail colour and swipe feed, by the armed state from before this frame.
  ArmedState& armed = ports_.activation.state;
  if (!armed.controller_active) {
    ports_.rail.set_active(false);
  } else {
    ports_.rail.set_active(true);
    armed.mode = 1;
    if (right_lm != nullptr && ports_.actions.config().swipe_enabled) {
      ports_.actions.update_swipe(*right_lm, now);
      if (ports_.actions.tuning.swipe.axis == Axis::kVertical) {
        ports_.actions.swipe_back_sideways(right_lm, now);
      }
    }
  }

  // The finger detector sees a copy with the other hands blacked out while
  // the masking window is open, else the frame itself (nothing is drawn on it
  // before the detector is done).
  const cv::Mat* gesture_source = &adjusted;
  if (tracking.gesture_masking_enabled && !hands.empty()) {
    adjusted.copyTo(unshared(masked_));
    mask_non_right_hands(masked_, hands, flip_camera);
    ports_.log.debug("\U0001f3ad Applying gesture masking to detector");
    gesture_source = &masked_;
  }
  const cv::Mat& gesture_frame = *gesture_source;

  if (right_lm != nullptr) {
    ports_.detector.find_hands(gesture_frame, found_);
    const std::vector<DetectedHand>& found = found_;
    std::optional<std::size_t> match;
    if (!found.empty()) {
      match =
          nearest_hand(found, hand_centroid_px(*right_lm, gesture_frame.cols, gesture_frame.rows));
    }
    if (match) {
      const FingerFlags fingers = ports_.detector.fingers_up(found[*match]);
      ports_.rail.set_emoji(kHandSeen, RailSlot::kHand);
      if (armed.controller_active) {
        ports_.activation.update_continuous_gestures(fingers, right_lm, now);
      } else {
        ports_.actions.release_synthetic_input();
      }
      ports_.activation.update_activation_gestures(fingers, right_lm, now);
      if (armed.controller_active) {
        cv::circle(adjusted, disc.center, disc.radius, disc.color, disc.thickness);
        armed.mode = 1;
      } else if (armed.was_deactivated) {
        cv::circle(adjusted, disc.center, disc.radius, disc.color3, disc.thickness);
        armed.mode = 2;
      }
    } else {
      ports_.activation.handle_fingers_lost();
    }
  } else {
    ports_.rail.set_emoji(kNoHand, RailSlot::kHand);
    ports_.activation.handle_hand_lost();
    if (!tracking.right_hand_confirmed_once) {
      armed.gesture_state.values.fill(0);
      armed.controller_active = false;
      armed.was_deactivated = false;
    }
  }
  if (!armed.controller_active && !armed.was_deactivated) armed.mode = 0;

  // The rate shown is measured over this frame's own work: a second reading.
  const double done = ports_.clock.now();
  const double shown_fps = rate_of(done - rate.ptime);
  rate.ptime = done;
  annotate(adjusted, shown_fps, now);
  return adjusted;  // shares frame_'s pixels until the caller lets go of them
}

void FramePipeline::annotate(cv::Mat& frame, double fps, double now) {
  const bool searching = tracking.search_mode;
  const cv::Scalar mode_colour = searching ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 255, 0);
  cv::putText(frame, print_to(text_, "%lld", static_cast<long long>(fps)), {20, 50},
              cv::FONT_HERSHEY_SCRIPT_COMPLEX, 3, cv::Scalar(144, 244, 133), 3);
  cv::putText(frame, searching ? kSearchModeText : kTrackModeText, {20, 90},
              cv::FONT_HERSHEY_SIMPLEX, 0.7, mode_colour, 2);
  if (tracking.gesture_masking_enabled) {
    const double start = tracking.gesture_masking_start_time.value_or(now);
    const double remaining = tracking_tuning.gesture_masking_duration - (now - start);
    cv::putText(frame, print_to(text_, "Gesture masking: %.1fs", remaining), {20, 150},
                cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 0), 2);
  }
  const std::string& status = searching ? print_to(text_, "Searching for RIGHT hand... (%d)",
                                                   tracking.right_hand_lost_frames)
                                        : kLockedText;
  cv::putText(frame, status, {20, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, mode_colour, 2);
}

}  // namespace gestrix
