#include "engine/tracking/capture.hpp"

#include <cstdio>
#include <exception>
#include <opencv2/core.hpp>
#include <utility>

namespace gestrix {

bool FrameQueue::try_put(cv::Mat frame) {
  std::lock_guard lock(mutex_);
  if (frames_.size() >= capacity_) return false;
  frames_.push_back(std::move(frame));
  return true;
}

std::optional<cv::Mat> FrameQueue::try_get() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  cv::Mat frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

bool SharedCamera::is_opened() {
  std::lock_guard lock(mutex_);
  return !released_ && camera_->is_opened();
}

bool SharedCamera::read(cv::Mat& frame) {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  return camera_->read(frame);
}

void SharedCamera::release() {
  std::lock_guard lock(mutex_);
  camera_->release();
  released_ = true;
}

CaptureThread::CaptureThread(std::shared_ptr<SharedCamera> camera,
                             std::shared_ptr<FrameQueue> queue, CapturePauses pauses)
    : shared_(std::make_shared<Shared>()) {
  shared_->camera = std::move(camera);
  shared_->queue = std::move(queue);
  shared_->pauses = pauses;
}

CaptureThread::~CaptureThread() {
  request_stop();
  if (!thread_.joinable()) return;
  // The body holds its own references, so a thread still inside a read may
  // outlive this object safely.
  if (is_alive() && !join_for(std::chrono::seconds(1))) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CaptureThread::start() {
  shared_->running = true;
  thread_ = std::thread([shared = shared_] { body(shared); });
}

void CaptureThread::request_stop() {
  shared_->stop = true;
}

bool CaptureThread::stop_requested() const {
  return shared_->stop;
}

bool CaptureThread::is_alive() const {
  return shared_->running;
}

bool CaptureThread::join_for(std::chrono::duration<double> timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, timeout, [this] { return !shared_->running.load(); });
}

void CaptureThread::body(const std::shared_ptr<Shared>& shared) {
  try {
    cv::Mat frame;
    while (!shared->stop) {
      if (!shared->camera->read(frame) || frame.empty()) {
        std::this_thread::sleep_for(shared->pauses.after_failed_read);
        continue;
      }
      cv::Mat mirrored;
      cv::flip(frame, mirrored, 1);
      if (shared->queue->full()) continue;  // the newest frame is the one lost
      shared->queue->try_put(std::move(mirrored));
      std::this_thread::sleep_for(shared->pauses.after_put);
    }
  } catch (const std::exception& e) {
    // Nobody waits on this thread's errors: the frame loop just sees no more
    // frames and warns about that.
    std::fprintf(stderr, "Exception in capture thread: %s\n", e.what());
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->running = false;
  }
  shared->ended.notify_all();
}

}  // namespace gestrix
