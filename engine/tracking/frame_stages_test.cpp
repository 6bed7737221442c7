#include "engine/tracking/frame_stages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using namespace gestrix::testing;

const std::string kFirstConfirmed =
    "\U0001f449 Right hand first confirmed - starting 2sec gesture masking";
const std::string kDisablingMask = "\U0001f449 Right hand detected \u2013 disabling mask";
const std::string kReenablingMask = "\u23f3 Right hand lost for 5s \u2013 re-enabling mask";
const std::string kMaskingOver =
    "\U0001f3af Gesture masking period over - switching to tracking mode";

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

struct ArmedStages : ::testing::Test {
  FakeClock clock;
  RecordingLog log;
  RecordingSink input;
  ScriptedPlatform platform;
  FakeRail rail;
  FakeSequence act{"act"};
  FakeSequence deact{"deact"};
  ActionsConfig config = [] {
    ActionsConfig c;
    c.zoom_enabled = c.pan_enabled = c.swipe_enabled = true;
    return c;
  }();
  GestureActions actions{config, ActionPorts{input, platform, clock, log, &rail}};
  Activation activation{act, deact, actions, log};
  HandLandmarks right = hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95).landmarks;
};

TEST_F(ArmedStages, TheRailFollowsTheArmedStateAndOnlyAnArmedHandFeedsTheSwipe) {
  struct Case {
    bool armed;
    bool hand;
    bool swipe_enabled;
    std::size_t trail;
  };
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
  // The right hand's centre falls at (320, 240) on this view.
  const HandLandmarks right = hand_at(0.4, 0.4, 0.6, 0.6, "Right", 0.95).landmarks;
  EXPECT_FALSE(read_fingers(detector, view, right, found).has_value());
  detector.hands.resize(3);
  detector.hands[0].center = {100, 100};
  detector.hands[1].center = {330, 250};
  detector.hands[2].center = {600, 400};
  const std::optional<FingerFlags> fingers = read_fingers(detector, view, right, found);
  ASSERT_TRUE(fingers.has_value());
  EXPECT_EQ((*fingers)[0], 330);
  // On a larger view the same normalised hand is centred elsewhere.
  const cv::Mat wide(800, 1200, CV_8UC3);
  EXPECT_EQ((*read_fingers(detector, wide, right, found))[0], 600);
}

TEST_F(ArmedStages, DispatchHandsEachKindOfFrameToActivation) {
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

}  // namespace
}  // namespace gestrix
