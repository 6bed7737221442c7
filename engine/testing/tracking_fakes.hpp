// Recording and scripted stand-ins for the tracking ports (camera, preview,
// hand models, gesture recognisers) and a wall clock a test can shift,
// shared by the engine's unit suites.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"
#include "engine/testing/fakes.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix::testing {

// The real steady clock, plus an offset the test may move forward.
class WallClock : public Clock {
 public:
  double offset = 0.0;
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           offset;
  }
};

// A camera of plain frames, each carrying its read number in the blue value
// of its top-left pixel. A read takes read_time; it fails once `frames`
// frames were delivered (-1: never runs out) or while `fail` is set. While
// `stuck` is set a read does not return, as in a driver that hangs: nothing
// but clearing it ends the read. A release during a read is noted in
// `overlapped`; with `events`, each release is recorded there as "camera
// released".
class FakeCamera : public Camera {
 public:
  explicit FakeCamera(cv::Size size = {8, 4}, cv::Scalar fill = {0, 0, 0})
      : size_(size), fill_(fill) {}
  bool opened = true;
  std::atomic<int> frames{-1};
  std::chrono::milliseconds read_time{0};
  std::vector<std::string>* events = nullptr;
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> in_read{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> stuck{false};
  std::atomic<bool> released{false};
  std::optional<RecordingSource> recorded;  // nothing: the device

  bool is_opened() override { return opened; }
  bool read(cv::Mat& frame) override {
    in_read = true;
    std::this_thread::sleep_for(read_time);
    while (stuck) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int n = ++reads;
    in_read = false;
    if (fail || frames == 0) return false;
    if (frames > 0) --frames;
    frame = cv::Mat(size_, CV_8UC3, fill_);
    frame.at<cv::Vec3b>(0, 0)[0] = static_cast<uchar>(n);
    return true;
  }
  void release() override {
    if (in_read) overlapped = true;
    released = true;
    if (events != nullptr) events->push_back("camera released");
  }
  std::optional<RecordingSource> recording() const override { return recorded; }

 private:
  cv::Size size_;
  cv::Scalar fill_;
};

// A preview that records each call into an event list.
class RecordingPreview : public Preview {
 public:
  explicit RecordingPreview(std::vector<std::string>* events) : events_(events) {}
  void create(const std::string& name, int w, int h) override {
    events_->push_back("create " + name + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void show(const std::string&, const cv::Mat& image) override {
    events_->push_back("show " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
  }
  void move(const std::string&, int x, int y) override {
    events_->push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void pump() override {}
  void destroy_all() override { events_->push_back("windows destroyed"); }

 private:
  std::vector<std::string>* events_;
};

// A recogniser whose answers the test scripts.
class FakeSequence : public GestureRecogniser {
 public:
  explicit FakeSequence(std::string label) : label_(std::move(label)) {}
  std::deque<bool> answers;
  double progress_value = 0.0;
  int updates = 0;
  int updates_without_fingers = 0;
  int resets = 0;
  double last_now = 0.0;  // the time the last frame was fed with
  bool update(const FingerFlags* fingers, const HandLandmarks*, double now) override {
    ++updates;
    last_now = now;
    if (fingers == nullptr) ++updates_without_fingers;
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  void reset() override {
    ++resets;
    progress_value = 0.0;
  }
  double progress(double) const override { return progress_value; }
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

// A hand of the landmark model spanning a box of normalised coordinates,
// labelled as the model labels it ("Left", "Right"; any other text is a
// label the engine does not know).
inline LandmarkHand hand_at(double x0, double y0, double x1, double y1, std::string_view label,
                            double score) {
  LandmarkHand h;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const double f = i / double(kLandmarkCount - 1);
    h.landmarks[i] = {x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, 0.0};
  }
  h.side = from_word<Handedness>(label);
  h.score = score;
  return h;
}

class ScriptedLandmarker : public HandLandmarker {
 public:
  explicit ScriptedLandmarker(std::function<std::vector<LandmarkHand>()> next)
      : next_(std::move(next)) {}
  void process(const cv::Mat&, std::vector<LandmarkHand>& hands) override { hands = next_(); }
  void close() override { ++closes; }
  int closes = 0;

 private:
  std::function<std::vector<LandmarkHand>()> next_;
};

class ScriptedDetector : public FingerDetector {
 public:
  std::vector<DetectedHand> hands;
  FingerFlags flags{0, 0, 0, 0, 0};
  cv::Mat last_input;
  int calls = 0;
  // Calls told that the frame is the one the landmark model read, and the
  // right hand's index in that model's hands on the last of them.
  int landmarked_calls = 0;
  std::optional<std::size_t> last_right;
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    ++calls;
    last_input = bgr.clone();
    out = hands;
  }
  void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                             std::vector<DetectedHand>& out) override {
    ++landmarked_calls;
    last_right = reading.right;
    find_hands(bgr, out);
  }
  FingerFlags fingers_up(const DetectedHand&) override { return flags; }
};

// A real landmark model that keeps a copy of its hands of the last frame.
class RecordingLandmarker : public HandLandmarker {
 public:
  RecordingLandmarker(std::unique_ptr<HandLandmarker> inner, std::vector<LandmarkHand>& last)
      : inner_(std::move(inner)), last_(last) {}
  void process(const cv::Mat& rgb, std::vector<LandmarkHand>& out) override {
    inner_->process(rgb, out);
    last_ = out;
  }
  void close() override { inner_->close(); }
  bool reconfigure(const LandmarkerOptions& o) override { return inner_->reconfigure(o); }

 private:
  std::unique_ptr<HandLandmarker> inner_;
  std::vector<LandmarkHand>& last_;
};

}  // namespace gestrix::testing
