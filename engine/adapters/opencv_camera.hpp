// Cameras through OpenCV: the device by index, or a stand-in source (a video
// file or an image sequence) named by the environment variable
// GESTRIX_CAMERA_<id>, delivered at its own frame rate as a camera would, and
// silent after its last frame like an unplugged camera.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>

#include "engine/core/ports.hpp"
#include "engine/tracking/capture.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

inline constexpr int kRequestedWidth = 640;
inline constexpr int kRequestedHeight = 480;
inline constexpr double kImageSequenceFps = 30.0;

// The camera device by index, asked for 640 x 480.
class DeviceCamera : public Camera {
 public:
  explicit DeviceCamera(int camera_id);
  bool is_opened() override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  bool grab() override { return capture_.grab(); }
  bool retrieve(CapturedFrame& frame) override;
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

// A recorded source played back in real time, like a camera: frame i is due
// i frame periods after the first read. A reader that comes early waits for
// the next frame (a wait that interrupt() ends); one that comes late gets the
// frame due now, and the frames it missed are dropped, so a slow machine sees
// the recording's own timeline (with gaps) rather than a stretched one. The
// last frame is never dropped.
//
// An image sequence's frames are handed over still compressed, their size
// read from the file's header (PNG, JPEG, BMP, TIFF or WebP): a frame larger
// than a camera delivers is refused (and skipped) before anything decodes it.
// A file whose header gives no size (another format, a damaged header) is
// never decoded: it ends the recording as an unreadable file does. The limit
// holds in any host process, whatever OpenCV's own limits are set to.
class StandInCamera : public Camera {
 public:
  // Opens a video file, or an image sequence when source holds a printf
  // pattern such as frame_%03d.jpg. Nothing else is accepted as a source
  // (no URLs, no capture pipelines).
  // `warn` hears of a frame that cannot be read or is refused (from the
  // capture thread). `named_by` says where the source was given.
  explicit StandInCamera(const std::string& source,
                         std::function<void(const std::string&)> warn = {},
                         std::string named_by = {});
  bool is_opened() override { return opened_; }
  bool read(cv::Mat& frame) override;
  bool grab() override;
  bool retrieve(CapturedFrame& frame) override;
  void interrupt() override;
  void release() override;
  std::optional<RecordingSource> recording() const override { return recording_; }
  double fps() const { return fps_; }

 private:
  enum class FileFrame { kTaken, kRefused, kEnded };
  // Waits for the next frame's time, skipping what is overdue; false when
  // interrupted.
  bool wait_for_due_frame();
  FileFrame take_file_frame();
  // Passes over the next frame without decoding it; false (and nothing
  // passed) when it is the last one or there is none.
  bool skip_frame();
  void warn(const std::string& text) const {
    if (warn_) warn_(text);
  }

  RecordingSource recording_;
  cv::VideoCapture capture_;  // a video file
  std::string pattern_;       // an image sequence
  std::function<void(const std::string&)> warn_;
  int next_index_ = 0;
  long long frame_count_ = 0;  // of a video file, when it tells; else 0
  bool opened_ = false;
  double fps_ = kImageSequenceFps;
  std::chrono::steady_clock::duration period_{};
  std::optional<std::chrono::steady_clock::time_point> start_;  // frame 0 was due
  long long position_ = 0;  // frames delivered or dropped so far
  bool ended_ = false;
  // The image-sequence frame grabbed last, still compressed.
  cv::Mat grabbed_bytes_;
  std::string grabbed_file_;
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> interrupted_{false};
};

// The largest frame file read: an allowed frame needs no more, even
// uncompressed at 16 bits a channel with alpha.
inline constexpr long long kMaxFrameFileBytes = kMaxFramePixels * 8 + (1 << 20);

struct ImageExtent {
  long long width = 0;
  long long height = 0;
  bool operator==(const ImageExtent&) const = default;
};

// Width and height from the header of a PNG, JPEG, BMP, TIFF (either byte
// order, classic or BigTIFF: its first image) or WebP (lossy, lossless or
// extended) image, or nothing when the data is none of these or its header is
// cut short or malformed.
std::optional<ImageExtent> image_file_size(const unsigned char* data, std::size_t size);

// The environment variable that names camera_id's stand-in source.
std::string stand_in_variable(int camera_id);

// The stand-in source configured for camera_id, if any.
std::optional<std::string> stand_in_source(int camera_id);

// Whether source is a pattern of an image sequence (exactly one %d-style
// conversion, %% allowed).
bool is_image_sequence_pattern(const std::string& source);

// The file name of frame `index` of an image-sequence pattern.
std::string sequence_file(const std::string& pattern, int index);

// The camera for camera_id: the stand-in when its variable is set, else the
// device.
std::unique_ptr<Camera> open_camera(int camera_id, Log& log);

}  // namespace gestrix
