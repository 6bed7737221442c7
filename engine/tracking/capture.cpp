#include "engine/tracking/capture.hpp"

#include <cstdio>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <utility>

namespace gestrix {

FrameQueue::FrameQueue(std::size_t capacity) : capacity_(capacity), slots_(capacity) {}

bool FrameQueue::try_put(CapturedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (count_ >= capacity_) return false;
    slots_[(head_ + count_) % capacity_] = std::move(frame);
    ++count_;
  }
  put_.notify_one();
  return true;
}

bool FrameQueue::try_put(cv::Mat frame) {
  CapturedFrame ready;
  ready.image = std::move(frame);
  ready.mirrored = true;
  return try_put(std::move(ready));
}

std::optional<CapturedFrame> FrameQueue::try_get() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::nullopt;
  CapturedFrame frame = std::move(slots_[head_]);
  slots_[head_].clear();
  head_ = (head_ + 1) % capacity_;
  --count_;
  return frame;
}

bool FrameQueue::wait_for_frame(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  return put_.wait_for(lock, timeout, [this] { return count_ > 0; });
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::string oversized_frame_warning(const std::string& what, long long width, long long height) {
  char text[160];
  std::snprintf(text, sizeof text,
                " refused: %lld x %lld is larger than any camera delivers (at most %d on a side "
                "and %lld pixels)",
                width, height, kMaxFrameSide, kMaxFramePixels);
  return what + text;
}

bool over_decoder_limit(const cv::Exception& error) {
  return error.func == "validateInputImageSize" &&
         error.err.find("CV_IO_MAX_IMAGE_") != std::string::npos;
}

std::string decoder_limit_warning(const std::string& what) {
  return what +
         " refused: larger than the image decoder accepts (OPENCV_IO_MAX_IMAGE_WIDTH, "
         "OPENCV_IO_MAX_IMAGE_HEIGHT, OPENCV_IO_MAX_IMAGE_PIXELS)";
}

bool develop_frame(const CapturedFrame& frame, cv::Mat& out, Log& log) {
  if (!frame.encoded.empty()) {
    switch (guarded_decode([&] { cv::imdecode(frame.encoded, cv::IMREAD_COLOR, &out); }, out)) {
      case Decoded::kImage:
        break;
      case Decoded::kTooLarge:
        log.warning(decoder_limit_warning("Frame file " + frame.source));
        return false;
      case Decoded::kUnreadable:
        log.warning("Cannot read frame file " + frame.source + ": frame skipped");
        return false;
    }
    // The camera read the size from the file's header; this is the size the
    // decoder believed.
    if (!frame_size_allowed(out.cols, out.rows)) {
      log.warning(oversized_frame_warning("Frame file " + frame.source, out.cols, out.rows));
      out.release();
      return false;
    }
    if (!frame.mirrored) cv::flip(out, out, 1);
    return true;
  }
  const cv::Mat& image = frame.image;
  if (image.depth() != CV_8U) {
    // On 8-bit frames the unit scale is a plain copy; others need it.
    cv::convertScaleAbs(image, out, 1.0, 0.0);
    if (!frame.mirrored) cv::flip(out, out, 1);
  } else if (frame.mirrored) {
    image.copyTo(out);
  } else {
    cv::flip(image, out, 1);  // the copy and the mirror in one pass
  }
  return true;
}

template <class Read>
bool SharedCamera::guarded(Read&& read) {
  std::lock_guard reader(read_mutex_);
  {
    std::lock_guard state(state_mutex_);
    if (released_) return false;
    reading_ = true;
  }
  bool ok = false;
  try {
    ok = read();
  } catch (...) {
    end_read();
    throw;
  }
  return end_read() && ok;
}

bool SharedCamera::end_read() {
  std::lock_guard state(state_mutex_);
  reading_ = false;
  if (!released_) return true;
  // Released during the read: the release was left to this reader.
  release_device();
  return false;
}

void SharedCamera::release_device() {
  if (device_released_) return;
  device_released_ = true;
  camera_->release();
}

bool SharedCamera::is_opened() {
  std::lock_guard state(state_mutex_);
  if (released_) return false;
  // A camera being read is open: only the release closes it.
  return reading_ || camera_->is_opened();
}

bool SharedCamera::read(cv::Mat& frame) {
  return guarded([&] { return camera_->read(frame); });
}

bool SharedCamera::grab() {
  return guarded([&] { return camera_->grab(); });
}

bool SharedCamera::retrieve(CapturedFrame& frame) {
  return guarded([&] { return camera_->retrieve(frame); });
}

void SharedCamera::release() {
  // A read waiting for its frame's time gives up now.
  camera_->interrupt();
  std::lock_guard state(state_mutex_);
  released_ = true;
  if (!reading_) release_device();
}

bool SharedCamera::released() const {
  std::lock_guard state(state_mutex_);
  return released_;
}

CaptureThread::CaptureThread(std::shared_ptr<SharedCamera> camera,
                             std::shared_ptr<FrameQueue> queue, CapturePauses pauses,
                             std::function<void(const std::string&)> warn)
    : shared_(std::make_shared<Shared>()) {
  shared_->camera = std::move(camera);
  shared_->queue = std::move(queue);
  shared_->pauses = pauses;
  shared_->warn = std::move(warn);
}

CaptureThread::~CaptureThread() {
  request_stop();
  if (!thread_.joinable()) return;
  // The body holds its own references, so a thread stuck inside a read may
  // outlive this object safely; the shutdown has already given it its time.
  if (is_alive()) {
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
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->stopped.notify_all();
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

void CaptureThread::pause(Shared& shared, std::chrono::milliseconds pause) {
  std::unique_lock lock(shared.mutex);
  shared.stopped.wait_for(lock, pause, [&shared] { return shared.stop.load(); });
}

void CaptureThread::body(const std::shared_ptr<Shared>& shared) {
  try {
    CapturedFrame frame;
    bool refusing = false;  // one warning for a run of refused frames
    while (!shared->stop) {
      if (!shared->camera->grab()) {
        pause(*shared, shared->pauses.after_failed_read);
        continue;
      }
      // The newest frame is the one lost, and it is never decoded.
      if (shared->queue->full()) continue;
      if (!shared->camera->retrieve(frame) || frame.empty()) {
        pause(*shared, shared->pauses.after_failed_read);
        continue;
      }
      const cv::Mat& image = frame.image;
      if (!image.empty() && !frame_size_allowed(image.cols, image.rows)) {
        if (!refusing && shared->warn) {
          shared->warn(oversized_frame_warning("Camera frame", image.cols, image.rows));
        }
        refusing = true;
        continue;
      }
      refusing = false;
      shared->queue->try_put(std::move(frame));
      pause(*shared, shared->pauses.after_put);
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
