// The per-frame pipeline: frame intake, the landmark model and right-hand
// selection, the search and tracking modes, and the finger detector's view
// of the frame, wired to the steps of frame_stages.hpp in the order a frame
// takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/ports.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/capture.hpp"
#include "engine/tracking/frame_stages.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

using LandmarkerFactory = std::function<std::unique_ptr<HandLandmarker>(const LandmarkerOptions&)>;

struct PipelinePorts {
  FrameQueue& queue;
  FingerDetector& detector;
  LandmarkerFactory make_landmarker;
  Clock& clock;
  Log& log;
  Rail& rail;
  GestureActions& actions;
  Activation& activation;
  std::function<void(double seconds)> sleep;
};

// Landmark-model configurations of the two modes and of a reset.
LandmarkerOptions search_options();
LandmarkerOptions tracking_options();
LandmarkerOptions reset_options();

class FramePipeline {
 public:
  FramePipeline(PipelinePorts ports, std::unique_ptr<HandLandmarker> landmarker,
                LandmarkerOptions landmarker_options, bool flip_camera);

  // One pass: the annotated frame, or nothing when no frame was processed.
  std::optional<cv::Mat> process_frame();

  void switch_to_tracking_mode();
  void switch_to_search_mode();
  // Throws std::logic_error while detection_mode was never set.
  void switch_detection_mode(bool enable_detection);
  void reset_mediapipe_tracking();

  HandLandmarker& hands_mp() { return *hands_mp_; }
  const LandmarkerOptions& hands_mp_options() const { return hands_mp_options_; }
  // Queue items taken, processed or not: tells a camera outage from frames
  // that were dropped.
  std::int64_t frames_taken() const { return frames_taken_; }

  bool flip_camera;
  TrackingTuning tracking_tuning;
  TrackingState tracking;
  RateState rate;
  StatusDisc disc;

 private:
  void replace_landmarker(const LandmarkerOptions& options);
  // The next queued frame, or nothing (after a short pause when the queue is
  // empty).
  std::optional<CapturedFrame> take_frame();
  // The landmark model's hands on `frame` (kept in hands_) and the index of
  // the user's right hand among them, or nothing.
  std::optional<std::size_t> find_right_hand(const cv::Mat& frame);
  // The masking window, the hand-loss notice and the mode switches.
  void follow_right_hand(bool right_seen, double now);
  // What the finger detector sees: while the masking window is open, a copy
  // with the other hands blacked out, else the frame itself.
  const cv::Mat& detector_view(const cv::Mat& frame);

  PipelinePorts ports_;
  std::unique_ptr<HandLandmarker> hands_mp_;
  LandmarkerOptions hands_mp_options_;
  std::int64_t frames_taken_ = 0;
  // Per-frame buffers kept between frames, so a frame allocates nothing of
  // its own: the frame handed back, its RGB copy for the landmark model, the
  // masked copy for the finger detector, both models' hands, and the text
  // drawn on the frame.
  cv::Mat frame_, rgb_, masked_;
  std::vector<LandmarkHand> hands_;
  std::vector<DetectedHand> found_;
  std::string text_;
};

}  // namespace gestrix
