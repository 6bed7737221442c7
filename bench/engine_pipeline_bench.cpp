// Per-frame cost of the engine's frame pipeline (process_frame) on real
// 640 x 480 frames, with the native tracker as both hand models: once held in
// search mode (up to two hands) and once in tracking mode (one hand). Prints
// the median and quartiles; never fails on time.
//
//   engine_pipeline_bench [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/handtrack_adapters.hpp"
#include "engine/tracking/headless_rail.hpp"
#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/settings.hpp"

namespace {

using namespace gestrix;

// Each reading is 1/15 s later than the one before, so the rate rule never
// drops a frame and every call is measured.
class SteppingClock : public Clock {
 public:
  double now() override { return t_ += 1.0 / 15.0; }

 private:
  double t_ = 1000.0;
};

class QuietLog : public Log {
 public:
  void write(LogLevel, const std::string&) override {}
};

class NoInput : public InputSink {
 public:
  void press(std::string_view) override {}
  void chord(std::string_view, std::string_view) override {}
  void key_down(std::string_view) override {}
  void key_up(std::string_view) override {}
  void wheel(int) override {}
};

class NoPlatform : public Platform {
 public:
  std::optional<std::string> frontmost_app_id() override { return std::nullopt; }
  std::string zoom_modifier() override { return "ctrl"; }
  ScrollResult emit_scroll(int, int, std::string_view, bool, int) override {
    return ScrollResult::kUnavailable;
  }
  std::optional<bool> mouse_left_pressed() override { return std::nullopt; }
};

// A held open palm on a plain background, as the capture thread hands it
// over: 640 x 480, mirrored.
cv::Mat palm_frame() {
  const std::string path = std::string(GESTRIX_FIXTURES) + "/open_palm__hagrid_palm.jpg";
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(360, 360));
  scaled.copyTo(frame(cv::Rect(140, 60, 360, 360)));
  cv::Mat mirrored;
  cv::flip(frame, mirrored, 1);
  return mirrored;
}

struct Figures {
  double median, q1, q3;
};

Figures measure(bool tracking, int frames, const cv::Mat& frame) {
  SteppingClock clock;
  QuietLog log;
  NoInput input;
  NoPlatform platform;
  HeadlessRail rail;
  ActionsConfig config;
  config.zoom_enabled = config.pan_enabled = true;
  GestureActions actions(config, ActionPorts{input, platform, clock, log, &rail});
  auto act = make_configured_sequence(true, "classic", clock, log);
  auto deact = make_configured_sequence(false, "thumb_tuck", clock, log);
  Activation activation(*act, *deact, actions, log);
  FrameQueue queue(2);
  auto detector = make_handtrack_detector(0.5, 0.7, 1);
  const LandmarkerOptions first{2, 0.5, 0.7, 0, false};
  FramePipeline pipeline(PipelinePorts{queue, *detector, make_handtrack_landmarker, clock, log,
                                       rail, actions, activation, [](double) {}},
                         make_handtrack_landmarker(first), first, false);
  // Past the one-time masking window; search mode is kept by never
  // counting enough frames to leave it.
  pipeline.tracking.right_hand_confirmed_once = true;
  pipeline.tracking.min_tracking_frames = 1 << 30;
  if (tracking) pipeline.switch_to_tracking_mode();

  std::vector<double> ms;
  for (int i = 0; i < frames + 10; ++i) {
    queue.try_put(frame.clone());
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = pipeline.process_frame();
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) std::fprintf(stderr, "frame %d was not processed\n", i);
    if (i >= 10) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() / 4], ms[ms.size() * 3 / 4]};
}

}  // namespace

int main(int argc, char** argv) {
  // The tracker finds its models through this variable; the build's folder
  // serves unless the caller names another.
  ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const cv::Mat frame = palm_frame();
  for (const bool tracking : {false, true}) {
    const Figures f = measure(tracking, frames, frame);
    std::printf("process_frame, %s mode, 640x480, %d frames: median %.2f ms (q1 %.2f, q3 %.2f)\n",
                tracking ? "tracking" : "search", frames, f.median, f.q1, f.q3);
  }
  return 0;
}
