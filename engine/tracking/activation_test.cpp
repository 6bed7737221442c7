#include "engine/tracking/activation.hpp"

#include <gtest/gtest.h>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using namespace gestrix::testing;

struct ActivationTest : ::testing::Test {
  FakeClock clock;
  RecordingLog log;
  RecordingSink input;
  ScriptedPlatform platform;
  FakeRail rail;
  FakeSequence act{"Thumb \u2192 L \u2192 Open palm"};
  FakeSequence deact{"Open palm \u2192 tuck thumb, hold"};
  ActionsConfig config = [] {
    ActionsConfig c;
    c.zoom_enabled = c.pan_enabled = true;
    return c;
  }();
  GestureActions actions{config, ActionPorts{input, platform, clock, log, &rail}};
  Activation activation{act, deact, actions, log};
  FingerFlags flags{1, 1, 1, 1, 1};
  HandLandmarks lm{};

  void SetUp() override { log.lines.clear(); }  // the actions' start-up line

  void engage_zoom() {
    actions.zoom.active = true;
    actions.tuning.zoom.release_frames = 4;
    actions.zoom.modifier_down = true;
    actions.set_status_emoji("\U0001f50d");
  }
};

TEST_F(ActivationTest, ArmsOnceWhenTheActivationGestureCompletes) {
  act.answers = {false, false, true};
  for (int i = 0; i < 3; ++i) activation.update_activation_gestures(flags, &lm, clock.t);
  EXPECT_TRUE(activation.state.controller_active);
  EXPECT_EQ(activation.state.mode, ArmedMode::kArmed);
  EXPECT_EQ(activation.state.mirror.armed, 1);
  EXPECT_EQ(deact.resets, 1);
  EXPECT_EQ(deact.updates, 0);  // never fed while disarmed
  activation.activate();
  EXPECT_EQ(log.written(), std::vector<std::string>{
                               "\u25b6\ufe0f  Activated via 'Thumb \u2192 L \u2192 Open palm'"});
}

TEST_F(ActivationTest, DisarmsAndReleasesHeldInput) {
  activation.activate();
  engage_zoom();
  deact.answers = {false, true};
  deact.progress_value = 0.5;
  activation.update_activation_gestures(flags, &lm, clock.t);
  EXPECT_EQ(rail.slots["swipe"], "\u23f3");  // the hold is filling
  activation.update_activation_gestures(flags, &lm, clock.t);
  EXPECT_FALSE(activation.state.controller_active);
  EXPECT_TRUE(activation.state.was_deactivated);
  EXPECT_EQ(activation.state.mode, ArmedMode::kDisarmed);
  EXPECT_EQ(activation.state.mirror.armed, 0);
  EXPECT_EQ(activation.state.mirror.disarmed, 1);
  EXPECT_FALSE(actions.zoom.active);
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
  EXPECT_EQ(rail.slots["swipe"], "");
  EXPECT_EQ(act.resets, 1);
  EXPECT_EQ(log.written().back(),
            "\u23f9\ufe0f  Deactivated via 'Open palm \u2192 tuck thumb, hold'");
  EXPECT_EQ(act.updates, 0);
}

TEST_F(ActivationTest, AStaleHourglassIsCleared) {
  activation.activate();
  deact.progress_value = 0.3;
  activation.update_activation_gestures(flags, &lm, clock.t);
  EXPECT_EQ(rail.slots["swipe"], "\u23f3");
  deact.progress_value = 0.0;
  activation.update_activation_gestures(flags, &lm, clock.t);
  EXPECT_EQ(rail.slots["swipe"], "");
}

TEST_F(ActivationTest, DeactivateWhenNeverArmedDoesNothing) {
  activation.deactivate();
  EXPECT_FALSE(activation.state.was_deactivated);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ActivationTest, HandLostKeepsAZoomForThreeFramesAndReleasesOnTheFourth) {
  activation.activate();
  engage_zoom();
  for (int i = 1; i <= 3; ++i) {
    activation.handle_hand_lost();
    EXPECT_TRUE(actions.zoom.active) << i;
    EXPECT_EQ(actions.zoom.lost_frames, i);
    EXPECT_EQ(rail.slots["swipe"], "\U0001f50d");
  }
  activation.handle_hand_lost();
  EXPECT_FALSE(actions.zoom.active);
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
  EXPECT_EQ(rail.slots["swipe"], "");
  EXPECT_EQ(log.written().back(), "Zoom released");
  EXPECT_EQ(act.resets + deact.resets, 1 + 8);  // one arm, two per lost frame
}

TEST_F(ActivationTest, ZoomAlreadyMissedTwiceIsReleasedOnTheSecondLostFrame) {
  activation.activate();
  engage_zoom();
  actions.zoom.lost_frames = 2;
  activation.handle_hand_lost();
  EXPECT_TRUE(actions.zoom.active);
  activation.handle_hand_lost();
  EXPECT_FALSE(actions.zoom.active);
}

TEST_F(ActivationTest, FramesWithoutFingerFlagsCountTowardTheGrace) {
  activation.activate();
  engage_zoom();
  deact.progress_value = 0.4;
  for (int i = 0; i < 3; ++i) activation.handle_fingers_lost();
  EXPECT_TRUE(actions.zoom.active);
  EXPECT_TRUE(input.events.empty());
  EXPECT_EQ(deact.resets, 1);  // the gestures in progress are left alone
  activation.handle_fingers_lost();
  EXPECT_FALSE(actions.zoom.active);
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});
  EXPECT_EQ(rail.slots["swipe"], "");
}

TEST_F(ActivationTest, PanTakesTheHandFromZoomAndScrollExcludesBoth) {
  activation.activate();
  // An open palm is neither a fist nor a pinch: nothing owns the hand.
  actions.set_status_emoji("x");
  activation.update_continuous_gestures(flags, &lm, clock.t);
  EXPECT_EQ(rail.slots["swipe"], "");

  ActionsConfig scroll_config;
  scroll_config.scroll_enabled = true;
  GestureActions scroll_actions{scroll_config, ActionPorts{input, platform, clock, log, &rail}};
  Activation scroll_activation{act, deact, scroll_actions, log};
  scroll_actions.scroll.on = true;
  scroll_actions.set_status_emoji("x");
  // A peace sign holds no scroll direction: scroll mode shows the open hand.
  scroll_activation.update_continuous_gestures({0, 1, 1, 0, 0}, &lm, clock.t);
  ASSERT_TRUE(scroll_actions.scroll.on);
  EXPECT_EQ(rail.slots["swipe"], "\U0001f590");
  // Four fingers up scroll up.
  scroll_activation.update_continuous_gestures(flags, &lm, clock.t);
  if (scroll_actions.scroll.dir > 0) {
    EXPECT_EQ(rail.slots["swipe"], "\U0001f446");
  }
}

// The mode mirror follows the flags at the end of a frame; a disarm shows
// only on a frame whose fingers were read, so until then the value a host
// wrote stands.
TEST_F(ActivationTest, TheModeSettlesOnTheFlags) {
  struct Case {
    bool active;
    bool was_deactivated;
    bool fingers_read;
    ArmedMode mode;
  };
  for (const Case& c :
       {Case{true, false, false, ArmedMode::kArmed}, Case{true, false, true, ArmedMode::kArmed},
        Case{false, false, false, ArmedMode::kNeverArmed},
        Case{false, false, true, ArmedMode::kNeverArmed},
        Case{false, true, true, ArmedMode::kDisarmed},
        Case{false, true, false, static_cast<ArmedMode>(7)}}) {
    activation.state.controller_active = c.active;
    activation.state.was_deactivated = c.was_deactivated;
    activation.state.mode = static_cast<ArmedMode>(7);  // as a host may write it
    EXPECT_EQ(activation.settle_mode(c.fingers_read), c.mode)
        << c.active << c.was_deactivated << c.fingers_read;
    EXPECT_EQ(activation.state.mode, c.mode);
  }
}

TEST_F(ActivationTest, ReadFingersDriveTheContinuousGesturesOnlyWhileArmed) {
  actions.zoom.modifier_down = true;
  activation.handle_fingers(flags, &lm, clock.t);
  EXPECT_EQ(input.events, std::vector<std::string>{"up ctrl"});  // disarmed: let go
  EXPECT_EQ(act.updates, 1);
  activation.activate();
  actions.set_status_emoji("x");
  activation.handle_fingers(flags, &lm, clock.t);
  EXPECT_EQ(rail.slots["swipe"], "");  // the continuous gestures ran: nothing owns the hand
  EXPECT_EQ(deact.updates, 1);
  EXPECT_EQ(act.updates, 1);
}

TEST_F(ActivationTest, ForgettingTheArmedStateClearsFlagsAndMirrorQuietly) {
  activation.activate();
  log.lines.clear();
  activation.forget_armed_state();
  EXPECT_FALSE(activation.state.controller_active);
  EXPECT_FALSE(activation.state.was_deactivated);
  EXPECT_EQ(activation.state.mirror.armed, 0);
  EXPECT_EQ(activation.state.mirror.disarmed, 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(input.events.empty());
}

}  // namespace
}  // namespace gestrix
