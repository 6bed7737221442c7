// Ports of the hand-tracking subsystem: the camera, the two hand models, the
// gesture recognisers and the preview window. Production adapters wrap
// OpenCV and handtrack; tests drive the pipeline with scripted fakes.
#pragma once

#include <cstddef>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/types.hpp"

namespace gestrix {

// The largest frame any camera delivers (8K video is 8192 x 4320): a bigger
// one is refused, since decoding and processing it would stall the engine for
// seconds and take gigabytes.
inline constexpr int kMaxFrameSide = 8192;
inline constexpr long long kMaxFramePixels = 8192LL * 4320;

inline bool frame_size_allowed(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
         width * height <= kMaxFramePixels;
}

// A camera frame on its way to the frame loop. The camera and the capture
// thread leave to the frame loop the work that a frame it drops would waste:
// the frame may still be compressed (an image file's bytes) and is not yet
// mirrored.
struct CapturedFrame {
  cv::Mat image;       // BGR, as the camera gave it
  cv::Mat encoded;     // or a compressed image (1 x n bytes), decoded when used
  std::string source;  // where the compressed image came from, for warnings
  bool mirrored = false;

  bool empty() const { return image.empty() && encoded.empty(); }
  void clear() {
    image.release();
    encoded.release();
    source.clear();
    mirrored = false;
  }
};

// A recording played in place of a camera device, and what named it for
// that camera (the setting a user would look for).
struct RecordingSource {
  std::string source;
  std::string named_by;
};

// A camera by index. grab() blocks like a device does until the next frame
// (or fails at once) and takes it; retrieve() hands over the frame grabbed
// last, so a frame that is thrown away is only grabbed. release() frees the
// device. The capture thread makes sure a release never overlaps a read.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual bool is_opened() = 0;
  // A BGR frame in the size the camera delivers, or false when none came.
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool grab() { return read(grabbed_); }
  virtual bool retrieve(CapturedFrame& frame) {
    frame.clear();
    frame.image = std::move(grabbed_);
    return !frame.image.empty();
  }
  // Makes a read that waits for its frame's time give up, and every later
  // one fail at once. Safe from any thread, during a read too; a camera
  // whose reads wait inside a driver may ignore it.
  virtual void interrupt() {}
  virtual void release() = 0;
  // The recording this camera plays in place of the device, or nothing for
  // the device itself: what a failure to open it is about.
  virtual std::optional<RecordingSource> recording() const { return std::nullopt; }

 private:
  cv::Mat grabbed_;
};

// How a landmark model is configured. An unset model_complexity means the
// model's own default.
struct LandmarkerOptions {
  int max_num_hands = 2;
  double min_detection_confidence = 0.5;
  double min_tracking_confidence = 0.5;
  std::optional<int> model_complexity;
  bool static_image_mode = false;
};

// One hand of the landmark model: 21 normalised points, which hand the
// model takes it for and how sure it is.
struct LandmarkHand {
  HandLandmarks landmarks{};
  std::optional<Handedness> side;  // nothing: a label the engine does not know
  double score = 0.0;
  double presence = 1.0;  // how sure the model is that a hand is there at all
};

// What the landmark model made of one frame: its hands and which of them is
// the user's right hand.
struct LandmarkReading {
  const std::vector<LandmarkHand>& hands;
  std::size_t right;
};

// The hand-landmark model run on every processed frame.
class HandLandmarker {
 public:
  virtual ~HandLandmarker() = default;
  // The hands on one RGB frame, written over `hands`: its elements are the
  // caller's, kept from frame to frame, so a steady hand count allocates
  // nothing.
  virtual void process(const cv::Mat& rgb, std::vector<LandmarkHand>& hands) = 0;
  virtual void close() {}
  // Takes new options in place, without loading the model again, and
  // forgets what it tracked; false when that needs another model.
  virtual bool reconfigure(const LandmarkerOptions&) { return false; }
};

// One hand of the finger detector: its centre and landmark list in pixels of
// the frame it was given.
struct DetectedHand {
  cv::Point2d center;
  std::vector<cv::Point3d> lm_list;
};

// The second hand detector, whose finger flags drive the gestures. The frame
// it is given is the pipeline's and is drawn on once the detector is done: a
// detector that needs it later keeps a copy.
class FingerDetector {
 public:
  virtual ~FingerDetector() = default;
  // The hands on one BGR frame, written over `hands` (kept by the caller
  // from frame to frame, as HandLandmarker::process's).
  virtual void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& hands) = 0;
  // The same on a frame whose pixels are exactly those the landmark model has
  // just read, giving `reading`. A detector built on that same model would
  // only find those hands again, so it may answer from them; by default it
  // looks for itself.
  virtual void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                                     std::vector<DetectedHand>& hands) {
    (void)reading;
    find_hands(bgr, hands);
  }
  virtual FingerFlags fingers_up(const DetectedHand& hand) = 0;
};

// A pose-sequence recogniser (activation or deactivation gesture).
class GestureRecogniser {
 public:
  virtual ~GestureRecogniser() = default;
  // Feeds one frame seen at `now`; true on the frame the gesture completes.
  // No fingers (nullptr) is a frame that shows none of the poses.
  virtual bool update(const FingerFlags* fingers, const HandLandmarks* landmarks, double now) = 0;
  virtual void reset() = 0;
  // How far into the final hold the gesture is at `now`.
  virtual double progress(double now) const = 0;
  virtual std::string label() const = 0;
};

// The camera preview window.
class Preview {
 public:
  virtual ~Preview() = default;
  virtual void create(const std::string& name, int width, int height) = 0;
  virtual void show(const std::string& name, const cv::Mat& image) = 0;
  virtual void move(const std::string& name, int x, int y) = 0;
  // Lets the window system repaint the preview.
  virtual void pump() = 0;
  virtual void destroy_all() = 0;
};

}  // namespace gestrix
