// Per-frame cost of the engine's frame pipeline (process_frame) on real
// 640 x 480 frames, with the native tracker as both hand models: held in
// search mode (up to two hands) and in tracking mode (one hand) with the
// user's right hand in view, and in search mode with only a left hand in view
// (the finger detector then never runs), and in search mode with no hand in
// view (a photo without one: palm detection on every frame). For each it prints the median of the
// whole call and of its two hand models, and how often each model ran palm
// detection, so the figures explain themselves, and how the finger detector
// came by its hands (answered from the landmark model's hands, or its own
// inferences). Every case runs once with the engine's paired hand models and
// once with two independent ones. Never fails on time.
//
//   engine_pipeline_bench [frames] [words of one case's name, e.g. "tracking"]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/adapters/handtrack_adapters.hpp"
#include "engine/testing/fakes.hpp"
#include "engine/tracking/activation.hpp"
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

using Ms = std::chrono::duration<double, std::milli>;

cv::Mat fixture(const char* name) {
  const std::string path = std::string(GESTRIX_FIXTURES) + "/" + name;
  cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return photo;
}

enum class InView { kRightHand, kLeftHand, kNoHand };

// An open palm held on a plain background, 640 x 480, as the capture thread
// hands it over (mirrored, a selfie view). The photo already reads as a
// mirrored right hand: the tracker labels it "Right" as it is, so it goes in
// unflipped; flipped, it shows the engine a left hand. Without a hand: the
// photo of a cup the engine cost benchmark plays as its background.
cv::Mat camera_frame(InView in_view) {
  if (in_view == InView::kNoHand) {
    cv::Mat frame;
    cv::resize(fixture("negative_cup__mps_cup.jpg"), frame, cv::Size(640, 480));
    return frame;
  }
  const cv::Mat photo = fixture("open_palm__hagrid_palm.jpg");
  const bool right_hand = in_view == InView::kRightHand;
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(360, 360));
  scaled.copyTo(frame(cv::Rect(140, 60, 360, 360)));
  if (right_hand) return frame;
  cv::Mat mirrored;
  cv::flip(frame, mirrored, 1);
  return mirrored;
}

// Time spent in one hand model during the current frame, and its palm
// detections since the counters were last cleared.
struct Stage {
  double frame_ms = 0.0;
  int calls = 0;
  int palm_runs = 0;
};

class TimedLandmarker : public HandLandmarker {
 public:
  TimedLandmarker(std::unique_ptr<HandLandmarker> inner, Stage& stage)
      : inner_(std::move(inner)), stage_(stage) {}
  void process(const cv::Mat& rgb, std::vector<LandmarkHand>& out) override {
    const int before = handtrack_palm_runs(*inner_).value_or(0);
    const auto t0 = std::chrono::steady_clock::now();
    inner_->process(rgb, out);
    stage_.frame_ms += Ms(std::chrono::steady_clock::now() - t0).count();
    stage_.calls += 1;
    stage_.palm_runs += handtrack_palm_runs(*inner_).value_or(0) - before;
  }
  void close() override { inner_->close(); }
  bool reconfigure(const LandmarkerOptions& o) override { return inner_->reconfigure(o); }

 private:
  std::unique_ptr<HandLandmarker> inner_;
  Stage& stage_;
};

class TimedDetector : public FingerDetector {
 public:
  TimedDetector(std::unique_ptr<FingerDetector> inner, Stage& stage)
      : inner_(std::move(inner)), stage_(stage) {}
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    timed([&] { inner_->find_hands(bgr, out); });
  }
  void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                             std::vector<DetectedHand>& out) override {
    timed([&] { inner_->find_hands_landmarked(bgr, reading, out); });
  }
  FingerFlags fingers_up(const DetectedHand& hand) override { return inner_->fingers_up(hand); }
  long reused() const { return handtrack_reused_answers(*inner_).value_or(0); }
  DetectorTally tally() const {
    return handtrack_detector_tally(*inner_).value_or(DetectorTally{});
  }

 private:
  template <typename Call>
  void timed(Call call) {
    const int before = handtrack_palm_runs(*inner_).value_or(0);
    const auto t0 = std::chrono::steady_clock::now();
    call();
    stage_.frame_ms += Ms(std::chrono::steady_clock::now() - t0).count();
    stage_.calls += 1;
    stage_.palm_runs += handtrack_palm_runs(*inner_).value_or(0) - before;
  }

  std::unique_ptr<FingerDetector> inner_;
  Stage& stage_;
};

struct Figures {
  double median, q1, q3;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() / 4], ms[ms.size() * 3 / 4]};
}

struct Result {
  Figures total, landmarker, detector, rest;
  Stage landmarker_stage, detector_stage;
  int frames_in_mode = 0;  // frames that ended in the mode asked for
  double switch_ms = 0.0;  // the switch into tracking mode, once
  long reused = 0;         // detector model runs answered from the landmark model's
  long answered = 0;       // detector frames answered from the landmark model's hands
  long inferences = 0;     // the detector's own model inferences
};

Result measure(bool tracking, bool share, int frames, const cv::Mat& frame) {
  SteppingClock clock;
  testing::SilentLog log;  // at INFO, as the engine runs by default
  testing::SilentSink input;
  testing::SilentPlatform platform;
  HeadlessRail rail;
  ActionsConfig config;
  config.zoom_enabled = config.pan_enabled = true;
  GestureActions actions(config, ActionPorts{input, platform, clock, log, &rail});
  auto act = make_configured_sequence(true, entry_of(ActivationGesture::kClassic), log);
  auto deact = make_configured_sequence(false, entry_of(DeactivationGesture::kThumbTuck), log);
  Activation activation(*act, *deact, actions, log);
  FrameQueue queue(2);
  Stage lm, det;
  const HandtrackModels models = make_handtrack_models(share);
  TimedDetector detector(models.make_detector(0.5, 0.7, 1), det);
  const LandmarkerFactory make_landmarker = [&lm, &models](const LandmarkerOptions& o) {
    return std::make_unique<TimedLandmarker>(models.make_landmarker(o), lm);
  };
  const LandmarkerOptions first{2, 0.5, 0.7, 0, false};
  FramePipeline pipeline(PipelinePorts{queue, detector, make_landmarker, clock, log, rail, actions,
                                       activation, [](double) {}},
                         make_landmarker(first), first, false);
  // Past the one-time masking window; search mode is kept by never
  // counting enough frames to leave it.
  pipeline.tracking.right_hand_confirmed_once = true;
  pipeline.tracking_tuning.min_tracking_frames = 1 << 30;
  Result r;
  if (tracking) {
    // The switch changes the landmark model's hand limit: one frame pays for it.
    const auto t0 = std::chrono::steady_clock::now();
    pipeline.switch_to_tracking_mode();
    r.switch_ms = Ms(std::chrono::steady_clock::now() - t0).count();
  }

  constexpr int kWarmup = 10;
  std::vector<double> total, lm_ms, det_ms, rest;
  long reused_before = 0;
  DetectorTally tally_before;
  for (int i = 0; i < frames + kWarmup; ++i) {
    if (i == kWarmup) {
      lm = det = Stage{};
      reused_before = detector.reused();
      tally_before = detector.tally();
    }
    lm.frame_ms = det.frame_ms = 0.0;
    queue.try_put(frame.clone());
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = pipeline.process_frame();
    const double ms = Ms(std::chrono::steady_clock::now() - t0).count();
    if (!out) std::fprintf(stderr, "frame %d was not processed\n", i);
    if (i < kWarmup) continue;
    total.push_back(ms);
    lm_ms.push_back(lm.frame_ms);
    det_ms.push_back(det.frame_ms);
    rest.push_back(ms - lm.frame_ms - det.frame_ms);
    if (pipeline.tracking.search_mode != tracking) r.frames_in_mode += 1;
  }
  r.reused = detector.reused() - reused_before;
  r.answered = detector.tally().answered_frames - tally_before.answered_frames;
  r.inferences = detector.tally().inferences - tally_before.inferences;
  r.total = figures(total);
  r.landmarker = figures(lm_ms);
  r.detector = figures(det_ms);
  r.rest = figures(rest);
  r.landmarker_stage = lm;
  r.detector_stage = det;
  return r;
}

void print_stage(const char* name, const Figures& f, const Stage& s, int frames) {
  std::printf(
      "  %-16s median %6.2f ms (q1 %6.2f, q3 %6.2f)  ran on %3d%% of frames, "
      "palm detection %.1f per 100 frames\n",
      name, f.median, f.q1, f.q3, 100 * s.calls / frames, 100.0 * s.palm_runs / frames);
}

}  // namespace

int main(int argc, char** argv) {
  // The tracker finds its models through this variable; the build's folder
  // serves unless the caller names another.
  ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const char* only = argc > 2 ? argv[2] : nullptr;
  struct Case {
    const char* name;
    bool tracking;
    InView in_view;
  };
  for (const Case c : {Case{"search mode, right hand in view", false, InView::kRightHand},
                       Case{"tracking mode, right hand in view", true, InView::kRightHand},
                       Case{"search mode, only a left hand in view", false, InView::kLeftHand},
                       Case{"search mode, no hand in view", false, InView::kNoHand}}) {
    if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
    const cv::Mat frame = camera_frame(c.in_view);
    for (const bool share : {true, false}) {
      const Result r = measure(c.tracking, share, frames, frame);
      std::printf("process_frame, %s, %s, 640x480, %d frames: median %.2f ms (q1 %.2f, q3 %.2f)\n",
                  c.name, share ? "the engine's paired hand models" : "independent hand models",
                  frames, r.total.median, r.total.q1, r.total.q3);
      print_stage("landmark model", r.landmarker, r.landmarker_stage, frames);
      print_stage("finger detector", r.detector, r.detector_stage, frames);
      std::printf("  %-16s median %6.2f ms (q1 %6.2f, q3 %6.2f)\n", "rest of the frame",
                  r.rest.median, r.rest.q1, r.rest.q3);
      std::printf("  frames ending in %s mode: %d of %d\n", c.tracking ? "tracking" : "search",
                  r.frames_in_mode, frames);
      if (c.tracking) {
        std::printf("  the switch into tracking mode took %.2f ms\n", r.switch_ms);
      }
      std::printf(
          "  finger detector: frames answered from the landmark model's hands %.1f, own model "
          "inferences %.1f, model answers taken from the landmark model's runs instead %.1f, per "
          "100 frames\n",
          100.0 * static_cast<double>(r.answered) / frames,
          100.0 * static_cast<double>(r.inferences) / frames,
          100.0 * static_cast<double>(r.reused) / frames);
    }
  }
  return 0;
}
