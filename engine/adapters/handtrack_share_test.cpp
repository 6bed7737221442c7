// The finger detector of the engine's two hand models, on real video: on a
// frame the landmark model has just read (outside the masking window) its
// answer is that model's right hand as the detector reports hands, without an
// inference of its own; on a masked copy (inside the window) its own tracker
// runs, as an independent detector's does.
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
#include "engine/testing/tracking_fakes.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/headless_rail.hpp"
#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/right_hand.hpp"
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
  bool landmarked = false;  // told the frame is the landmark model's
  std::vector<DetectedHand> hands;
  std::optional<std::size_t> chosen;  // the hand whose flags were asked
  std::optional<FingerFlags> flags;
  DetectorTally before, after;
};

class RecordingDetector : public FingerDetector {
 public:
  explicit RecordingDetector(std::unique_ptr<FingerDetector> inner) : inner_(std::move(inner)) {}
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    DetectorFrame& f = start();
    inner_->find_hands(bgr, out);
    finish(f, out);
  }
  void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                             std::vector<DetectedHand>& out) override {
    DetectorFrame& f = start();
    f.landmarked = true;
    inner_->find_hands_landmarked(bgr, reading, out);
    finish(f, out);
  }
  FingerFlags fingers_up(const DetectedHand& hand) override {
    const FingerFlags flags = inner_->fingers_up(hand);
    frames.back().chosen = static_cast<std::size_t>(&hand - found_->data());
    frames.back().flags = flags;
    return flags;
  }

  std::vector<DetectorFrame> frames;

 private:
  DetectorFrame& start() {
    DetectorFrame& f = frames.emplace_back();
    f.before = handtrack_detector_tally(*inner_).value_or(DetectorTally{});
    return f;
  }
  void finish(DetectorFrame& f, const std::vector<DetectedHand>& out) {
    f.after = handtrack_detector_tally(*inner_).value_or(DetectorTally{});
    f.hands = out;
    found_ = &out;
  }
  std::unique_ptr<FingerDetector> inner_;
  const std::vector<DetectedHand>* found_ = nullptr;
};

// One frame of the pipeline as a whole.
struct PipelineFrame {
  int detector_frame = -1;  // index into the detector's frames, -1: not run
  bool search_mode = true;
  bool right_hand_detected = false;
  bool masking = false;
  std::vector<LandmarkHand> landmarks;  // the landmark model's hands
  std::vector<unsigned char> picture;   // the frame handed back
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
  testing::ScriptedPlatform platform;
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
  std::vector<LandmarkHand> last;
  const LandmarkerFactory make_landmarker = [&](const LandmarkerOptions& o) {
    return std::make_unique<testing::RecordingLandmarker>(models.make_landmarker(o), last);
  };
  const LandmarkerOptions first{2, 0.5, 0.7, 0, false};
  FramePipeline pipeline(PipelinePorts{queue, detector, make_landmarker, clock, log, rail, actions,
                                       activation, [](double) {}},
                         make_landmarker(first), first, true);
  Played run;
  for (const cv::Mat& frame : frames) {
    const std::size_t seen = detector.frames.size();
    queue.try_put(frame.clone());
    const std::optional<cv::Mat> out = pipeline.process_frame();
    EXPECT_TRUE(out.has_value());
    PipelineFrame& f = run.frames.emplace_back();
    if (out) f.picture.assign(out->datastart, out->dataend);
    if (detector.frames.size() != seen) f.detector_frame = static_cast<int>(seen);
    f.search_mode = pipeline.tracking.search_mode;
    f.right_hand_detected = pipeline.tracking.right_hand_detected;
    f.masking = pipeline.tracking.gesture_masking_enabled;
    f.landmarks = last;
  }
  run.detector = detector.frames;
  run.events = input.events;
  // As the engine writes them: its debug lines (the recognisers' own steps
  // among them) are off.
  run.log = log.written();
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

// The landmark model's hand as the detector reports a hand of a width x
// height frame: pixels truncated toward zero from the model's
// single-precision values, centred in their bounding box.
DetectedHand as_detected(const LandmarkHand& hand, int width, int height) {
  DetectedHand d;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (std::size_t i = 0; i < hand.landmarks.size(); ++i) {
    const Point& p = hand.landmarks[i];
    const int x = static_cast<int>(static_cast<float>(p.x) * static_cast<float>(width));
    const int y = static_cast<int>(static_cast<float>(p.y) * static_cast<float>(height));
    const int z = static_cast<int>(static_cast<float>(p.z) * static_cast<float>(width));
    d.lm_list.emplace_back(x, y, z);
    x0 = i == 0 ? x : std::min(x0, x);
    y0 = i == 0 ? y : std::min(y0, y);
    x1 = i == 0 ? x : std::max(x1, x);
    y1 = i == 0 ? y : std::max(y1, y);
  }
  d.center = cv::Point2d(x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2);
  return d;
}

class DetectorOnVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
    const std::vector<cv::Mat> frames = video_frames();
    ASSERT_FALSE(frames.empty());
    width_ = frames[0].cols;
    height_ = frames[0].rows;
    independent_ = new Played(play(frames, false));
    paired_ = new Played(play(frames, true));
  }
  static void TearDownTestSuite() {
    delete independent_;
    delete paired_;
  }
  static Played* independent_;
  static Played* paired_;
  static int width_, height_;
};
Played* DetectorOnVideo::independent_ = nullptr;
Played* DetectorOnVideo::paired_ = nullptr;
int DetectorOnVideo::width_ = 0;
int DetectorOnVideo::height_ = 0;

TEST_F(DetectorOnVideo, AnswersFromTheLandmarkModelOnItsFramesAndLooksItselfOnMaskedOnes) {
  const Played& run = *paired_;
  long answered = 0, masked = 0, masked_inferences = 0;
  for (std::size_t i = 0; i < run.frames.size(); ++i) {
    const PipelineFrame& f = run.frames[i];
    if (f.detector_frame < 0) continue;
    SCOPED_TRACE("frame " + std::to_string(i));
    const DetectorFrame& d = run.detector[static_cast<std::size_t>(f.detector_frame)];
    EXPECT_EQ(d.landmarked, !f.masking);
    if (f.masking) {
      // Its own tracker looked at the masked copy.
      ++masked;
      EXPECT_EQ(d.after.own_frames, d.before.own_frames + 1);
      EXPECT_EQ(d.after.answered_frames, d.before.answered_frames);
      masked_inferences += d.after.inferences - d.before.inferences;
      continue;
    }
    ++answered;
    EXPECT_EQ(d.after.answered_frames, d.before.answered_frames + 1);
    EXPECT_EQ(d.after.own_frames, d.before.own_frames);
    EXPECT_EQ(d.after.inferences, d.before.inferences) << "no inference of its own";
    // One hand (the detector's limit): of the landmark model's hands, in the
    // detector's pixel terms, the one nearest the right hand's centre.
    testing::SilentLog quiet;
    const std::optional<std::size_t> right = choose_right_hand(f.landmarks, true, quiet);
    ASSERT_TRUE(right.has_value());
    std::vector<DetectedHand> all;
    for (const LandmarkHand& h : f.landmarks) all.push_back(as_detected(h, width_, height_));
    const std::optional<std::size_t> nearest =
        nearest_hand(all, hand_centroid_px(f.landmarks[*right].landmarks, width_, height_));
    ASSERT_TRUE(nearest.has_value());
    ASSERT_EQ(d.hands.size(), 1u);
    EXPECT_EQ(d.hands[0].center, all[*nearest].center);
    EXPECT_EQ(d.hands[0].lm_list, all[*nearest].lm_list);
    EXPECT_EQ(d.chosen, std::optional<std::size_t>(0));
    EXPECT_TRUE(d.flags.has_value());
  }
  // The scene is what it claims: both paths were taken, and often.
  EXPECT_GT(masked, 10);
  EXPECT_GT(masked_inferences, 0) << "the masked path runs the detector's own models";
  EXPECT_GT(answered, 100);
}

// Against an independent detector (the engine as it was): everything the
// landmark model decides is the same frame by frame, and so are the frames
// handed back, the hand counts and choices, and on the masked frames the
// flags: there the detector is an independent tracker still. Outside the
// window the answers come from the other tracker, whose regions lie a
// fraction of a pixel away; on this video that gives the same input events
// and the same log lines but for the gesture recognisers' progress.
TEST_F(DetectorOnVideo, ChangesNothingTheLandmarkModelDecidesNorTheEventsOrLogLines) {
  const Played& a = *independent_;
  const Played& b = *paired_;
  ASSERT_EQ(a.frames.size(), b.frames.size());
  long answered = 0, flags_differ = 0;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const PipelineFrame& fa = a.frames[i];
    const PipelineFrame& fb = b.frames[i];
    ASSERT_EQ(fa.detector_frame, fb.detector_frame);
    EXPECT_EQ(fa.search_mode, fb.search_mode);
    EXPECT_EQ(fa.right_hand_detected, fb.right_hand_detected);
    EXPECT_EQ(fa.masking, fb.masking);
    EXPECT_TRUE(fa.picture == fb.picture);
    if (fa.detector_frame < 0) continue;
    const DetectorFrame& da = a.detector[static_cast<std::size_t>(fa.detector_frame)];
    const DetectorFrame& db = b.detector[static_cast<std::size_t>(fb.detector_frame)];
    EXPECT_EQ(da.hands.size(), db.hands.size());
    EXPECT_EQ(da.chosen, db.chosen);
    if (fa.masking) {
      EXPECT_EQ(da.flags, db.flags);
    } else {
      ++answered;
      flags_differ += da.flags != db.flags ? 1 : 0;
    }
  }
  // A fraction of a pixel between the two trackers flips a borderline flag
  // now and then, rarely. On this video no input event comes of it, and no
  // log line but the activation recogniser's own progress: one thumb flip in
  // the blurred frames starts a palm hold there (its "hold started", then
  // "sequence broken, resetting" three frames on).
  EXPECT_LE(flags_differ, answered / 20) << "of " << answered;
  EXPECT_EQ(a.events, b.events);
  const auto pipeline_lines = [](const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& line : log) {
      if (line.rfind("activation: ", 0) != 0 && line.rfind("deactivation: ", 0) != 0) {
        out.push_back(line);
      }
    }
    return out;
  };
  EXPECT_EQ(pipeline_lines(a.log), pipeline_lines(b.log));
  const auto asked = std::count_if(a.detector.begin(), a.detector.end(),
                                   [](const DetectorFrame& f) { return f.flags.has_value(); });
  EXPECT_GT(asked, 30);
}

}  // namespace
}  // namespace gestrix
