// The capture thread: grabs camera frames and queues them for the frame loop
// in a two-slot queue, throwing away new frames while it is full. A frame is
// decoded and mirrored only by the frame loop, and only when it processes it.
// The thread touches nothing but the camera, the queue and its stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/ports.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// A bounded first-in first-out queue of frames, one producer, one consumer.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = 2);
  // False (and the frame not taken) when the queue is full.
  bool try_put(CapturedFrame frame);
  // A frame that is ready as it is: decoded and mirrored.
  bool try_put(cv::Mat frame);
  std::optional<CapturedFrame> try_get();
  // Waits until a frame is queued, at most `timeout`; true when one is.
  bool wait_for_frame(std::chrono::duration<double> timeout);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool full() const { return size() >= capacity_; }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable put_;
  // A ring of fixed slots: queuing allocates nothing.
  std::vector<CapturedFrame> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Writes the frame the pipeline works on into `out` (reusing its buffer): the
// queued frame decoded if it is still compressed, scaled to 8 bits and
// mirrored left to right if it is not yet, in one pass where it can. False,
// with a warning, when a compressed frame cannot be decoded or decodes larger
// than a camera frame.
bool develop_frame(const CapturedFrame& frame, cv::Mat& out, Log& log);

// The text of a refused frame ("Camera frame", "Frame file /x/f.png").
std::string oversized_frame_warning(const std::string& what, long long width, long long height);

// How an OpenCV decode of an image file went. Its decoders refuse an image
// over OpenCV's size limit (OPENCV_IO_MAX_IMAGE_WIDTH, _HEIGHT, _PIXELS) from
// its header, before anything is decoded or allocated.
enum class Decoded { kImage, kTooLarge, kUnreadable };

// The decoder's error said the image is over that limit.
bool over_decoder_limit(const cv::Exception& error);

// Runs `decode` (an imread or imdecode into `out`); an error of the decoder
// leaves `out` empty and is told apart from an image it could not read.
template <class Decode>
Decoded guarded_decode(Decode&& decode, cv::Mat& out) {
  try {
    decode();
  } catch (const cv::Exception& error) {
    out.release();
    return over_decoder_limit(error) ? Decoded::kTooLarge : Decoded::kUnreadable;
  }
  return out.empty() ? Decoded::kUnreadable : Decoded::kImage;
}

// The text of a frame the decoder refused by that limit, its size unknown.
std::string decoder_limit_warning(const std::string& what);

// The camera shared by the capture thread (reads) and the shutdown
// (release). A release never overlaps a read, and never waits for one: while
// a read is under way the release is left to the reader, which lets the
// device go as soon as its read returns. No lock is held across a read.
class SharedCamera {
 public:
  explicit SharedCamera(std::unique_ptr<Camera> camera) : camera_(std::move(camera)) {}
  bool is_opened();
  bool read(cv::Mat& frame);
  bool grab();
  bool retrieve(CapturedFrame& frame);
  // Wakes a read that waits for its frame's time; later reads fail.
  void interrupt() { camera_->interrupt(); }
  void release();
  bool released() const;

 private:
  template <class Read>
  bool guarded(Read&& read);
  bool end_read();
  void release_device();

  std::unique_ptr<Camera> camera_;
  std::mutex read_mutex_;  // one read at a time; never taken by release
  mutable std::mutex state_mutex_;
  bool reading_ = false;
  bool released_ = false;
  bool device_released_ = false;
};

struct CapturePauses {
  std::chrono::milliseconds after_put{10};
  std::chrono::milliseconds after_failed_read{100};
};

class CaptureThread {
 public:
  // `warn` hears of refused frames, from the capture thread.
  CaptureThread(std::shared_ptr<SharedCamera> camera, std::shared_ptr<FrameQueue> queue,
                CapturePauses pauses = {}, std::function<void(const std::string&)> warn = {});
  // Never waits: a thread still running (inside a camera read that does not
  // return) is let go, holding what it uses, to end with the process.
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  void start();
  // Sets the stop event and cuts short a pause: the thread ends at its next
  // test of the event.
  void request_stop();
  bool stop_requested() const;
  bool is_alive() const;
  // Waits at most timeout for the thread to end; true when it has.
  bool join_for(std::chrono::duration<double> timeout);

 private:
  struct Shared {
    std::shared_ptr<SharedCamera> camera;
    std::shared_ptr<FrameQueue> queue;
    CapturePauses pauses;
    std::function<void(const std::string&)> warn;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable ended;
    std::condition_variable stopped;
  };
  static void body(const std::shared_ptr<Shared>& shared);
  // Sleeps for `pause`, or less when the stop comes.
  static void pause(Shared& shared, std::chrono::milliseconds pause);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace gestrix
