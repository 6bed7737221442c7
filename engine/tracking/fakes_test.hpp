// Recording fakes of the engine's ports for the tracking unit tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ports.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix::testing {

class FakeClock : public Clock {
 public:
  double t = 1000.0;
  double now() override { return t; }
};

class RecordingLog : public Log {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };
  std::vector<Line> lines;
  void write(LogLevel level, const std::string& message) override {
    lines.push_back({level, message});
  }
  // The lines at INFO and above, as the engine's log would write them.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level != LogLevel::kDebug) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
};

class FakeInput : public InputSink {
 public:
  std::vector<std::string> events;
  void press(std::string_view key) override { events.push_back("press " + std::string(key)); }
  void chord(std::string_view m, std::string_view k) override {
    events.push_back("chord " + std::string(m) + "+" + std::string(k));
  }
  void key_down(std::string_view key) override { events.push_back("down " + std::string(key)); }
  void key_up(std::string_view key) override { events.push_back("up " + std::string(key)); }
  void wheel(int clicks) override { events.push_back("wheel " + std::to_string(clicks)); }
};

class FakePlatform : public Platform {
 public:
  std::optional<std::string> frontmost_app_id() override { return "test.app"; }
  std::string zoom_modifier() override { return "ctrl"; }
  ScrollResult emit_scroll(int, int, std::string_view, bool, int) override {
    return ScrollResult::kPosted;
  }
  std::optional<bool> mouse_left_pressed() override { return false; }
};

class FakeRail : public Rail {
 public:
  std::vector<std::string> calls;
  std::string hand, swipe;
  bool active = false;
  bool stop = false;
  int pumps = 0;
  bool closed = false;
  void set_emoji(const std::string& emoji, std::string_view position) override {
    (position == "hand" ? hand : swipe) = emoji;
    calls.push_back("emoji " + std::string(position) + " " + emoji);
  }
  void set_active(bool a) override {
    active = a;
    calls.push_back(a ? "active" : "idle");
  }
  void after(int, std::function<void()>) override {}
  bool stop_pressed() override { return stop; }
  int screen_width() override { return 1920; }
  void pump() override { ++pumps; }
  void close() override { closed = true; }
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
  bool update(const FingerFlags* fingers, const HandLandmarks*, double) override {
    ++updates;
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

// A hand of the landmark model spanning a box of normalised coordinates.
inline LandmarkHand hand_at(double x0, double y0, double x1, double y1, std::string label,
                            double score) {
  LandmarkHand h;
  for (int i = 0; i < kLandmarkCount; ++i) {
    const double f = i / double(kLandmarkCount - 1);
    h.landmarks[i] = {x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, 0.0};
  }
  h.label = std::move(label);
  h.score = score;
  return h;
}

class ScriptedLandmarker : public HandLandmarker {
 public:
  explicit ScriptedLandmarker(std::function<std::vector<LandmarkHand>()> next)
      : next_(std::move(next)) {}
  std::vector<LandmarkHand> process(const cv::Mat&) override { return next_(); }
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
  std::vector<DetectedHand> find_hands(const cv::Mat& bgr) override {
    ++calls;
    last_input = bgr.clone();
    return hands;
  }
  FingerFlags fingers_up(const DetectedHand&) override { return flags; }
};

}  // namespace gestrix::testing
