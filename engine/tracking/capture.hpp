// The capture thread: reads the camera, mirrors each frame and queues it for
// the frame loop in a two-slot queue, throwing away new frames while it is
// full. It touches nothing but the camera, the queue and its stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <thread>

#include "engine/tracking/ports.hpp"

namespace gestrix {

// A bounded first-in first-out queue of frames, one producer, one consumer.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = 2) : capacity_(capacity) {}
  // False (and the frame not taken) when the queue is full.
  bool try_put(cv::Mat frame);
  std::optional<cv::Mat> try_get();
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool full() const { return size() >= capacity_; }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<cv::Mat> frames_;
};

// The camera shared by the capture thread (reads) and the shutdown
// (release): one mutex makes a read and the release exclusive, so the device
// is never freed under a read in progress.
class SharedCamera {
 public:
  explicit SharedCamera(std::unique_ptr<Camera> camera) : camera_(std::move(camera)) {}
  bool is_opened();
  bool read(cv::Mat& frame);
  void release();
  bool released() const { return released_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Camera> camera_;
  bool released_ = false;
};

struct CapturePauses {
  std::chrono::milliseconds after_put{10};
  std::chrono::milliseconds after_failed_read{100};
};

class CaptureThread {
 public:
  CaptureThread(std::shared_ptr<SharedCamera> camera, std::shared_ptr<FrameQueue> queue,
                CapturePauses pauses = {});
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  void start();
  // Sets the stop event: the thread ends at its next test of it.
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
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable ended;
  };
  static void body(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace gestrix
