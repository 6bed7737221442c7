// Fist pan and pose scrolling.
#include <gtest/gtest.h>

#include "engine/actions/test_rig.hpp"

namespace gestrix {
namespace {

using testing::make_hand;
using testing::navigate;
using testing::Rig;
using testing::scroll_mode;
using Events = std::vector<std::string>;

constexpr FingerFlags kFist{0, 0, 0, 0, 0};
constexpr FingerFlags kFistThumbOut{1, 0, 0, 0, 0};
constexpr FingerFlags kOpen{1, 1, 1, 1, 1};
constexpr double kFrame = 0.033;

// The knuckle (landmark 9) at exactly (x, y).
HandLandmarks knuckle_at(double x, double y) {
  HandLandmarks lm = make_hand();
  lm[9] = {x, y, 0.0};
  return lm;
}

struct PanRig : Rig {
  explicit PanRig(ActionsConfig c = navigate()) : Rig(c) {}
  bool frame(const FingerFlags& f, double x = 0.5, double y = 0.5) {
    clock.advance(kFrame);
    const HandLandmarks lm = knuckle_at(x, y);
    return actions.update_pan(f, &lm);
  }
  void engage() {
    for (int i = 0; i < 3; ++i) frame(kFist);
    ASSERT_TRUE(actions.pan.active);
    log.clear();
  }
};

TEST(Pan, EngagesOnTheThirdFistFrameWithoutPosting) {
  PanRig r;
  EXPECT_FALSE(r.frame(kFist));
  EXPECT_FALSE(r.frame(kFistThumbOut));  // the thumb is not looked at
  EXPECT_TRUE(r.frame(kFist));
  EXPECT_EQ(r.log.written(), Events{"Pan engaged"});
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_EQ(r.actions.pan.anchor->x, 0.5);
}

struct PanCase {
  const char* name;
  double dx;
  double dy;
  Events events;
  bool anchor_moves;
};

void PrintTo(const PanCase& c, std::ostream* os) {
  *os << c.name;
}

class PanStep : public ::testing::TestWithParam<PanCase> {};

// Gain 64 and a dead zone of 1/128 keep the products exact, so the halfway
// cases are really halfway.
TEST_P(PanStep, ContentFollowsTheHandOnBothAxes) {
  const PanCase& c = GetParam();
  PanRig r;
  r.actions.tuning.pan.gain = 64.0;
  r.actions.tuning.pan.deadzone = 0.0078125;
  r.engage();
  EXPECT_TRUE(r.frame(kFist, 0.5 + c.dx, 0.5 + c.dy));
  EXPECT_EQ(r.sink.events, c.events);
  EXPECT_EQ(r.actions.pan.anchor->x, c.anchor_moves ? 0.5 + c.dx : 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanStep,
    ::testing::Values(
        // Hand right: wheel left, the content moves right with the hand.
        PanCase{"right", 0.03125, 0.0, {"scroll v=0 h=-2 mod=0"}, true},
        PanCase{"left", -0.03125, 0.0, {"scroll v=0 h=2 mod=0"}, true},
        // Hand down: wheel up, the content moves down with the hand.
        PanCase{"down", 0.0, 0.03125, {"scroll v=2 h=0 mod=0"}, true},
        PanCase{"up_left", -0.015625, -0.015625, {"scroll v=-1 h=1 mod=0"}, true},
        PanCase{"half_to_even_2_5", 0.0390625, 0.0, {"scroll v=0 h=-2 mod=0"}, true},
        PanCase{"half_to_even_minus_1_5", -0.0234375, 0.0, {"scroll v=0 h=2 mod=0"}, true},
        PanCase{"limited_to_3", 0.25, -0.25, {"scroll v=-3 h=-3 mod=0"}, true},
        PanCase{"inside_deadzone", 0.0078125 - 0.0001, 0.0, {}, false},
        PanCase{"past_deadzone_rounds_to_zero", 0.0078125, 0.0, {"scroll v=0 h=0 mod=0"}, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Pan, LevelThreeWorkedValues) {
  PanRig r;
  r.engage();
  r.frame(kFist, 0.52, 0.5);    // 0.02 x 55 = 1.1
  r.frame(kFist, 0.72, 0.5);    // 11 ticks, limited to 3, measured from 0.52
  r.frame(kFist, 0.727, 0.5);   // 0.007: inside the dead zone
  r.frame(kFist, 0.7285, 0.5);  // 0.0085 from 0.72: posted as nothing
  EXPECT_EQ(r.sink.events,
            (Events{"scroll v=0 h=-1 mod=0", "scroll v=0 h=-3 mod=0", "scroll v=0 h=0 mod=0"}));
}

TEST(Pan, InvertsAndVerticalSign) {
  PanRig r;
  r.actions.tuning.pan.gain = 64.0;
  r.actions.tuning.pan.invert_x = true;
  r.actions.tuning.pan.vscroll_sign = -1;
  r.engage();
  r.frame(kFist, 0.53125, 0.53125);
  r.actions.tuning.pan.invert_y = true;
  r.frame(kFist, 0.5625, 0.5625);
  EXPECT_EQ(r.sink.events, (Events{"scroll v=-2 h=2 mod=0", "scroll v=2 h=2 mod=0"}));
}

TEST(Pan, GraceFramesThenReleaseOnTheFourth) {
  PanRig r;
  r.engage();
  EXPECT_TRUE(r.frame(kOpen));
  EXPECT_TRUE(r.frame(kOpen));
  EXPECT_TRUE(r.frame(kFist));
  EXPECT_EQ(r.actions.pan.lost_frames, 0);
  EXPECT_TRUE(r.log.lines.empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.frame(kOpen));
  EXPECT_FALSE(r.frame(kOpen));
  EXPECT_EQ(r.log.written(), Events{"Pan released"});
  EXPECT_FALSE(r.actions.pan.anchor);
}

TEST(Pan, RefusedPostReleases) {
  PanRig r;
  r.engage();
  r.platform.answer = ScrollResult::kRefused;
  EXPECT_FALSE(r.frame(kFist, 0.6, 0.5));
  EXPECT_EQ(r.log.written(), Events{"Pan released"});
}

TEST(Pan, DisabledOrNoLandmarks) {
  PanRig swipe(testing::swipe_mode());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(swipe.frame(kFist));
  EXPECT_TRUE(swipe.log.lines.empty());
  EXPECT_EQ(swipe.actions.pan.pose_frames, 0);

  PanRig r;
  r.engage();
  EXPECT_FALSE(r.actions.update_pan(kFist, nullptr));
  EXPECT_EQ(r.log.written(), Events{"Pan released"});
}

TEST(PanSensitivity, GainDeadZoneAndTickLimit) {
  const struct {
    int level;
    double gain;
    double deadzone;
    int ticks;
  } cases[] = {{1, 32.544, 0.01352, 2}, {3, 55.0, 0.008, 3}, {5, 92.95, 0.004734, 5}};
  for (const auto& c : cases) {
    Rig r(navigate(3, c.level));
    EXPECT_NEAR(r.actions.tuning.pan.gain, c.gain, 1e-3) << c.level;
    EXPECT_NEAR(r.actions.tuning.pan.deadzone, c.deadzone, 1e-6) << c.level;
    EXPECT_EQ(r.actions.tuning.pan.max_ticks, c.ticks) << c.level;
  }
}

// ---- pose scrolling ----

constexpr FingerFlags kThumb{1, 0, 0, 0, 0};
constexpr FingerFlags kUp{0, 1, 1, 1, 1};
constexpr FingerFlags kDown{1, 0, 0, 0, 0};
constexpr FingerFlags kDownNoThumb{0, 0, 0, 0, 0};
constexpr FingerFlags kIndex{0, 1, 0, 0, 0};
constexpr FingerFlags kVictory{0, 1, 1, 0, 0};

struct ScrollRig : Rig {
  explicit ScrollRig(int level = 3) : Rig(scroll_mode(level)) {}
  bool frame(const FingerFlags& f, double dt = kFrame) {
    clock.advance(dt);
    const HandLandmarks lm = make_hand();
    return actions.update_scroll(f, &lm, clock.t);
  }
  void switch_on() {
    frame(kThumb);
    frame(kThumb, 3.01);
    ASSERT_TRUE(actions.scroll.on);
    log.clear();
  }
};

TEST(Scroll, ThumbHeldThreeSecondsSwitchesOn) {
  ScrollRig r;
  EXPECT_FALSE(r.frame(kThumb));
  EXPECT_EQ(r.log.written(), Events{"Scroll: thumb hold started"});
  EXPECT_FALSE(r.frame(kThumb, 2.9));
  EXPECT_FALSE(r.actions.scroll.on);
  EXPECT_FALSE(r.frame(kThumb, 0.11));  // past 3.0 s: on, still false this frame
  EXPECT_TRUE(r.actions.scroll.on);
  EXPECT_EQ(r.log.written(), (Events{"Scroll: thumb hold started", "Scroll switched on"}));
  EXPECT_TRUE(r.sink.events.empty());
}

TEST(Scroll, SixForeignFramesAreToleratedInsideAHoldSevenAreNot) {
  ScrollRig six;
  six.frame(kThumb);
  for (int i = 0; i < 6; ++i) six.frame(kOpen);
  six.frame(kThumb, 3.01);
  EXPECT_TRUE(six.actions.scroll.on);

  ScrollRig seven;
  seven.frame(kThumb);
  for (int i = 0; i < 7; ++i) seven.frame(kOpen);
  EXPECT_TRUE(seven.log.has("Scroll: thumb hold lost"));
  seven.frame(kThumb, 3.01);
  EXPECT_FALSE(seven.actions.scroll.on);  // a new hold started here
  EXPECT_EQ(seven.log.written(),
            (Events{"Scroll: thumb hold started", "Scroll: thumb hold started"}));
}

TEST(Scroll, FourFingersUpScrollUpPacedByTheInterval) {
  ScrollRig r;
  r.switch_on();
  EXPECT_TRUE(r.frame(kUp));
  EXPECT_EQ(r.actions.scroll.dir, 1);
  EXPECT_TRUE(r.frame(kUp, 0.05));  // 0.05 s after the step: held back
  EXPECT_TRUE(r.frame(kUp, 0.05));
  EXPECT_EQ(r.sink.events, (Events{"scroll v=2 h=0 mod=0", "scroll v=2 h=0 mod=0"}));
}

TEST(Scroll, CurledFingersScrollDownAndTheThumbDoesNotMatter) {
  ScrollRig r;
  r.switch_on();
  EXPECT_TRUE(r.frame(kDown));
  EXPECT_TRUE(r.frame(kDownNoThumb, 0.1));
  EXPECT_EQ(r.actions.scroll.dir, -1);
  EXPECT_EQ(r.sink.events, (Events{"scroll v=-2 h=0 mod=0", "scroll v=-2 h=0 mod=0"}));
}

TEST(Scroll, HoldingADirectionSpeedsUpAndATurnRestartsTheClock) {
  ScrollRig r;
  r.switch_on();
  r.frame(kUp);
  for (int i = 0; i < 36; ++i) r.frame(kUp, 0.1);  // past 3.5 s in one direction
  EXPECT_EQ(r.sink.events.back(), "scroll v=5 h=0 mod=0");
  r.frame(kDown, 0.1);
  EXPECT_EQ(r.sink.events.back(), "scroll v=-2 h=0 mod=0");
}

TEST(Scroll, OtherPosesHoldStill) {
  ScrollRig r;
  r.switch_on();
  r.frame(kUp);
  EXPECT_FALSE(r.frame(kVictory, 0.1));
  EXPECT_EQ(r.actions.scroll.dir, 0);
  EXPECT_FALSE(r.actions.scroll.dir_since);
  EXPECT_FALSE(r.actions.scroll.active);
  EXPECT_EQ(r.sink.events.size(), 1U);
}

TEST(Scroll, IndexHeldThreeSecondsSwitchesOffWithoutPosting) {
  ScrollRig r;
  r.switch_on();
  EXPECT_FALSE(r.frame(kIndex));
  EXPECT_FALSE(r.frame(kIndex, 1.5));
  EXPECT_TRUE(r.actions.scroll.on);
  EXPECT_FALSE(r.frame(kIndex, 1.6));
  EXPECT_FALSE(r.actions.scroll.on);
  EXPECT_EQ(r.log.written(), (Events{"Scroll: index hold started", "Scroll switched off"}));
  EXPECT_TRUE(r.sink.events.empty());
}

TEST(Scroll, StillSteersWhileTheIndexHoldRuns) {
  ScrollRig r;
  r.switch_on();
  r.frame(kIndex);
  EXPECT_TRUE(r.frame(kUp, 0.1));
  EXPECT_EQ(r.actions.scroll.exit_misses, 1);
  EXPECT_EQ(r.sink.events.size(), 1U);
}

TEST(Scroll, RefusedPostOrDisabledSwitchesOff) {
  ScrollRig r;
  r.switch_on();
  r.platform.answer = ScrollResult::kRefused;
  EXPECT_FALSE(r.frame(kUp));
  EXPECT_EQ(r.log.written(), Events{"Scroll switched off"});

  ScrollRig absent;
  absent.switch_on();
  EXPECT_FALSE(absent.actions.update_scroll(nullptr, nullptr, absent.clock.t));
  EXPECT_FALSE(absent.actions.scroll.on);

  Rig nav(navigate());
  const HandLandmarks lm = make_hand();
  EXPECT_FALSE(nav.actions.update_scroll(kThumb, &lm, nav.clock.t));
  EXPECT_TRUE(nav.log.lines.empty());
}

TEST(Scroll, LastStepTimeSurvivesASwitchOff) {
  ScrollRig r;
  r.switch_on();
  r.frame(kUp);
  r.actions.cancel_scroll();
  r.actions.scroll.on = true;
  EXPECT_TRUE(r.frame(kUp, 0.05));  // within the interval of the old step
  EXPECT_EQ(r.sink.events.size(), 1U);
}

TEST(ScrollSensitivity, WorkedValuesPerLevel) {
  const struct {
    int level;
    int ticks;
    int fast;
    double interval;
    double fast_after;
  } cases[] = {{1, 1, 2, 0.1521, 5.915},
               {2, 2, 5, 0.117, 4.55},
               {3, 2, 5, 0.09, 3.5},
               {4, 3, 8, 0.06923, 2.6923},
               {5, 3, 8, 0.05325, 2.0710}};
  for (const auto& c : cases) {
    ScrollRig r(c.level);
    EXPECT_EQ(r.actions.tuning.scroll.ticks, c.ticks);
    EXPECT_NEAR(r.actions.tuning.scroll.interval, c.interval, 1e-4) << c.level;
    EXPECT_NEAR(r.actions.tuning.scroll.fast_after, c.fast_after, 1e-4) << c.level;
    r.switch_on();
    r.frame(kUp);
    r.frame(kUp, c.fast_after + 0.01);
    EXPECT_EQ(r.sink.events.back(), "scroll v=" + std::to_string(c.fast) + " h=0 mod=0");
  }
}

}  // namespace
}  // namespace gestrix
