#include "engine/adapters/opencv_camera.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>

namespace gestrix {

DeviceCamera::DeviceCamera(int camera_id) : capture_(camera_id) {
  // A camera may ignore the size; the pipeline works at whatever it gives.
  capture_.set(cv::CAP_PROP_FRAME_WIDTH, kRequestedWidth);
  capture_.set(cv::CAP_PROP_FRAME_HEIGHT, kRequestedHeight);
}

bool is_image_sequence_pattern(const std::string& source) {
  int conversions = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '%') continue;
    if (i + 1 < source.size() && source[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < source.size() && std::isdigit(static_cast<unsigned char>(source[j]))) ++j;
    if (j >= source.size() || source[j] != 'd') return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

std::string sequence_file(const std::string& pattern, int index) {
  // Formatted here, never by printf: the pattern is outside input.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
      width = std::min(width * 10 + (pattern[j] - '0'), 64);
      ++j;
    }
    std::string number = std::to_string(index);
    if (static_cast<int>(number.size()) < width) {
      number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
    }
    out += number;
    i = j;  // the 'd'
  }
  return out;
}

StandInCamera::StandInCamera(const std::string& source) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (is_image_sequence_pattern(source)) {
    // Numbered from 0 or from 1, as recorders write them.
    for (int first : {0, 1}) {
      if (fs::is_regular_file(sequence_file(source, first), ec)) {
        pattern_ = source;
        next_index_ = first;
        opened_ = true;
        break;
      }
    }
    fps_ = kImageSequenceFps;
  } else if (fs::is_regular_file(source, ec)) {
    opened_ = capture_.open(source, cv::CAP_FFMPEG);
    const double fps = capture_.get(cv::CAP_PROP_FPS);
    fps_ = (std::isfinite(fps) && fps > 0.0 && fps <= 1000.0) ? fps : kImageSequenceFps;
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    if (std::isfinite(count) && count >= 1.0 && count < 1e12) {
      frame_count_ = static_cast<long long>(count);
    }
  }
  period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / fps_));
}

void StandInCamera::release() {
  capture_.release();
  opened_ = false;
}

bool StandInCamera::next_frame(cv::Mat& frame) {
  if (pattern_.empty()) return capture_.read(frame);
  const std::string file = sequence_file(pattern_, next_index_);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  ++next_index_;
  frame = cv::imread(file, cv::IMREAD_COLOR);
  return !frame.empty();
}

bool StandInCamera::skip_frame() {
  if (pattern_.empty()) {
    // A video whose length is unknown may lose its last frame to a skip.
    if (frame_count_ > 0 && position_ + 1 >= frame_count_) return false;
    return capture_.grab();
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sequence_file(pattern_, next_index_ + 1), ec)) {
    return false;
  }
  ++next_index_;
  return true;
}

bool StandInCamera::read(cv::Mat& frame) {
  if (ended_ || !opened_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!start_) start_ = now;
  const auto due = *start_ + position_ * period_;
  if (due > now) {
    std::this_thread::sleep_until(due);
  } else {
    // The frame the recording shows now; those before it were missed.
    const long long current = (now - *start_) / period_;
    while (position_ < current && skip_frame()) ++position_;
  }
  if (!next_frame(frame) || frame.empty()) {
    ended_ = true;
    return false;
  }
  ++position_;
  return true;
}

std::optional<std::string> stand_in_source(int camera_id) {
  const std::string name = "GESTRIX_CAMERA_" + std::to_string(camera_id);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::unique_ptr<Camera> open_camera(int camera_id, Log& log) {
  if (const auto source = stand_in_source(camera_id)) {
    auto camera = std::make_unique<StandInCamera>(*source);
    if (camera->is_opened()) {
      log.info("Camera " + std::to_string(camera_id) + " is played from " + *source);
    } else {
      log.warning("Camera " + std::to_string(camera_id) +
                  " stand-in could not be opened: " + *source);
    }
    return camera;
  }
  return std::make_unique<DeviceCamera>(camera_id);
}

}  // namespace gestrix
