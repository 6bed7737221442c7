// The per-frame pipeline: frame intake and the rate rule, the landmark model
// and right-hand selection, search and tracking modes with the one-time
// gesture masking window, the finger detector and the gesture dispatch, and
// the status drawn onto the frame.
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
#include "engine/tracking/ports.hpp"

namespace gestrix {

// Right-hand bookkeeping, search and tracking modes.
struct TrackingState {
  bool masking_enabled = true;  // only picks which hand-loss notice is due
  std::optional<double> last_right_hand_time;
  double hand_loss_duration = 5.0;
  bool gesture_masking_enabled = false;
  std::optional<double> gesture_masking_start_time;
  double gesture_masking_duration = 2.0;
  bool right_hand_detected = false;
  int right_hand_lost_frames = 0;
  int max_lost_frames = 6;  // tracking falls back to search after three times this
  bool search_mode = true;
  int tracking_mode_frames = 0;
  int min_tracking_frames = 5;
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
  int wCam = 640;
  int hCam = 480;
  TrackingState tracking;
  RateState rate;
  StatusDisc disc;

 private:
  void replace_landmarker(const LandmarkerOptions& options);
  void annotate(cv::Mat& frame, double fps, double now);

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
