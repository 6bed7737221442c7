#include "engine/tracking/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using namespace gestrix::testing;

const std::string kFirstConfirmed =
    "\U0001f449 Right hand first confirmed - starting 2sec gesture masking";
const std::string kDisablingMask = "\U0001f449 Right hand detected \u2013 disabling mask";
const std::string kMaskingOver =
    "\U0001f3af Gesture masking period over - switching to tracking mode";
const std::string kReenablingMask = "\u23f3 Right hand lost for 5s \u2013 re-enabling mask";
const std::string kTracking = "\U0001f3af TRACKING MODE: Right hand locked (max_hands=1)";
const std::string kSearching = "\U0001f50d SEARCH MODE: Looking for right hand (max_hands=2)";

struct PipelineTest : ::testing::Test {
  FakeClock clock;
  RecordingLog log;
  RecordingSink input;
  ScriptedPlatform platform;
  FakeRail rail;
  FakeSequence act{"act"};
  FakeSequence deact{"deact"};
  ActionsConfig config = [] {
    ActionsConfig c;
    c.zoom_enabled = c.pan_enabled = true;
    return c;
  }();
  GestureActions actions{config, ActionPorts{input, platform, clock, log, &rail}};
  Activation activation{act, deact, actions, log};
  FrameQueue queue{2};
  ScriptedDetector detector;
  std::vector<LandmarkHand> seen;  // what the landmark model reports next
  std::vector<LandmarkerOptions> made;
  int sleeps = 0;
  LandmarkerFactory factory = [this](const LandmarkerOptions& o) {
    made.push_back(o);
    return std::make_unique<ScriptedLandmarker>([this] { return seen; });
  };
  FramePipeline pipeline{PipelinePorts{queue, detector, factory, clock, log, rail, actions,
                                       activation, [this](double) { ++sleeps; }},
                         factory({2, 0.5, 0.7, 0, false}),
                         {2, 0.5, 0.7, 0, false},
                         false};

  cv::Mat frame(int w = 640, int h = 480) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(90, 90, 90)); }

  // Queues one frame, advances the clock and runs one pass.
  std::optional<cv::Mat> pass(double dt = 0.05, cv::Mat f = {}) {
    clock.t += dt;
    queue.try_put(f.empty() ? frame() : f);
    return pipeline.process_frame();
  }
  void show_right_hand(bool matched = true) {
    seen = {hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95)};
    detector.hands.clear();
    if (matched) {
      detector.hands.resize(1);
      detector.hands[0].center = {320, 240};
    }
  }
  void show_nothing() {
    seen.clear();
    detector.hands.clear();
  }
};

TEST_F(PipelineTest, AnEmptyQueuePausesAndChangesNothing) {
  EXPECT_FALSE(pipeline.process_frame().has_value());
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(pipeline.rate.frame_count, 0);
  EXPECT_EQ(pipeline.rate.ptime, 0.0);
}

TEST_F(PipelineTest, RateRuleDropsEverySecondFrameAboveTwentyFour) {
  EXPECT_TRUE(pass().has_value());  // first frame: no previous measurement
  EXPECT_EQ(pipeline.rate.frame_count, 1);
  EXPECT_TRUE(pass(1.0 / 23.99).has_value());  // slower than 24: kept (count odd anyway)
  EXPECT_EQ(pipeline.rate.frame_count, 2);
  EXPECT_TRUE(pass(1.0 / 23.99).has_value());   // slower than 24 with an even count: kept
  EXPECT_TRUE(pass(1.0 / 24.01).has_value());   // faster but odd count: kept
  EXPECT_FALSE(pass(1.0 / 24.01).has_value());  // faster and even: dropped
  EXPECT_EQ(pipeline.rate.frame_count, 5);
  EXPECT_TRUE(pass(0.01).has_value());
  EXPECT_FALSE(pass(0.01).has_value());
}

// The camera hands its frames over compressed and unmirrored. The rate rule
// keeps exactly the frames it keeps of frames queued ready, and only those
// are decoded: here the frames it drops would not even decode.
TEST_F(PipelineTest, CompressedFramesMeetTheSameRateRuleAndOnlyTheKeptAreDecoded) {
  const std::vector<double> steps = {0.05, 1.0 / 23.99, 1.0 / 23.99, 1.0 / 24.01, 1.0 / 24.01,
                                     0.01, 0.01,        0.0,         0.01,        0.01,
                                     0.2,  0.01,        0.01};
  // Frame i: blue i * 10, with a white band at its left edge as the camera
  // sees it (at the right once mirrored).
  const auto camera_frame = [](std::size_t i) {
    cv::Mat f(480, 640, CV_8UC3, cv::Scalar(static_cast<double>(i) * 10, 20, 30));
    f.colRange(0, 10).setTo(cv::Scalar(255, 255, 255));
    return f;
  };
  std::vector<bool> kept_ready;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    cv::Mat mirrored;
    cv::flip(camera_frame(i), mirrored, 1);
    kept_ready.push_back(pass(steps[i], mirrored).has_value());
  }
  ASSERT_EQ(std::count(kept_ready.begin(), kept_ready.end(), false), 4);

  pipeline.rate = {};
  log.lines.clear();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    CapturedFrame captured;
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", camera_frame(i), png));
    if (!kept_ready[i]) png.resize(20);  // cut short: it cannot be decoded
    captured.encoded = cv::Mat(png, true).reshape(1, 1);
    captured.source = "frame " + std::to_string(i);
    clock.t += steps[i];
    queue.try_put(std::move(captured));
    const std::optional<cv::Mat> out = pipeline.process_frame();
    ASSERT_EQ(out.has_value(), kept_ready[i]) << "frame " << i;
    if (!out) continue;
    // Decoded and mirrored (away from the drawing).
    EXPECT_EQ(out->at<cv::Vec3b>(470, 600), cv::Vec3b(static_cast<uchar>(i * 10), 20, 30));
    EXPECT_EQ(out->at<cv::Vec3b>(470, 635), cv::Vec3b(255, 255, 255));
  }
  for (const LogLine& line : log.lines) EXPECT_EQ(line.text.find("Cannot read"), std::string::npos);
}

// Equal or backward clock readings measure no rate, never an infinitely fast
// one: the rate rule keeps the frame whether the frame count is odd or even.
TEST_F(PipelineTest, EqualOrBackwardClockReadingsKeepTheFrame) {
  ASSERT_TRUE(pass().has_value());
  for (const double dt : {0.0, 0.0, -3.0, -3.0, -1e-9, -1e-9}) {
    const auto count = pipeline.rate.frame_count;
    EXPECT_TRUE(pass(dt).has_value()) << "interval " << dt << " at frame count " << count;
  }
  EXPECT_EQ(pipeline.rate.frame_count, 7);
}

TEST_F(PipelineTest, FirstRightHandOpensTheMaskingWindowWhichEndsInTracking) {
  show_right_hand();
  log.lines.clear();
  pass();
  EXPECT_EQ(log.written(), (std::vector<std::string>{kFirstConfirmed, kDisablingMask}));
  EXPECT_TRUE(pipeline.tracking.gesture_masking_enabled);
  // Five frames with the hand: the window holds the switch back.
  for (int i = 0; i < 5; ++i) pass(0.1);
  EXPECT_TRUE(pipeline.tracking.search_mode);
  EXPECT_EQ(pipeline.tracking.tracking_mode_frames, 6);
  show_nothing();
  pass(1.5);  // 2.0 s after the start, no hand in view
  EXPECT_FALSE(pipeline.tracking.gesture_masking_enabled);
  EXPECT_FALSE(pipeline.tracking.search_mode);
  EXPECT_EQ(log.written().back(), kTracking);
  EXPECT_EQ(log.written()[log.written().size() - 2], kMaskingOver);
  EXPECT_EQ(made.back().max_num_hands, 1);
  EXPECT_EQ(made.back().min_tracking_confidence, 0.7);
}

// Outside the masking window the detector is given the very frame the
// landmark model read and told so, with the right hand's place among that
// model's hands; during the window it gets a masked copy and is told nothing.
TEST_F(PipelineTest, TheDetectorIsToldItSeesTheLandmarkModelsFrameOnlyOutsideTheMaskingWindow) {
  seen = {hand_at(0.05, 0.05, 0.15, 0.15, "Left", 0.9), hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95)};
  detector.hands.resize(1);
  detector.hands[0].center = {320, 240};
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(pipeline.tracking.gesture_masking_enabled);
  EXPECT_EQ(detector.calls, 1);
  EXPECT_EQ(detector.landmarked_calls, 0);
  EXPECT_EQ(detector.last_input.at<cv::Vec3b>(50, 50), cv::Vec3b(0, 0, 0));  // the left hand
  EXPECT_EQ(rail.slots["hand"], "\u270b");

  ASSERT_TRUE(pass(2.1).has_value());  // the window closes on this frame
  EXPECT_FALSE(pipeline.tracking.gesture_masking_enabled);
  EXPECT_EQ(detector.calls, 2);
  EXPECT_EQ(detector.landmarked_calls, 1);
  EXPECT_EQ(detector.last_right, std::optional<std::size_t>(1));
  EXPECT_EQ(detector.last_input.at<cv::Vec3b>(50, 50), cv::Vec3b(90, 90, 90));
  EXPECT_EQ(rail.slots["hand"], "\u270b");
}

TEST_F(PipelineTest, SearchAndTrackingSwitchByFrameCounts) {
  pipeline.tracking.right_hand_confirmed_once = true;  // window already over
  show_right_hand();
  for (int i = 0; i < 4; ++i) pass();
  show_nothing();
  pass();
  EXPECT_EQ(pipeline.tracking.tracking_mode_frames, 0);
  show_right_hand();
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_TRUE(pipeline.tracking.search_mode);
  pass();
  EXPECT_FALSE(pipeline.tracking.search_mode);
  show_nothing();
  for (int i = 0; i < 17; ++i) pass();
  EXPECT_FALSE(pipeline.tracking.search_mode);
  pass();
  EXPECT_TRUE(pipeline.tracking.search_mode);
  EXPECT_EQ(log.written().back(), kSearching);
  pass();
  EXPECT_EQ(pipeline.tracking.right_hand_lost_frames, 19);
}

TEST_F(PipelineTest, DroppedFramesAndEmptyPassesCountNeitherWay) {
  pipeline.tracking.right_hand_confirmed_once = true;
  show_nothing();
  pass();
  pass(0.5);
  pass(0.01);                // even count and fast: dropped
  pipeline.process_frame();  // empty queue
  EXPECT_EQ(pipeline.tracking.right_hand_lost_frames, 2);
  EXPECT_EQ(pipeline.frames_taken(), 3);
}

TEST_F(PipelineTest, BeforeTheFirstRightHandTheArmedFlagsAreForcedOff) {
  activation.state.controller_active = true;
  activation.state.mirror = {1, 1};
  seen = {hand_at(0.1, 0.1, 0.2, 0.2, "Left", 0.99)};
  pass();
  EXPECT_FALSE(activation.state.controller_active);
  EXPECT_EQ(activation.state.mirror.armed, 0);
  EXPECT_EQ(activation.state.mirror.disarmed, 0);
  EXPECT_EQ(rail.slots["hand"], "\U0001f6ab");
  EXPECT_EQ(detector.calls, 0);
  EXPECT_EQ(act.resets, 1);  // hand-lost handling ran
}

TEST_F(PipelineTest, AMatchedRightHandFeedsActivationAndShowsTheDisc) {
  show_right_hand();
  act.answers = {true};
  const cv::Mat out = *pass();
  EXPECT_EQ(rail.slots["hand"], "\u270b");
  EXPECT_TRUE(activation.state.controller_active);
  EXPECT_EQ(activation.state.mode, ArmedMode::kArmed);
  EXPECT_EQ(out.at<cv::Vec3b>(40, 600), cv::Vec3b(0, 255, 0));
  // Armed from the next frame on: the rail turns active.
  pass();
  EXPECT_TRUE(rail.active);
  EXPECT_EQ(deact.updates, 1);
}

TEST_F(PipelineTest, DisarmedHandsReleaseHeldInputEveryFrame) {
  show_right_hand();
  actions.zoom.modifier_down = true;
  pass();
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
  activation.state.was_deactivated = true;
  const cv::Mat out = *pass();
  EXPECT_EQ(out.at<cv::Vec3b>(40, 600), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(activation.state.mode, ArmedMode::kDisarmed);
}

TEST_F(PipelineTest, LandmarksWithoutAFingerMatchLeaveTheSlotButRunTheGrace) {
  show_right_hand(false);
  activation.state.controller_active = true;
  actions.zoom.active = true;
  actions.tuning.zoom.release_frames = 4;
  actions.zoom.modifier_down = true;
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(rail.slots["hand"].empty());  // no emoji written
  EXPECT_TRUE(rail.active);                 // the rail colour still follows the armed state
  EXPECT_EQ(act.updates + deact.updates, 0);
  EXPECT_TRUE(actions.zoom.active);
  pass();
  EXPECT_FALSE(actions.zoom.active);
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
}

TEST_F(PipelineTest, MatchingAndMaskingUseTheFrameSize) {
  // Two detector hands; the right hand's centroid is at (640, 360) of a
  // 1280 x 720 frame, which the nominal 640 x 480 scale would put at
  // (320, 240), next to the wrong one.
  seen = {hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95), hand_at(0.05, 0.05, 0.15, 0.15, "Left", 0.9)};
  detector.hands.resize(2);
  detector.hands[0].center = {330, 245};
  detector.hands[1].center = {640, 360};
  std::vector<int> matched;
  struct Which : FingerDetector {
    ScriptedDetector& inner;
    std::vector<int>& out;
    Which(ScriptedDetector& d, std::vector<int>& o) : inner(d), out(o) {}
    void find_hands(const cv::Mat& m, std::vector<DetectedHand>& hands) override {
      inner.find_hands(m, hands);
    }
    FingerFlags fingers_up(const DetectedHand& h) override {
      out.push_back(h.center.x == 640 ? 1 : 0);
      return {0, 0, 0, 0, 0};
    }
  } which(detector, matched);
  FramePipeline wide{
      PipelinePorts{queue, which, factory, clock, log, rail, actions, activation, [](double) {}},
      factory(search_options()), search_options(), false};
  clock.t += 0.1;
  queue.try_put(frame(1280, 720));
  ASSERT_TRUE(wide.process_frame().has_value());
  EXPECT_EQ(matched, std::vector<int>{1});
  // The other hand was blacked out on the detector's copy, on the real scale:
  // its box reaches (0.15 * 1280 + 40, 0.15 * 720 + 40).
  EXPECT_EQ(detector.last_input.at<cv::Vec3b>(140, 220), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(detector.last_input.at<cv::Vec3b>(160, 240), cv::Vec3b(90, 90, 90));
}

TEST_F(PipelineTest, ModeSwitchesChangeTheHandLimitInPlaceWhenTheModelTakesIt) {
  struct Adjustable : ScriptedLandmarker {
    std::vector<LandmarkerOptions>& taken;
    explicit Adjustable(std::vector<LandmarkerOptions>& t)
        : ScriptedLandmarker([] { return std::vector<LandmarkHand>{}; }), taken(t) {}
    bool reconfigure(const LandmarkerOptions& o) override {
      taken.push_back(o);
      return true;
    }
  };
  std::vector<LandmarkerOptions> taken;
  FramePipeline p2{
      PipelinePorts{queue, detector, factory, clock, log, rail, actions, activation, [](double) {}},
      std::make_unique<Adjustable>(taken), search_options(), false};
  const std::size_t before = made.size();
  p2.switch_to_tracking_mode();
  p2.switch_to_search_mode();
  // No model was loaded again; the one model took each mode's hand limit.
  EXPECT_EQ(made.size(), before);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].max_num_hands, 1);
  EXPECT_EQ(taken[1].max_num_hands, 2);
  EXPECT_EQ(p2.hands_mp_options().max_num_hands, 2);
}

TEST_F(PipelineTest, ResetClosesTheModelAndReturnsToSearch) {
  pipeline.switch_to_tracking_mode();
  int closes = 0;
  seen.clear();
  struct Closing : ScriptedLandmarker {
    int& n;
    explicit Closing(int& c)
        : ScriptedLandmarker([] { return std::vector<LandmarkHand>{}; }), n(c) {}
    void close() override { ++n; }
  };
  FramePipeline p2{
      PipelinePorts{queue, detector, factory, clock, log, rail, actions, activation, [](double) {}},
      std::make_unique<Closing>(closes), search_options(), false};
  const std::size_t before = made.size();
  p2.reset_mediapipe_tracking();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(made.size(), before + 1);  // in search mode: the reset model stays
  EXPECT_EQ(log.written().back(), "MediaPipe hand tracking reset");
  pipeline.switch_to_tracking_mode();
  pipeline.reset_mediapipe_tracking();
  EXPECT_TRUE(pipeline.tracking.search_mode);
  const auto w = log.written();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2], kSearching);
  EXPECT_EQ(w.back(), "MediaPipe hand tracking reset");
  EXPECT_EQ(made[made.size() - 2].min_detection_confidence, 0.7);
  EXPECT_FALSE(made[made.size() - 2].model_complexity.has_value());
}

TEST_F(PipelineTest, ModeSwitchesActOnlyOnAChange) {
  const std::size_t before = made.size();
  pipeline.switch_to_search_mode();
  EXPECT_EQ(made.size(), before);
  EXPECT_THROW(pipeline.switch_detection_mode(true), std::logic_error);
  pipeline.tracking.detection_mode = true;
  pipeline.switch_detection_mode(true);
  EXPECT_EQ(made.size(), before);
  pipeline.switch_detection_mode(false);
  EXPECT_EQ(made.back().max_num_hands, 1);
  EXPECT_EQ(log.written().back(), "Switched to tracking mode");
}

TEST_F(PipelineTest, FramesAreScaledToBytesWithTheirAbsoluteValue) {
  struct Case {
    int type;
    cv::Scalar in;
    cv::Vec3b out;
  };
  for (const Case& c : {Case{CV_8UC3, {7, 128, 255}, {7, 128, 255}},
                        Case{CV_16SC3, {-300, 40, 1000}, {255, 40, 255}},
                        Case{CV_32FC3, {-3.4, 2.5, 3.5}, {3, 2, 4}}}) {
    const std::optional<cv::Mat> out = pass(0.05, cv::Mat(480, 640, c.type, c.in));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->type(), CV_8UC3) << c.type;
    EXPECT_EQ(out->at<cv::Vec3b>(470, 630), c.out) << c.type;  // away from the drawing
  }
}

TEST_F(PipelineTest, FramesAndModelInputsKeptByOthersStayAsTheyWere) {
  // A landmark model that keeps views of its inputs, and a caller that keeps
  // the frames handed back: neither sees a later frame written over them.
  std::vector<cv::Mat> inputs;
  const LandmarkerFactory keeping = [&](const LandmarkerOptions&) {
    struct Keeping : HandLandmarker {
      std::vector<cv::Mat>& kept;
      explicit Keeping(std::vector<cv::Mat>& k) : kept(k) {}
      void process(const cv::Mat& rgb, std::vector<LandmarkHand>& hands) override {
        kept.push_back(rgb);
        hands = {hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95)};
      }
    };
    return std::make_unique<Keeping>(inputs);
  };
  FramePipeline p2{
      PipelinePorts{queue, detector, keeping, clock, log, rail, actions, activation, [](double) {}},
      keeping(search_options()), search_options(), false};
  std::vector<cv::Mat> queued, handed_back;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(480, 640, CV_8UC3, cv::Scalar(10 * i, 20, 30));
    clock.t += 0.1;
    queue.try_put(queued.back());
    handed_back.push_back(*p2.process_frame());
  }
  for (int i = 0; i < 3; ++i) {
    const auto b = static_cast<uchar>(10 * i);
    EXPECT_EQ(handed_back[i].at<cv::Vec3b>(470, 630), cv::Vec3b(b, 20, 30)) << i;
    EXPECT_EQ(inputs[i].at<cv::Vec3b>(470, 630), cv::Vec3b(30, 20, b)) << i;  // RGB
    // The queued frame is copied, never drawn on.
    EXPECT_EQ(cv::norm(queued[i], cv::Mat(480, 640, CV_8UC3, cv::Scalar(b, 20, 30)), cv::NORM_INF),
              0.0)
        << i;
  }
  // The status text went onto the frames handed back.
  EXPECT_NE(cv::norm(handed_back[0], queued[0], cv::NORM_INF), 0.0);
}

TEST_F(PipelineTest, StageTheRailFollowsTheArmedStateAndOnlyAnArmedHandFeedsTheSwipe) {
  struct Case {
    bool armed;
    bool hand;
    bool swipe_enabled;
    std::size_t trail;
  };
  const HandLandmarks right = hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95).landmarks;
  for (const Case& c : {Case{false, true, true, 0}, Case{true, false, true, 0},
                        Case{true, true, false, 0}, Case{true, true, true, 1}}) {
    actions.swipe = {};
    actions.config().swipe_enabled = c.swipe_enabled;
    rail.active = !c.armed;
    show_armed_state(c.armed, c.hand ? &right : nullptr, 5.0, rail, actions);
    EXPECT_EQ(rail.active, c.armed);
    EXPECT_EQ(actions.swipe.trail.size(), c.trail)
        << "armed " << c.armed << ", hand " << c.hand << ", swipe " << c.swipe_enabled;
  }
}

TEST_F(PipelineTest, StageDispatchHandsEachKindOfFrameToActivation) {
  const HandLandmarks right = hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95).landmarks;
  const FingerFlags open{1, 1, 1, 1, 1};
  // Fingers read while disarmed: held input is let go, the arming gesture is fed.
  actions.zoom.modifier_down = true;
  dispatch_gestures(&right, open, true, 1.0, rail, activation);
  EXPECT_EQ(rail.slots["hand"], "\u270b");
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
  EXPECT_EQ(act.updates, 1);
  EXPECT_EQ(deact.updates, 0);

  // Fingers read while armed: the disarming gesture is fed instead.
  activation.activate();
  dispatch_gestures(&right, open, true, 2.0, rail, activation);
  EXPECT_EQ(act.updates, 1);
  EXPECT_EQ(deact.updates, 1);
  EXPECT_EQ(deact.last_now, 2.0);

  // Landmarks without fingers: no rail write, no gesture fed.
  const std::size_t writes = rail.writes.size();
  dispatch_gestures(&right, std::nullopt, true, 3.0, rail, activation);
  EXPECT_EQ(rail.writes.size(), writes);
  EXPECT_EQ(act.updates + deact.updates, 2);

  // No right hand, after one was confirmed: the armed state stays.
  const int resets = act.resets;
  dispatch_gestures(nullptr, std::nullopt, true, 4.0, rail, activation);
  EXPECT_EQ(rail.slots["hand"], "\U0001f6ab");
  EXPECT_EQ(act.resets, resets + 1);
  EXPECT_TRUE(activation.armed());

  // No right hand, none ever confirmed: the armed state is forgotten.
  dispatch_gestures(nullptr, std::nullopt, false, 5.0, rail, activation);
  EXPECT_FALSE(activation.state.controller_active);
  EXPECT_FALSE(activation.state.was_deactivated);
  EXPECT_EQ(activation.state.mirror.armed, 0);
}

// The stages one by one.

TEST(RateRule, DropsEverySecondFrameOnlyWhileTheLoopIsFasterThanTwentyFour) {
  struct Case {
    const char* what;
    double ptime;
    std::int64_t count;
    double now;
    bool kept;
  };
  for (const Case& c : {
           Case{"first frame, nothing measured", 0.0, 0, 100.0, true},
           Case{"fast, even count", 100.0, 4, 100.0 + 1 / 24.01, false},
           Case{"fast, odd count", 100.0, 5, 100.0 + 1 / 24.01, true},
           Case{"slow, even count", 100.0, 4, 100.0 + 1 / 23.99, true},
           Case{"equal readings measure no rate", 100.0, 4, 100.0, true},
           Case{"a clock stepped back measures no rate", 100.0, 4, 97.0, true},
           Case{"fast, negative odd count", 100.0, -1, 100.01, true},
       }) {
    RateState rate{c.ptime, c.count};
    EXPECT_EQ(rate_rule_keeps(rate, c.now), c.kept) << c.what;
    EXPECT_EQ(rate.frame_count, c.count + 1) << c.what;  // dropped or not, it counts
    EXPECT_EQ(rate.ptime, c.now) << c.what;
  }
}

TEST(RateRule, TheRateShownIsMeasuredFromTheLastReading) {
  RateState rate{100.0, 3};
  EXPECT_DOUBLE_EQ(rate_shown(rate, 100.25), 4.0);
  EXPECT_EQ(rate.ptime, 100.25);
  EXPECT_EQ(rate_shown(rate, 100.25), 0.0);  // no interval: no rate
  EXPECT_EQ(rate.frame_count, 3);
}

struct RightHandStages : ::testing::Test {
  TrackingState tracking;
  TrackingTuning tuning;
  RecordingLog log;
};

TEST_F(RightHandStages, TheFirstSightingOpensTheMaskingWindowOnce) {
  EXPECT_FALSE(note_right_hand(tracking, tuning, true, 10.0, log));
  EXPECT_EQ(log.written(), (std::vector<std::string>{kFirstConfirmed, kDisablingMask}));
  EXPECT_TRUE(tracking.right_hand_confirmed_once);
  EXPECT_TRUE(tracking.gesture_masking_enabled);
  EXPECT_EQ(tracking.gesture_masking_start_time, 10.0);
  EXPECT_EQ(tracking.last_right_hand_time, 10.0);
  EXPECT_TRUE(tracking.right_hand_detected);

  log.lines.clear();
  EXPECT_FALSE(note_right_hand(tracking, tuning, true, 11.0, log));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(tracking.gesture_masking_start_time, 10.0);
  EXPECT_EQ(tracking.last_right_hand_time, 11.0);
}

TEST_F(RightHandStages, TheMaskingWindowClosesOnItsDurationWithOrWithoutTheHand) {
  note_right_hand(tracking, tuning, true, 10.0, log);
  log.lines.clear();
  EXPECT_FALSE(note_right_hand(tracking, tuning, false, 11.999, log));
  EXPECT_TRUE(tracking.gesture_masking_enabled);
  EXPECT_FALSE(tracking.right_hand_detected);
  EXPECT_TRUE(note_right_hand(tracking, tuning, false, 12.0, log));
  EXPECT_FALSE(tracking.gesture_masking_enabled);
  EXPECT_EQ(log.written(), std::vector<std::string>{kMaskingOver});
  EXPECT_FALSE(note_right_hand(tracking, tuning, true, 13.0, log));  // it never opens again
}

TEST_F(RightHandStages, TheHandLossNoticeComesOnceAfterTheLossDuration) {
  EXPECT_FALSE(note_right_hand(tracking, tuning, false, 100.0, log));
  EXPECT_TRUE(log.lines.empty());  // never seen: nothing was lost
  tracking.right_hand_confirmed_once = true;
  note_right_hand(tracking, tuning, true, 100.0, log);
  log.lines.clear();
  note_right_hand(tracking, tuning, false, 104.9, log);
  EXPECT_TRUE(log.lines.empty());
  note_right_hand(tracking, tuning, false, 105.0, log);
  note_right_hand(tracking, tuning, false, 106.0, log);
  EXPECT_EQ(log.written(), std::vector<std::string>{kReenablingMask});
  EXPECT_TRUE(tracking.masking_enabled);
}

TEST_F(RightHandStages, FrameCountsAskForTheModeSwitches) {
  struct Case {
    const char* what;
    bool search_mode;
    bool masking_window_open;
    int tracking_frames;  // before the frame
    int lost_frames;      // before the frame
    bool right_seen;
    ModeSwitch asked;
    int tracking_frames_after;
    int lost_frames_after;
  };
  for (const Case& c : {
           Case{"searching, one frame short", true, false, 3, 2, true, ModeSwitch::kStay, 4, 0},
           Case{"searching, enough frames", true, false, 4, 0, true, ModeSwitch::kToTracking, 5, 0},
           Case{"searching, window still open", true, true, 9, 0, true, ModeSwitch::kStay, 10, 0},
           Case{"tracking, hand in view", false, false, 0, 7, true, ModeSwitch::kStay, 0, 0},
           Case{"tracking, one lost frame short", false, false, 0, 16, false, ModeSwitch::kStay, 0,
                17},
           Case{"tracking, hand lost long enough", false, false, 0, 17, false,
                ModeSwitch::kToSearch, 0, 18},
           Case{"searching, hand lost long", true, false, 4, 30, false, ModeSwitch::kStay, 0, 31},
       }) {
    tracking = {};
    tracking.search_mode = c.search_mode;
    tracking.gesture_masking_enabled = c.masking_window_open;
    tracking.tracking_mode_frames = c.tracking_frames;
    tracking.right_hand_lost_frames = c.lost_frames;
    EXPECT_EQ(count_mode_frames(tracking, tuning, c.right_seen), c.asked) << c.what;
    EXPECT_EQ(tracking.tracking_mode_frames, c.tracking_frames_after) << c.what;
    EXPECT_EQ(tracking.right_hand_lost_frames, c.lost_frames_after) << c.what;
    EXPECT_EQ(tracking.right_hand_detected, c.right_seen && !c.search_mode) << c.what;
  }
}

TEST(ReadFingers, TheDetectorHandNearestTheRightHandIsRead) {
  // Each detector hand answers with its own flags.
  struct ByCentre : FingerDetector {
    std::vector<DetectedHand> hands;
    void find_hands(const cv::Mat&, std::vector<DetectedHand>& out) override { out = hands; }
    FingerFlags fingers_up(const DetectedHand& h) override {
      return {static_cast<int>(h.center.x), 0, 0, 0, 0};
    }
  } detector;
  std::vector<DetectedHand> found;
  const cv::Mat view(480, 640, CV_8UC3);
  // The right hand (the second of the landmark model's) is centred at
  // (320, 240) on this view.
  const std::vector<LandmarkHand> seen = {hand_at(0.0, 0.0, 0.1, 0.1, "Left", 0.9),
                                          hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95)};
  const LandmarkReading reading{seen, 1};
  EXPECT_FALSE(read_fingers(detector, view, false, reading, found).has_value());
  detector.hands.resize(3);
  detector.hands[0].center = {100, 100};
  detector.hands[1].center = {330, 250};
  detector.hands[2].center = {600, 400};
  for (const bool masked : {false, true}) {
    const std::optional<FingerFlags> fingers = read_fingers(detector, view, masked, reading, found);
    ASSERT_TRUE(fingers.has_value());
    EXPECT_EQ((*fingers)[0], 330);
  }
  // On a larger view the same normalised hand is centred elsewhere.
  const cv::Mat wide(800, 1200, CV_8UC3);
  EXPECT_EQ((*read_fingers(detector, wide, false, reading, found))[0], 600);
}

TEST(ArmedDisc, ShowsArmedGreenDisarmedRedAndNeverArmedNothing) {
  const StatusDisc disc;
  struct Case {
    ArmedMode mode;
    cv::Vec3b centre;
  };
  for (const Case& c :
       {Case{ArmedMode::kArmed, {0, 255, 0}}, Case{ArmedMode::kDisarmed, {0, 0, 255}},
        Case{ArmedMode::kNeverArmed, {9, 9, 9}}}) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(9, 9, 9));
    draw_armed_disc(frame, disc, c.mode);
    EXPECT_EQ(frame.at<cv::Vec3b>(disc.center), c.centre) << static_cast<int>(c.mode);
    EXPECT_EQ(frame.at<cv::Vec3b>(470, 10), cv::Vec3b(9, 9, 9));
  }
}

// A clock that moves on by a millisecond at every reading, as time passes
// while a frame is worked on, and counts its readings.
class ReadingClock : public Clock {
 public:
  double now() override {
    ++reads;
    return t += 0.001;
  }
  double t = 1000.0;
  int reads = 0;
};

TEST(PipelineTime, EveryGestureOfAFrameTakesTheOneTimeItWasReadAt) {
  ReadingClock clock;
  RecordingLog log;
  RecordingSink input;
  ScriptedPlatform platform;
  FakeRail rail;
  FakeSequence act{"act"};
  FakeSequence deact{"deact"};
  ActionsConfig config;
  config.swipe_enabled = config.scroll_enabled = true;
  GestureActions actions{config, ActionPorts{input, platform, clock, log, &rail}};
  Activation activation{act, deact, actions, log};
  FrameQueue queue{2};
  ScriptedDetector detector;
  detector.hands.resize(1);
  detector.hands[0].center = {320, 240};
  detector.flags = {1, 0, 0, 0, 0};  // a thumb hold, which arms scrolling
  const LandmarkerFactory factory = [](const LandmarkerOptions&) {
    return std::make_unique<ScriptedLandmarker>(
        [] { return std::vector<LandmarkHand>{hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95)}; });
  };
  FramePipeline pipeline{
      PipelinePorts{queue, detector, factory, clock, log, rail, actions, activation, [](double) {}},
      factory(search_options()), search_options(), false};
  pipeline.tracking.right_hand_confirmed_once = true;
  activation.activate();
  for (int i = 0; i < 3; ++i) {
    clock.t += 0.1;  // between frames
    queue.try_put(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)));
    const int reads = clock.reads;
    const double frame_time = clock.t + 0.001;  // the frame's first reading
    ASSERT_TRUE(pipeline.process_frame().has_value());
    // One reading for the frame's decisions, one for the rate it shows.
    EXPECT_EQ(clock.reads - reads, 2);
    EXPECT_EQ(actions.swipe.trail.back().t, frame_time);
    EXPECT_EQ(deact.last_now, frame_time);
    if (i == 0) {
      EXPECT_EQ(actions.scroll.arm_since, frame_time);
    }
  }
}

}  // namespace
}  // namespace gestrix
