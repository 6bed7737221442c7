// Pinch zoom: engage, steps, pacing, reversal, turbo, both methods, modifier hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/actions/test_rig.hpp"

namespace gestrix {
namespace {

using testing::make_hand;
using testing::navigate;
using testing::Rig;
using testing::with_pinch;
using Events = std::vector<std::string>;

constexpr FingerFlags kPinch{1, 1, 0, 0, 0};
constexpr FingerFlags kTurbo{1, 1, 0, 0, 1};
constexpr FingerFlags kOpen{1, 1, 1, 1, 1};
constexpr double kFrame = 0.033;

struct ZoomRig : Rig {
  explicit ZoomRig(ActionsConfig c = navigate()) : Rig(c) {}
  bool frame(const FingerFlags& f, double ratio) {
    clock.advance(kFrame);
    const HandLandmarks lm = with_pinch(make_hand(), ratio);
    return actions.update_zoom(f, &lm, clock.t);
  }
  // Three pose frames at the given width; the third engages.
  void engage(double ratio = 0.40) {
    for (int i = 0; i < 3; ++i) frame(kPinch, ratio);
    ASSERT_TRUE(actions.zoom.active);
    sink.events.clear();
    log.clear();
  }
};

TEST(Zoom, EngagesOnTheThirdPoseFrameAndHoldsTheModifier) {
  ZoomRig r;
  EXPECT_FALSE(r.frame(kPinch, 0.412));
  EXPECT_FALSE(r.frame(kPinch, 0.412));
  EXPECT_TRUE(r.frame(kPinch, 0.412));
  EXPECT_EQ(r.log.written(), Events{"Zoom engaged (pinch=0.412) app=None method=scroll"});
  EXPECT_EQ(r.sink.events, Events{"down ctrl"});
  EXPECT_TRUE(r.actions.zoom.modifier_down);
  EXPECT_NEAR(*r.actions.zoom.engage_pinch, 0.412, 1e-9);
}

TEST(Zoom, AnOffPoseFrameRestartsTheCountAndThePinkyIsFree) {
  ZoomRig r;
  r.frame(kPinch, 0.4);
  r.frame(kTurbo, 0.4);
  r.frame(kOpen, 0.4);
  EXPECT_FALSE(r.frame(kPinch, 0.4));
  EXPECT_FALSE(r.frame(kTurbo, 0.4));
  EXPECT_TRUE(r.frame(kPinch, 0.4));
}

TEST(Zoom, UnmeasurablePinchNeitherCountsNorResets) {
  ZoomRig r;
  r.frame(kPinch, 0.4);
  HandLandmarks tiny = make_hand();
  tiny[9] = tiny[0];
  EXPECT_FALSE(r.actions.update_zoom(kPinch, &tiny, r.clock.t));
  EXPECT_EQ(r.actions.zoom.pose_frames, 1);
  r.frame(kPinch, 0.4);
  EXPECT_TRUE(r.frame(kPinch, 0.4));
  EXPECT_TRUE(r.actions.update_zoom(kPinch, &tiny, r.clock.t));  // engaged: reports zoom_active
}

TEST(Zoom, RecordsTheFrontmostAppAndItsMethod) {
  ZoomRig r;
  r.platform.app = "org.inkscape.Inkscape";
  std::optional<std::string> asked;
  r.actions.set_zoom_method_lookup([&](const std::optional<std::string>& app) {
    asked = app;
    return ZoomMethod::kKeys;
  });
  r.engage();
  EXPECT_EQ(asked, r.platform.app);
  EXPECT_EQ(r.actions.zoom.target_app, r.platform.app);
  EXPECT_EQ(r.actions.zoom.method, ZoomMethod::kKeys);
  EXPECT_FALSE(r.actions.zoom.modifier_down);
}

// The default lookup reads the user's override file in the home folder.
TEST(Zoom, OverrideFileInTheHomeFolderPicksTheMethod) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("gestrix-actions-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / ".corvanti_zoom_apps.json") << R"({"org.example.Viewer": "keys"})";
  const char* saved = std::getenv("HOME");
  const std::string old_home = saved ? saved : "";
  setenv("HOME", home.c_str(), 1);

  ZoomRig r;
  r.platform.app = "org.example.Viewer";
  r.engage();
  EXPECT_EQ(r.actions.zoom.method, ZoomMethod::kKeys);
  ZoomRig other;
  other.platform.app = "org.example.Other";
  other.engage();
  EXPECT_EQ(other.actions.zoom.method, ZoomMethod::kScroll);

  if (saved) {
    setenv("HOME", old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::filesystem::remove_all(home);
}

struct StepCase {
  const char* name;
  double ratio;
  Events events;
  double ref_after;
};

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

class ZoomStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ZoomStep, PostsPastTheDeadZoneOnly) {
  const StepCase& c = GetParam();
  ZoomRig r;
  r.engage(0.40);
  EXPECT_TRUE(r.frame(kPinch, c.ratio));
  EXPECT_EQ(r.sink.events, c.events);
  EXPECT_NEAR(*r.actions.zoom.ref_pinch, c.ref_after, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomStep,
    ::testing::Values(StepCase{"inside_in_deadzone", 0.43, {}, 0.40},
                      StepCase{"zoom_in", 0.45, {"scroll v=1 h=0 mod=1"}, 0.45},
                      StepCase{"zoom_out", 0.35, {"scroll v=-1 h=0 mod=1"}, 0.35},
                      StepCase{"inside_out_deadzone", 0.36, {}, 0.40}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Zoom, StepsArePacedAndChangeAccumulatesAgainstTheLastStep) {
  ZoomRig r;
  r.engage(0.40);
  r.frame(kPinch, 0.45);  // step in at t0
  r.sink.events.clear();
  r.clock.advance(0.03);  // 0.063 s after the step: held back
  EXPECT_TRUE(r.frame(kPinch, 0.51));
  EXPECT_TRUE(r.sink.events.empty());
  r.frame(kPinch, 0.51);  // 0.096 s: still held
  EXPECT_TRUE(r.sink.events.empty());
  r.frame(kPinch, 0.51);  // 0.129 s: posted
  EXPECT_EQ(r.sink.events, Events{"scroll v=1 h=0 mod=1"});
}

TEST(Zoom, ReversalNeedsTimeAndADeliberateMove) {
  ZoomRig r;
  r.engage(0.40);
  r.frame(kPinch, 0.45);  // zoom in, reference 0.45
  r.sink.events.clear();
  r.clock.advance(0.5);
  EXPECT_TRUE(r.frame(kPinch, 0.45 * (1 - 0.125)));  // a turn needs 0.24
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_TRUE(r.log.has("Zoom reversal ignored: movement too small to be meant"));
  EXPECT_TRUE(r.frame(kPinch, 0.45 * (1 - 0.25)));
  EXPECT_EQ(r.sink.events, Events{"scroll v=-1 h=0 mod=1"});
}

TEST(Zoom, ReversalTable) {
  Rig rig(navigate());
  auto& a = rig.actions;
  a.zoom.dir = 1;
  a.zoom.dir_time = 10.0;
  EXPECT_TRUE(a.zoom_reversal_blocked(-1, 0.5, 0.12, 10.3));    // too soon
  EXPECT_FALSE(a.zoom_reversal_blocked(-1, 0.24, 0.12, 10.4));  // exactly the delay, exactly 2x
  EXPECT_TRUE(a.zoom_reversal_blocked(-1, 0.15, 0.12, 10.5));   // too small
  EXPECT_FALSE(a.zoom_reversal_blocked(-1, 0.25, 0.12, 10.5));
  EXPECT_FALSE(a.zoom_reversal_blocked(1, 0.0, 0.12, 10.0));  // same direction
  a.zoom.dir = 0;
  EXPECT_FALSE(a.zoom_reversal_blocked(-1, 0.0, 0.12, 10.0));  // first step after engage
}

TEST(Zoom, GraceFramesThenReleaseOnTheFourth) {
  ZoomRig r;
  r.engage();
  EXPECT_TRUE(r.frame(kOpen, 0.4));
  EXPECT_TRUE(r.frame(kOpen, 0.4));
  EXPECT_TRUE(r.frame(kPinch, 0.4));  // back in the pose: count restarts
  EXPECT_TRUE(r.frame(kOpen, 0.4));
  EXPECT_TRUE(r.frame(kOpen, 0.4));
  EXPECT_TRUE(r.frame(kOpen, 0.4));
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_FALSE(r.frame(kOpen, 0.4));
  EXPECT_EQ(r.log.written(), Events{"Zoom released"});
  EXPECT_EQ(r.sink.events, Events{"up ctrl"});
  EXPECT_FALSE(r.actions.zoom.active);
}

TEST(Zoom, RefusedStepReleasesTheZoom) {
  ZoomRig r;
  r.engage();
  r.platform.answer = ScrollResult::kRefused;
  EXPECT_FALSE(r.frame(kPinch, 0.5));
  EXPECT_EQ(r.log.written(), Events{"Zoom released"});
  EXPECT_EQ(r.sink.events, Events{"up ctrl"});
}

TEST(Zoom, MissingLandmarksOrDisabledCancel) {
  ZoomRig r;
  r.engage();
  EXPECT_FALSE(r.actions.update_zoom(kPinch, nullptr, r.clock.t));
  EXPECT_EQ(r.log.written(), Events{"Zoom released"});

  ActionsConfig swipe = testing::swipe_mode();
  ZoomRig s(swipe);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.frame(kPinch, 0.4));
  EXPECT_TRUE(s.log.lines.empty());
  EXPECT_TRUE(s.sink.events.empty());
}

TEST(Zoom, KeysMethodSendsChordsAndHoldsNothing) {
  ZoomRig r;
  r.actions.set_zoom_method_lookup([](const auto&) { return ZoomMethod::kKeys; });
  r.engage(0.40);
  EXPECT_TRUE(r.frame(kPinch, 0.45));
  r.clock.advance(0.1);
  EXPECT_TRUE(r.frame(kPinch, 0.45 * 1.2));  // 0.133 s after: key pacing is 0.22
  r.clock.advance(0.1);
  EXPECT_TRUE(r.frame(kPinch, 0.45 * 1.2));
  r.clock.advance(0.5);
  EXPECT_TRUE(r.frame(kPinch, 0.30));
  EXPECT_EQ(r.sink.events, (Events{"chord ctrl+=", "chord ctrl+=", "chord ctrl+-"}));
  r.actions.cancel_zoom();
  EXPECT_EQ(r.sink.events.size(), 3U);  // nothing to let up
}

TEST(Zoom, FailedChordLogsAndReleases) {
  ZoomRig r;
  r.actions.set_zoom_method_lookup([](const auto&) { return ZoomMethod::kKeys; });
  r.engage();
  r.sink.fail["chord"] = -1;
  EXPECT_FALSE(r.frame(kPinch, 0.5));
  EXPECT_EQ(r.log.written(),
            (Events{"Zoom keystroke failed: cannot send chord ctrl+=", "Zoom released"}));
}

TEST(Zoom, EmitZoomKeysAlwaysSendsAtLeastOneChord) {
  Rig rig(navigate());
  rig.actions.zoom.method = ZoomMethod::kKeys;
  EXPECT_TRUE(rig.actions.emit_zoom(1, 0));
  EXPECT_TRUE(rig.actions.emit_zoom(-1, 2));
  EXPECT_EQ(rig.sink.events, (Events{"chord ctrl+=", "chord ctrl+-", "chord ctrl+-"}));
}

TEST(Zoom, ScrollStepNeverGoesOutAsPlainScrolling) {
  ZoomRig r;
  r.sink.fail["down"] = 1;  // the hold fails once, at engage
  r.engage();
  // engage() cleared the log; the failure was logged before.
  EXPECT_FALSE(r.actions.zoom.modifier_down);
  EXPECT_TRUE(r.frame(kPinch, 0.5));  // the step retries the hold first
  EXPECT_EQ(r.sink.events, (Events{"down ctrl", "scroll v=1 h=0 mod=1"}));

  ZoomRig broken;
  broken.sink.fail["down"] = -1;
  broken.engage();
  EXPECT_FALSE(broken.frame(kPinch, 0.5));
  EXPECT_TRUE(broken.sink.events.empty());
  EXPECT_EQ(broken.log.written(),
            (Events{"Could not hold zoom modifier: cannot send down ctrl", "Zoom released"}));
  EXPECT_EQ(broken.platform.scroll_calls, 0);
}

TEST(ZoomModifier, PressedOnceReleasedOnce) {
  Rig rig(navigate());
  auto& a = rig.actions;
  a.release_zoom_modifier();
  a.press_zoom_modifier();
  a.press_zoom_modifier();
  a.release_zoom_modifier();
  a.release_zoom_modifier();
  EXPECT_EQ(rig.sink.events, (Events{"down ctrl", "up ctrl"}));
  EXPECT_TRUE(rig.log.lines.empty());
}

TEST(ZoomModifier, FailedReleaseIsTriedAgain) {
  Rig rig(navigate());
  auto& a = rig.actions;
  a.press_zoom_modifier();
  rig.sink.fail["up"] = 1;
  a.cancel_zoom();
  EXPECT_EQ(rig.log.written(), Events{"Could not release zoom modifier: cannot send up ctrl"});
  EXPECT_TRUE(a.zoom.modifier_down);
  a.release_zoom_modifier();
  EXPECT_FALSE(a.zoom.modifier_down);
  EXPECT_EQ(rig.sink.events, (Events{"down ctrl", "up ctrl"}));
}

// A key-up that keeps failing is tried on every release, but its error is
// written once per run of failures; a later hold that fails again logs anew.
TEST(ZoomModifier, ARunOfFailedReleasesLogsOnce) {
  Rig rig(navigate());
  auto& a = rig.actions;
  a.press_zoom_modifier();
  rig.sink.fail["up"] = 5;
  for (int i = 0; i < 5; ++i) a.release_zoom_modifier();
  EXPECT_EQ(rig.log.written(), Events{"Could not release zoom modifier: cannot send up ctrl"});
  EXPECT_TRUE(a.zoom.modifier_down);
  a.release_zoom_modifier();  // the sixth try gets through
  EXPECT_FALSE(a.zoom.modifier_down);
  EXPECT_EQ(rig.sink.events, (Events{"down ctrl", "up ctrl"}));

  rig.log.clear();
  a.press_zoom_modifier();
  rig.sink.fail["up"] = 2;
  a.release_zoom_modifier();
  a.release_zoom_modifier();
  EXPECT_EQ(rig.log.written(), Events{"Could not release zoom modifier: cannot send up ctrl"});
}

TEST(ZoomModifier, CancelWhileIdleResetsCountersSilently) {
  Rig rig(navigate());
  auto& a = rig.actions;
  a.zoom.pose_frames = 2;
  a.zoom.dir = 1;
  a.zoom.last_time = 5.0;
  a.zoom.method = ZoomMethod::kKeys;
  a.cancel_zoom();
  EXPECT_TRUE(rig.log.lines.empty());
  EXPECT_EQ(a.zoom.pose_frames, 0);
  EXPECT_EQ(a.zoom.dir, 0);
  EXPECT_EQ(a.zoom.last_time, 5.0);             // kept
  EXPECT_EQ(a.zoom.method, ZoomMethod::kKeys);  // kept
}

TEST(ZoomTurbo, RateControlAboutTheEngageWidth) {
  ZoomRig r;
  r.engage(0.40);
  EXPECT_TRUE(r.frame(kTurbo, 0.44));  // inside the neutral band
  EXPECT_NEAR(*r.actions.zoom.ref_pinch, 0.44, 1e-9);
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_TRUE(r.frame(kTurbo, 0.48));
  EXPECT_EQ(r.sink.events, Events{"scroll v=1 h=0 mod=1"});
  EXPECT_TRUE(r.frame(kTurbo, 0.48));  // 0.033 s later: turbo pacing is 0.06
  EXPECT_EQ(r.sink.events.size(), 1U);
  EXPECT_TRUE(r.frame(kTurbo, 0.48));
  EXPECT_EQ(r.sink.events.size(), 2U);
  r.sink.events.clear();
  EXPECT_TRUE(r.frame(kTurbo, 0.30));  // turn too soon
  r.clock.advance(0.4);
  EXPECT_TRUE(r.frame(kTurbo, 0.30));  // delta -0.25 < 0.28: too small
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_TRUE(r.frame(kTurbo, 0.28));
  EXPECT_EQ(r.sink.events, Events{"scroll v=-1 h=0 mod=1"});
  EXPECT_TRUE(r.log.written().empty());  // no line per turbo step
}

TEST(ZoomTurbo, ZeroEngageWidthIsAlwaysNeutral) {
  ZoomRig r;
  r.engage(0.40);
  r.actions.zoom.engage_pinch = 0.0;
  EXPECT_TRUE(r.frame(kTurbo, 0.9));
  EXPECT_TRUE(r.sink.events.empty());
}

TEST(ZoomTurbo, KeysMethodUsesTheKeyTurboPacing) {
  ZoomRig r;
  r.actions.set_zoom_method_lookup([](const auto&) { return ZoomMethod::kKeys; });
  r.engage(0.40);
  for (int i = 0; i < 10; ++i) r.frame(kTurbo, 0.6);  // steps 0.165 s apart, not 0.06
  EXPECT_EQ(r.sink.events, (Events{"chord ctrl+=", "chord ctrl+="}));
}

struct IntervalCase {
  ZoomMethod method;
  bool turbo;
  bool in;
  double level3;
  double level5;
};

TEST(ZoomInterval, ByMethodTurboAndDirection) {
  const IntervalCase cases[] = {
      {ZoomMethod::kKeys, false, true, 0.22, 0.22 / 1.69},
      {ZoomMethod::kKeys, false, false, 0.22, 0.22 / 1.69},
      {ZoomMethod::kKeys, true, true, 0.16, 0.16 / 1.69},
      {ZoomMethod::kKeys, true, false, 0.16, 0.16 / 1.69},
      {ZoomMethod::kScroll, true, true, 0.06, 0.06 / 1.69},
      {ZoomMethod::kScroll, true, false, 0.07, 0.07 / 1.69},
      {ZoomMethod::kScroll, false, true, 0.1, 0.1 / 1.69},
      {ZoomMethod::kScroll, false, false, 0.12, 0.12 / 1.69},
  };
  Rig l3(navigate(3));
  Rig l5(navigate(5));
  for (const auto& c : cases) {
    l3.actions.zoom.method = c.method;
    l5.actions.zoom.method = c.method;
    EXPECT_NEAR(l3.actions.zoom_interval(c.in, c.turbo), c.level3, 1e-9) << to_word(c.method);
    EXPECT_NEAR(l5.actions.zoom_interval(c.in, c.turbo), c.level5, 1e-9) << to_word(c.method);
  }
}

TEST(ZoomSensitivity, ShrinksDeadZonesAndIntervals) {
  Rig l5(navigate(5));
  EXPECT_NEAR(l5.actions.tuning.zoom.deadzone, 0.0592, 1e-4);
  EXPECT_NEAR(l5.actions.tuning.zoom.key_interval, 0.1302, 1e-4);
  EXPECT_NEAR(l5.actions.tuning.zoom.reverse_min, 0.05 / 1.69, 1e-9);
  EXPECT_EQ(l5.actions.tuning.zoom.turbo_neutral, 0.14);  // not scaled
  Rig l1(navigate(1));
  EXPECT_NEAR(l1.actions.tuning.zoom.deadzone, 0.169, 1e-9);
  Rig wild(navigate(42));
  EXPECT_EQ(wild.actions.tuning.zoom.sensitivity, 5);
}

// Binary-exact widths: hand size 0.25, so the quotient lands exactly on .5.
HandLandmarks exact_pinch(double ratio) {
  HandLandmarks lm = make_hand();
  lm[0] = {0.5, 0.75, 0.0};
  lm[9] = {0.5, 0.5, 0.0};
  lm[4] = {0.25, 0.5, 0.0};
  lm[8] = {0.25 + ratio * 0.25, 0.5, 0.0};
  return lm;
}

TEST(Zoom, TicksRoundHalfToEvenUpToTheLimit) {
  for (const auto& [quotient, ticks] : {std::pair{2.5, 2}, {3.5, 4}, {1.0, 1}, {9.0, 5}}) {
    Rig r(navigate());
    r.actions.tuning.zoom.max_ticks = 5;
    r.actions.tuning.zoom.deadzone = 0.125;
    const HandLandmarks start = exact_pinch(0.5);
    for (int i = 0; i < 3; ++i) r.actions.update_zoom(kPinch, &start, r.clock.t);
    r.sink.events.clear();
    const HandLandmarks wider = exact_pinch(0.5 * (1 + quotient * 0.125));
    r.clock.advance(1.0);
    EXPECT_TRUE(r.actions.update_zoom(kPinch, &wider, r.clock.t));
    EXPECT_EQ(r.sink.events, Events{"scroll v=" + std::to_string(ticks) + " h=0 mod=1"})
        << quotient;
  }
}

}  // namespace
}  // namespace gestrix
