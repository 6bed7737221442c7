// The finger detector answered from the landmark model's runs changes
// nothing the user sees: on real video, frame by frame, the detector's hand
// count, the hand whose flags are read and the flags, the mode, every input
// event and log line and the frame handed back are the same with and without
// the reuse; and the detector is answered on most frames outside the masking
// window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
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

namespace gestrix {
namespace {

// 1/15 s a reading: the rate rule never drops a frame.
class SteppingClock : public Clock {
 public:
  double now() override { return t_ += 1.0 / 15.0; }

 private:
  double t_ = 500.0;
};

// What the pipeline saw of the finger detector on one frame.
struct DetectorFrame {
  std::size_t hands = 0;
  std::optional<std::size_t> chosen;  // the hand whose flags were asked
  std::optional<FingerFlags> flags;
  bool operator==(const DetectorFrame&) const = default;
};

class RecordingDetector : public FingerDetector {
 public:
  explicit RecordingDetector(std::unique_ptr<FingerDetector> inner) : inner_(std::move(inner)) {}
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    inner_->find_hands(bgr, out);
    found_ = &out;
    frames.emplace_back().hands = out.size();
  }
  FingerFlags fingers_up(const DetectedHand& hand) override {
    const FingerFlags flags = inner_->fingers_up(hand);
    frames.back().chosen = static_cast<std::size_t>(&hand - found_->data());
    frames.back().flags = flags;
    return flags;
  }
  long reused() const { return handtrack_reused_answers(*inner_).value_or(0); }

  std::vector<DetectorFrame> frames;

 private:
  std::unique_ptr<FingerDetector> inner_;
  const std::vector<DetectedHand>* found_ = nullptr;
};

// One frame of the pipeline as a whole.
struct PipelineFrame {
  int detector_frame = -1;  // index into the detector's frames, -1: not run
  bool search_mode = true;
  bool right_hand_detected = false;
  bool masking = false;
  long reused = 0;  // detector model runs answered so far
  std::vector<unsigned char> picture;
};

struct Played {
  std::vector<PipelineFrame> frames;
  std::vector<DetectorFrame> detector;
  std::vector<std::string> events;
  std::vector<std::string> log;
};

Played play(const std::vector<cv::Mat>& frames, bool share) {
  SteppingClock clock;
  testing::RecordingLog log;
  testing::RecordingSink input;
  testing::ScriptedPlatform platform(input);
  HeadlessRail rail;
  ActionsConfig config;
  config.zoom_enabled = config.pan_enabled = config.scroll_enabled = true;
  GestureActions actions(config, ActionPorts{input, platform, clock, log, &rail});
  auto act = make_configured_sequence(true, entry_of(ActivationGesture::kPalmHold), log);
  auto deact = make_configured_sequence(false, entry_of(DeactivationGesture::kPinkyHold), log);
  Activation activation(*act, *deact, actions, log);
  FrameQueue queue(2);
  const HandtrackModels models = make_handtrack_models(share);
  RecordingDetector detector(models.make_detector(0.5, 0.7, 1));
  const LandmarkerOptions first{2, 0.5, 0.7, 0, false};
  FramePipeline pipeline(PipelinePorts{queue, detector, models.make_landmarker, clock, log, rail,
                                       actions, activation, [](double) {}},
                         models.make_landmarker(first), first, true);
  Played run;
  for (const cv::Mat& frame : frames) {
    const std::size_t seen = detector.frames.size();
    queue.try_put(frame.clone());
    const std::optional<cv::Mat> out = pipeline.process_frame();
    PipelineFrame& f = run.frames.emplace_back();
    if (detector.frames.size() != seen) f.detector_frame = static_cast<int>(seen);
    f.search_mode = pipeline.tracking.search_mode;
    f.right_hand_detected = pipeline.tracking.right_hand_detected;
    f.masking = pipeline.tracking.gesture_masking_enabled;
    f.reused = detector.reused();
    if (out) f.picture.assign(out->datastart, out->dataend);
  }
  run.detector = detector.frames;
  run.events = input.events;
  for (const auto& line : log.lines) run.log.push_back(line.text);
  return run;
}

cv::Mat read_or_fail(const std::string& path) {
  cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
  if (m.empty()) ADD_FAILURE() << "cannot read " << path;
  return m;
}

// The fixture video (a hand rising into view, held out and moving a little)
// played forward, backward and forward again: the hand leaves and comes back
// at the blurred start. The landmark model reads its hand as a right hand as
// shot, so it goes in as a mirrored frame would.
std::vector<cv::Mat> video_frames() {
  std::vector<cv::Mat> clip;
  for (int n = 1; n <= 81; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "/video_open_hand_reach/frame_%03d.jpg", n);
    clip.push_back(read_or_fail(std::string(GESTRIX_FIXTURES) + name));
    if (clip.back().empty()) return {};
  }
  std::vector<cv::Mat> frames(clip);
  frames.insert(frames.end(), clip.rbegin(), clip.rend());
  frames.insert(frames.end(), clip.begin(), clip.end());
  return frames;
}

TEST(DetectorReuse, ChangesNothingFrameByFrameAndHappensOutsideTheMaskingWindow) {
  ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
  const std::vector<cv::Mat> frames = video_frames();
  ASSERT_FALSE(frames.empty());
  const Played plain = play(frames, false);
  const Played shared = play(frames, true);

  ASSERT_EQ(plain.frames.size(), shared.frames.size());
  long reused_outside_masking = 0;
  for (std::size_t i = 0; i < plain.frames.size(); ++i) {
    const PipelineFrame& a = plain.frames[i];
    const PipelineFrame& b = shared.frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(a.detector_frame, b.detector_frame);
    if (a.detector_frame >= 0) {
      const DetectorFrame& da = plain.detector[static_cast<std::size_t>(a.detector_frame)];
      const DetectorFrame& db = shared.detector[static_cast<std::size_t>(b.detector_frame)];
      EXPECT_EQ(da.hands, db.hands);
      EXPECT_EQ(da.chosen, db.chosen);
      EXPECT_EQ(da.flags, db.flags);
    }
    EXPECT_EQ(a.search_mode, b.search_mode);
    EXPECT_EQ(a.right_hand_detected, b.right_hand_detected);
    EXPECT_EQ(a.masking, b.masking);
    EXPECT_TRUE(a.picture == b.picture);
    EXPECT_EQ(a.reused, 0);
    const long before = i > 0 ? shared.frames[i - 1].reused : 0;
    if (!b.masking) reused_outside_masking += b.reused - before;
  }
  EXPECT_EQ(plain.events, shared.events);
  EXPECT_EQ(plain.log, shared.log);

  // The scene is what it claims: the detector ran and its flags were asked.
  const auto asked = std::count_if(plain.detector.begin(), plain.detector.end(),
                                   [](const DetectorFrame& f) { return f.flags.has_value(); });
  EXPECT_GT(asked, 30);
  long outside_masking = 0;
  for (const PipelineFrame& f : shared.frames) {
    outside_masking += (f.detector_frame >= 0 && !f.masking) ? 1 : 0;
  }
  EXPECT_GT(outside_masking, 10);
  EXPECT_GT(reused_outside_masking, outside_masking / 2)
      << "once both follow the hand the detector takes the landmark model's answers";
}

}  // namespace
}  // namespace gestrix
