#include "engine/tracking/pipeline.hpp"

#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/tracking/right_hand.hpp"

namespace gestrix {
namespace {

constexpr double kEmptyQueuePause = 0.01;

// A per-frame buffer, reused once nobody else holds its pixels (a caller may
// keep an earlier frame, a model port a view of its input): when someone
// does, it is let go and the next write makes a fresh one.
cv::Mat& unshared(cv::Mat& buffer) {
  if (buffer.u != nullptr && buffer.u->refcount > 1) buffer.release();
  return buffer;
}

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
  text_.reserve(kStatusTextCapacity);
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

std::optional<CapturedFrame> FramePipeline::take_frame() {
  std::optional<CapturedFrame> item = ports_.queue.try_get();
  if (!item) {
    ports_.sleep(kEmptyQueuePause);
    return std::nullopt;
  }
  ++frames_taken_;
  if (item->empty()) return std::nullopt;
  return item;
}

std::optional<std::size_t> FramePipeline::find_right_hand(const cv::Mat& frame) {
  cv::cvtColor(frame, unshared(rgb_), cv::COLOR_BGR2RGB);
  hands_mp_->process(rgb_, hands_);
  if (hands_.empty()) return std::nullopt;
  return choose_right_hand(hands_, flip_camera, ports_.log);
}

void FramePipeline::follow_right_hand(bool right_seen, double now) {
  if (note_right_hand(tracking, tracking_tuning, right_seen, now, ports_.log)) {
    switch_to_tracking_mode();
  }
  switch (count_mode_frames(tracking, tracking_tuning, right_seen)) {
    case ModeSwitch::kToTracking:
      switch_to_tracking_mode();
      break;
    case ModeSwitch::kToSearch:
      switch_to_search_mode();
      break;
    case ModeSwitch::kStay:
      break;
  }
}

const cv::Mat& FramePipeline::detector_view(const cv::Mat& frame) {
  if (!tracking.gesture_masking_enabled || hands_.empty()) return frame;
  frame.copyTo(unshared(masked_));
  mask_non_right_hands(masked_, hands_, flip_camera);
  ports_.log.debug("\U0001f3ad Applying gesture masking to detector");
  return masked_;
}

std::optional<cv::Mat> FramePipeline::process_frame() {
  std::optional<CapturedFrame> item = take_frame();
  if (!item) return std::nullopt;
  // The frame's time, read once: every decision of this frame uses it.
  const double now = ports_.clock.now();
  if (!rate_rule_keeps(rate, now)) return std::nullopt;
  // The frame handed back: only a frame worked on is decoded and mirrored.
  cv::Mat& frame = unshared(frame_);
  if (!develop_frame(*item, frame, ports_.log)) return std::nullopt;

  const std::optional<std::size_t> right_index = find_right_hand(frame);
  const HandLandmarks* right = right_index ? &hands_[*right_index].landmarks : nullptr;
  follow_right_hand(right != nullptr, now);
  show_armed_state(ports_.activation.armed(), right, now, ports_.rail, ports_.actions);
  // Taken before anything is drawn on the frame.
  const cv::Mat& view = detector_view(frame);
  std::optional<FingerFlags> fingers;
  if (right_index) {
    fingers = read_fingers(ports_.detector, view, &view != &frame,
                           LandmarkReading{hands_, *right_index}, found_);
  }
  dispatch_gestures(right, fingers, tracking.right_hand_confirmed_once, now, ports_.rail,
                    ports_.activation);
  const ArmedMode mode = ports_.activation.settle_mode(fingers.has_value());
  if (fingers) draw_armed_disc(frame, disc, mode);
  // The rate shown is measured over this frame's own work: a second reading.
  draw_status(frame, tracking, tracking_tuning, rate_shown(rate, ports_.clock.now()), now, text_);
  return frame;  // shares frame_'s pixels until the caller lets go of them
}

}  // namespace gestrix
