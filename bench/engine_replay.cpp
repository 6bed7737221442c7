// The frame pipeline's decisions on a recorded frame sequence, one line per
// frame, with the native tracker as both hand models: the mode, the masking
// window, the landmark model's right hand, what the finger detector reported
// (hands, the hand whose flags were read, the flags, and whether it answered
// from the landmark model's hands or looked itself), and the input events,
// rail writes and log lines the frame caused. Two builds' traces of the same
// frames compare with diff.
//
//   engine_replay [--flip] [--fps F] [--activation WORD] [--deactivation WORD]
//                 [--mode WORD] [--independent] [--arm] FRAME...
//
// The frames go in as the camera hands them over: the pipeline mirrors them.
// --independent: two independent trackers as the hand models, instead of the
// engine's pair. --arm: the controller is armed once the right hand is first
// seen and again whenever it was disarmed, so that the fingers drive the
// continuous gestures all along.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/adapters/handtrack_adapters.hpp"
#include "engine/testing/fakes.hpp"
#include "engine/testing/tracking_fakes.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/right_hand.hpp"
#include "engine/tracking/settings.hpp"

namespace {

using namespace gestrix;

// The time of the frame being played, the same for every reading in it.
class FrameClock : public Clock {
 public:
  double now() override { return t; }
  double t = 1000.0;
};

class TracedDetector : public FingerDetector {
 public:
  explicit TracedDetector(std::unique_ptr<FingerDetector> inner) : inner_(std::move(inner)) {}
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    how = "own";
    inner_->find_hands(bgr, out);
    found = &out;
  }
  // TRACE-LANDMARKED-BEGIN
  void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                             std::vector<DetectedHand>& out) override {
    how = "landmarked";
    inner_->find_hands_landmarked(bgr, reading, out);
    found = &out;
  }
  // TRACE-LANDMARKED-END
  FingerFlags fingers_up(const DetectedHand& hand) override {
    chosen = static_cast<int>(&hand - found->data());
    flags = inner_->fingers_up(hand);
    return flags;
  }
  void clear() {
    how = nullptr;
    found = nullptr;
    chosen = -1;
  }

  const char* how = nullptr;
  const std::vector<DetectedHand>* found = nullptr;
  int chosen = -1;
  FingerFlags flags{};

 private:
  std::unique_ptr<FingerDetector> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
  bool flip = false, independent = false, arm = false;
  double fps = 15.0;
  std::string activation_word = "classic", deactivation_word = "thumb_tuck", mode_word = "navigate";
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--flip") {
      flip = true;
    } else if (a == "--independent") {
      independent = true;
    } else if (a == "--arm") {
      arm = true;
    } else if (a == "--fps" && more) {
      fps = std::atof(argv[++i]);
    } else if (a == "--activation" && more) {
      activation_word = argv[++i];
    } else if (a == "--deactivation" && more) {
      deactivation_word = argv[++i];
    } else if (a == "--mode" && more) {
      mode_word = argv[++i];
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty() || !(fps > 0.0)) {
    std::fprintf(stderr,
                 "usage: engine_replay [--flip] [--fps F] [--activation WORD] "
                 "[--deactivation WORD] [--mode WORD] [--independent] [--arm] FRAME...\n");
    return 2;
  }

  FrameClock clock;
  testing::RecordingLog log;
  testing::RecordingSink input;
  testing::ScriptedPlatform platform(input);
  testing::FakeRail rail(clock);
  const ControlModeEntry& mode = entry_of(from_word_or(mode_word, kDefaultControlMode));
  ActionsConfig config;
  config.zoom_enabled = mode.zoom;
  config.pan_enabled = mode.pan;
  config.swipe_enabled = mode.swipe;
  config.scroll_enabled = mode.scroll;
  GestureActions actions(config, ActionPorts{input, platform, clock, log, &rail});
  actions.set_zoom_method_lookup(
      [](const std::optional<std::string>&) { return ZoomMethod::kScroll; });
  auto act = make_configured_sequence(
      true, entry_of(from_word_or(activation_word, kDefaultActivationGesture)), log);
  auto deact = make_configured_sequence(
      false, entry_of(from_word_or(deactivation_word, kDefaultDeactivationGesture)), log);
  Activation activation(*act, *deact, actions, log);
  FrameQueue queue(2);
  const HandtrackModels models = make_handtrack_models(!independent);
  TracedDetector detector(models.make_detector(0.5, 0.7, 1));
  std::vector<LandmarkHand> last;
  const LandmarkerFactory make_landmarker = [&](const LandmarkerOptions& o) {
    return std::make_unique<testing::RecordingLandmarker>(models.make_landmarker(o), last);
  };
  const LandmarkerOptions first{2, 0.5, 0.7, 0, false};
  FramePipeline pipeline(PipelinePorts{queue, detector, make_landmarker, clock, log, rail, actions,
                                       activation, [](double) {}},
                         make_landmarker(first), first, flip);
  std::size_t events_seen = 0, lines_seen = 0, writes_seen = 0;
  for (std::size_t n = 0; n < paths.size(); ++n) {
    const cv::Mat frame = cv::imread(paths[n], cv::IMREAD_COLOR);
    if (frame.empty()) {
      std::fprintf(stderr, "cannot read %s\n", paths[n].c_str());
      return 1;
    }
    clock.t = 1000.0 + static_cast<double>(n) / fps;
    detector.clear();
    last.clear();
    // As a camera gives it: the pipeline mirrors it.
    CapturedFrame captured;
    captured.image = frame;
    queue.try_put(std::move(captured));
    const bool processed = pipeline.process_frame().has_value();
    rail.pump();
    if (arm && pipeline.tracking.right_hand_confirmed_once && !activation.armed()) {
      activation.activate();
    }
    std::printf("%zu %s%s mode=%s masking=%d", n, processed ? "" : "unprocessed ",
                paths[n].substr(paths[n].find_last_of('/') + 1).c_str(),
                pipeline.tracking.search_mode ? "search" : "track",
                pipeline.tracking.gesture_masking_enabled ? 1 : 0);
    testing::SilentLog quiet;
    const std::optional<std::size_t> right = choose_right_hand(last, flip, quiet);
    std::printf(" lm_hands=%zu", last.size());
    if (right) {
      const cv::Point c = hand_centroid_px(last[*right].landmarks, frame.cols, frame.rows);
      std::printf(" right=(%d,%d)", c.x, c.y);
    }
    if (detector.how != nullptr) {
      std::printf(" detector=%s hands=%zu", detector.how, detector.found->size());
      for (const DetectedHand& h : *detector.found) {
        std::printf(" c=(%g,%g)", h.center.x, h.center.y);
      }
      if (detector.chosen >= 0) {
        const FingerFlags& f = detector.flags;
        std::printf(" chosen=%d flags=%d%d%d%d%d", detector.chosen, f[0], f[1], f[2], f[3], f[4]);
      }
    }
    std::printf(" armed=%d\n", activation.armed() ? 1 : 0);
    for (; events_seen < input.events.size(); ++events_seen) {
      std::printf("  event %s\n", input.events[events_seen].c_str());
    }
    for (; writes_seen < rail.writes.size(); ++writes_seen) {
      std::printf("  rail %s %s\n", rail.writes[writes_seen].first.c_str(),
                  rail.writes[writes_seen].second.c_str());
    }
    for (; lines_seen < log.lines.size(); ++lines_seen) {
      if (log.lines[lines_seen].level == LogLevel::kDebug) continue;
      std::printf("  log %s\n", log.lines[lines_seen].text.c_str());
    }
  }
  return 0;
}
