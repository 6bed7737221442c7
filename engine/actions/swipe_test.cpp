// Swipe recogniser, direction readers, sideways back rule, firing, the
// palm-and-back detector and the swipe pose check.
#include <gtest/gtest.h>

#include "engine/actions/test_rig.hpp"

namespace gestrix {
namespace {

using testing::Rig;
using testing::swipe_mode;
using Events = std::vector<std::string>;

constexpr double kFrame = 0.033;

// A right hand whose wrist is at (wx, wy), hand size `size` (wrist to middle
// knuckle, straight up), thumb tip above the wrist ("up") or below ("down").
// The index fingertip is at (tx, ty) relative to the wrist.
struct HandSpec {
  double wx = 0.5;
  double wy = 0.8;
  double size = 0.2;
  bool upright = true;
  double tip_dx = 0.0;
  double tip_dy = -0.3;
};

HandLandmarks hand(const HandSpec& s) {
  HandLandmarks lm{};
  for (auto& p : lm) p = {s.wx, s.wy - s.size, 0.0};
  lm[0] = {s.wx, s.wy, 0.0};
  lm[9] = {s.wx, s.wy - s.size, 0.0};
  lm[4] = {s.wx - 0.08, s.upright ? s.wy - 0.3 : s.wy + 0.1, 0.0};
  lm[5] = {s.wx, s.wy - 0.18, 0.0};  // index knuckle
  lm[6] = {s.wx, s.wy - 0.28, 0.0};  // index middle joint
  lm[8] = {s.wx + s.tip_dx, s.wy + s.tip_dy, 0.0};
  return lm;
}

HandLandmarks at(double wx, bool upright = true) {
  HandSpec s;
  s.wx = wx;
  s.upright = upright;
  return hand(s);
}

struct SwipeRig : Rig {
  explicit SwipeRig(ActionsConfig c = swipe_mode()) : Rig(c) {}
  void frame(const HandLandmarks& lm, double dt = kFrame) {
    clock.advance(dt);
    actions.update_swipe(lm, clock.t);
    if (actions.tuning.swipe.axis == Axis::kVertical) actions.swipe_back_sideways(&lm, clock.t);
    rail.pump();
  }
  std::vector<std::string> keys() const {
    Events out;
    for (const auto& e : sink.events) {
      if (e.rfind("press ", 0) == 0) out.push_back(e.substr(6));
    }
    return out;
  }
};

TEST(Swipe, UprightSweepRightToLeftIsNext) {
  SwipeRig r;
  for (double x : {0.7, 0.62, 0.54, 0.46, 0.38, 0.3}) r.frame(at(x));
  EXPECT_EQ(r.keys(), Events{"right"});
  EXPECT_EQ(r.log.written(),
            (Events{"Swipe: travel=-0.160 (needed 0.150) axis=horizontal hand=up -> next",
                    "Swipe next -> 'right' (Slides)"}));
  EXPECT_EQ(r.rail.slots["swipe"], "👉");
  EXPECT_FALSE(r.actions.swipe.armed);
  EXPECT_TRUE(r.actions.swipe.trail.size() <= 3U);
  EXPECT_EQ(r.actions.swipe.last_dir, -1);
}

TEST(Swipe, RolledOverSweepLeftToRightIsPrev) {
  SwipeRig r;
  for (double x : {0.3, 0.38, 0.46, 0.54, 0.62}) r.frame(at(x, /*upright=*/false));
  EXPECT_EQ(r.keys(), Events{"left"});
  EXPECT_EQ(r.rail.slots["swipe"], "👈");
}

TEST(Swipe, WrongRollForTheDirectionFiresNothing) {
  SwipeRig r;
  for (double x : {0.3, 0.38, 0.46, 0.54, 0.62}) r.frame(at(x, /*upright=*/true));
  for (double x : {0.62, 0.54, 0.46, 0.38, 0.3}) r.frame(at(x, /*upright=*/false), 0.3);
  EXPECT_TRUE(r.keys().empty());
}

TEST(Swipe, HandHeldStillFiresNothing) {
  SwipeRig r;
  for (int i = 0; i < 60; ++i) r.frame(at(0.5 + (i % 2) * 0.01));
  EXPECT_TRUE(r.sink.events.empty());
}

TEST(Swipe, ReelsTargetSendsDownForNext) {
  SwipeRig r(swipe_mode("reels"));
  for (double x : {0.7, 0.62, 0.54, 0.46}) r.frame(at(x));
  EXPECT_EQ(r.keys(), Events{"down"});
  EXPECT_TRUE(r.log.has("Swipe next -> 'down' (Reels & Shorts)"));
}

TEST(Swipe, OneSweepOneKeyThenSettleRearms) {
  SwipeRig r;
  for (double x : {0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2}) r.frame(at(x));
  EXPECT_EQ(r.keys().size(), 1U);
  for (int i = 0; i < 5; ++i) r.frame(at(0.2));  // settles: re-armed
  EXPECT_TRUE(r.actions.swipe.armed);
  for (const auto& s : r.actions.swipe.trail) EXPECT_LE(r.clock.t - s.t, 0.15 + 1e-9);
  r.frame(at(0.2, false), 1.0);  // past the cooldown, the hand rolls over
  for (int i = 0; i < 3; ++i) r.frame(at(0.2, false));
  for (double x : {0.3, 0.4, 0.5}) r.frame(at(x, false));
  EXPECT_EQ(r.keys(), (Events{"right", "left"}));
}

TEST(Swipe, TwoStillSamplesDoNotRearm) {
  SwipeRig r;
  for (double x : {0.8, 0.7, 0.6}) r.frame(at(x));
  ASSERT_FALSE(r.actions.swipe.armed);
  r.frame(at(0.6), 0.2);
  r.frame(at(0.6), 0.1);
  EXPECT_FALSE(r.actions.swipe.armed);
  r.frame(at(0.6), 0.03);
  EXPECT_TRUE(r.actions.swipe.armed);
}

TEST(Swipe, ComingBackAgainstTheLastSwipeRearms) {
  SwipeRig r;
  for (double x : {0.8, 0.7, 0.6}) r.frame(at(x));  // fired at 0.6 towards smaller x
  ASSERT_FALSE(r.actions.swipe.armed);
  r.frame(at(0.55));  // further in the same direction
  EXPECT_FALSE(r.actions.swipe.armed);
  r.frame(at(0.6 + 0.15 * 0.3 + 0.001));  // back by 30 % of the threshold
  EXPECT_TRUE(r.actions.swipe.armed);
}

TEST(Swipe, TwoSamplesNeverFireTheThirdCan) {
  SwipeRig r;
  r.frame(at(0.9));
  r.frame(at(0.3));
  EXPECT_TRUE(r.keys().empty());
  r.frame(at(0.29));
  EXPECT_EQ(r.keys(), Events{"right"});
}

TEST(Swipe, ThresholdAndCooldownEdgesPass) {
  SwipeRig r;
  r.clock.t = 0.9;
  HandSpec tiny;
  tiny.size = 0.0;  // below 0.0001: the floor SWIPE_TRAVEL (0.1) applies
  tiny.wx = 0.1;
  r.actions.update_swipe(hand(tiny), r.clock.t);
  tiny.wx = 0.05;
  r.clock.t = 0.95;
  r.actions.update_swipe(hand(tiny), r.clock.t);
  tiny.wx = 0.0;  // travel exactly -0.1, at now - last_swipe_time exactly 1.0
  r.clock.t = 1.0;
  r.actions.update_swipe(hand(tiny), r.clock.t);
  EXPECT_EQ(r.keys(), Events{"right"});
}

TEST(Swipe, CooldownBlocksAQuickSecondSwipe) {
  SwipeRig r;
  for (double x : {0.8, 0.7, 0.6}) r.frame(at(x));
  r.actions.swipe.armed = true;  // as if re-armed at once
  for (double x : {0.5, 0.4, 0.3}) r.frame(at(x));
  EXPECT_EQ(r.keys().size(), 1U);
}

TEST(Swipe, TrailKeepsASampleExactlyOneWindowOld) {
  SwipeRig r;
  r.clock.t = 0.0;
  r.actions.update_swipe(at(0.5), r.clock.t);
  r.clock.t = 0.6;
  r.actions.update_swipe(at(0.5), r.clock.t);
  EXPECT_EQ(r.actions.swipe.trail.size(), 2U);
  r.clock.t = 0.65;
  r.actions.update_swipe(at(0.5), r.clock.t);
  EXPECT_EQ(r.actions.swipe.trail.size(), 2U);
}

TEST(Swipe, VerticalUpwardFlickIsNext) {
  SwipeRig r(swipe_mode("reels", "vertical"));
  HandSpec s;
  for (double tip : {0.0, -0.1, -0.2, -0.33}) {  // fingertip from below the knuckle to extended
    s.tip_dy = tip;
    r.frame(hand(s));
  }
  EXPECT_EQ(r.keys(), Events{"down"});
  EXPECT_TRUE(r.log.has("Swipe: travel=-0.330 (needed 0.060) axis=vertical hand=up -> next"))
      << ::testing::PrintToString(r.log.written());
}

TEST(Swipe, VerticalFlickMustStartLowAndEndExtended) {
  SwipeRig high(swipe_mode("slides", "vertical"));
  HandSpec s;
  for (double tip : {-0.2, -0.25, -0.3, -0.35}) {  // starts above the knuckle
    s.tip_dy = tip;
    high.frame(hand(s));
  }
  EXPECT_TRUE(high.keys().empty());
  EXPECT_TRUE(high.log.has("Forward flick ignored: not a fingers-down -> extended flick"));

  SwipeRig down(swipe_mode("slides", "vertical"));
  for (double tip : {-0.35, -0.25, -0.15, 0.0}) {  // downward never fires
    s.tip_dy = tip;
    down.frame(hand(s));
  }
  EXPECT_TRUE(down.keys().empty());
}

TEST(Swipe, SidewaysSweepOnTheVerticalAxisIsPrevEitherWay) {
  for (double step : {0.06, -0.06}) {
    SwipeRig r(swipe_mode("reels", "vertical"));
    HandSpec s;
    for (int i = 0; i < 3; ++i) {
      s.wx = 0.5 + i * step;
      r.frame(hand(s));
    }
    EXPECT_EQ(r.keys(), Events{"up"}) << step;
    EXPECT_TRUE(r.log.has("Sideways swipe -> backward (prev)"));
    EXPECT_FALSE(r.actions.swipe.armed);
    EXPECT_TRUE(r.actions.swipe.trail.empty());
    EXPECT_TRUE(r.actions.swipe.hswipe_trail.empty());
    EXPECT_EQ(r.rail.slots["swipe"], "👆");
  }
}

TEST(Swipe, SidewaysRuleIsStrictAndHasItsOwnCooldown) {
  // Hand size 0.1: need is the floor 0.07. dx equal to 1.4 x |dy| does not fire.
  SwipeRig r(swipe_mode("slides", "vertical"));
  HandSpec s;
  s.size = 0.1;
  const auto sideways = [&](double t, double wx, double wy) {
    r.clock.t = t;
    s.wx = wx;
    s.wy = wy;
    const HandLandmarks lm = hand(s);
    r.actions.swipe_back_sideways(&lm, r.clock.t);
  };
  sideways(0.7, 0.0, 0.5);
  sideways(0.75, 0.1, 0.5);
  sideways(0.8, 0.175, 0.625);
  EXPECT_TRUE(r.keys().empty());
  r.actions.swipe.hswipe_trail.clear();
  sideways(0.7, 0.0, 0.5);
  sideways(0.75, 0.03, 0.5);
  sideways(0.8, 0.07, 0.5);  // |dx| equal to the need
  EXPECT_TRUE(r.keys().empty());
  sideways(0.8, 0.2, 0.5);  // exactly 0.8 s after "never": passes
  EXPECT_EQ(r.keys(), Events{"left"});
  sideways(0.9, 0.0, 0.5);
  sideways(1.0, 0.2, 0.5);
  sideways(1.1, 0.4, 0.5);  // within 0.8 s of the last sideways swipe
  EXPECT_EQ(r.keys().size(), 1U);
}

TEST(Swipe, AtMostOneSwipeFiresInOneFrame) {
  // An upward flick while the wrist drifts sideways: the recogniser fires
  // "next"; the sideways rule must not add "prev" for the same movement.
  SwipeRig r(swipe_mode("reels", "vertical"));
  HandSpec s;
  const double tips[] = {0.0, -0.2, -0.35};
  const double wrists[] = {0.5, 0.58, 0.66};
  for (int i = 0; i < 3; ++i) {
    s.wx = wrists[i];
    s.tip_dy = tips[i];
    r.frame(hand(s));
  }
  EXPECT_EQ(r.keys(), Events{"down"});
  s.wx = 0.7;
  r.frame(hand(s));
  EXPECT_EQ(r.keys(), Events{"down"});
}

// ---- direction readers ----

struct ReaderCase {
  const char* name;
  double travel;
  const char* flip;  // nullptr: none
  Events readings;
  double needed;
  const char* expected;  // nullptr: none
  const char* debug;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class HorizontalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(HorizontalReader, DecidesFromRollAndAgreement) {
  const ReaderCase& c = GetParam();
  Rig r(swipe_mode());
  const auto flip = c.flip ? from_word<Flip>(c.flip) : std::nullopt;
  FlipReadings readings;
  for (const std::string& word : c.readings) readings.add(*from_word<Flip>(word));
  const auto got = r.actions.horizontal_swipe_direction(c.travel, flip, readings, c.needed);
  EXPECT_EQ(got ? to_word(*got) : "none", c.expected ? c.expected : "none");
  if (c.debug != nullptr) {
    EXPECT_TRUE(r.log.has(c.debug)) << r.log.lines.back().text;
  }
}

const Events kUp4Down1{"up", "up", "down", "up", "up"};
const Events kUp3Down2{"up", "down", "up", "down", "up"};
const Events kDown5(5, "down");
const Events kUp7Down3{"up", "up", "up", "up", "up", "up", "up", "down", "down", "down"};
const Events kDown9Up1{"down", "down", "down", "down", "down",
                       "down", "down", "down", "down", "up"};

INSTANTIATE_TEST_SUITE_P(
    Cases, HorizontalReader,
    ::testing::Values(
        ReaderCase{"forward_80", -0.3, "up", kUp4Down1, 0.2, "next", nullptr},
        ReaderCase{"forward_60", -0.3, "up", kUp3Down2, 0.2, nullptr,
                   "Swipe ignored: only 60% agreed"},
        ReaderCase{"forward_exactly_70", -0.3, "up", kUp7Down3, 0.2, "next", nullptr},
        ReaderCase{"backward", 0.3, "down", kDown5, 0.2, "prev", nullptr},
        ReaderCase{"backward_too_short", 0.22, "down", kDown5, 0.2, nullptr,
                   "Backward swipe ignored: sweep too short"},
        ReaderCase{"backward_exactly_90", 0.3, "down", kDown9Up1, 0.2, "prev", nullptr},
        ReaderCase{"backward_80", 0.3, "down", Events{"down", "down", "down", "down", "up"}, 0.2,
                   nullptr, "Backward swipe ignored: only 80% agreed"},
        ReaderCase{"left_rolled", -0.3, "down", kDown5, 0.2, nullptr,
                   "Swipe ignored: travel=-0.300 with the hand 'down'"},
        ReaderCase{"right_upright", 0.3, "up", kUp4Down1, 0.2, nullptr,
                   "Swipe ignored: travel=+0.300 with the hand 'up'"},
        ReaderCase{"no_travel", 0.0, "up", kUp4Down1, 0.2, nullptr, nullptr},
        ReaderCase{"two_readings", -0.3, "up", Events{"up", "up"}, 0.2, nullptr,
                   "Swipe ignored: not enough readable frames"},
        ReaderCase{"no_flip", -0.3, nullptr, kUp4Down1, 0.2, nullptr,
                   "Swipe ignored: cannot tell whether the hand is flipped"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(VerticalReader, UpwardTravelMustBeatTheSidewaysDrift) {
  Rig r(swipe_mode("slides", "vertical"));
  auto& trail = r.actions.swipe.trail;
  trail = {{0.0, 0.25, 0.5, {}}, {0.1, 0.375, 0.375, {}}};  // drift 0.125
  EXPECT_EQ(r.actions.vertical_swipe_direction(-0.125), SwipeDirection::kNext);
  trail.back().x = 0.375 + 1e-9;
  EXPECT_FALSE(r.actions.vertical_swipe_direction(-0.125));
  EXPECT_TRUE(r.log.has("Swipe ignored: sideways travel 0.125 rivals vertical 0.125"));
  EXPECT_FALSE(r.actions.vertical_swipe_direction(0.2));
}

TEST(SwipeMeasures, FlipAndNeededTravel) {
  Rig r(swipe_mode());
  HandLandmarks lm = at(0.5);
  lm[4].y = lm[0].y - 0.021;
  EXPECT_EQ(r.actions.hand_flipped(lm), Flip::kUp);
  lm[4].y = lm[0].y - 0.019;
  EXPECT_FALSE(r.actions.hand_flipped(lm));
  lm[4].y = lm[0].y + 0.049;
  EXPECT_FALSE(r.actions.hand_flipped(lm));
  lm[4].y = lm[0].y + 0.051;
  EXPECT_EQ(r.actions.hand_flipped(lm), Flip::kDown);

  EXPECT_NEAR(r.actions.swipe_distance_needed(at(0.5)), 0.15, 1e-12);
  HandSpec small;
  small.size = 0.1;
  EXPECT_NEAR(r.actions.swipe_distance_needed(hand(small)), 0.1, 1e-12);
  Rig v(swipe_mode("slides", "vertical"));
  small.size = 0.0;
  EXPECT_NEAR(v.actions.swipe_distance_needed(hand(small)), 0.055, 1e-12);
}

TEST(SwipeTuning, TargetAndSensitivity) {
  const struct {
    const char* target;
    int level;
    double spans;
    double travel;
    double delay;
  } cases[] = {{"slides", 1, 1.2675, 0.169, 1.69},    {"slides", 3, 0.75, 0.1, 1.0},
               {"slides", 5, 0.4438, 0.0592, 0.5917}, {"reels", 1, 0.9295, 0.1268, 1.2675},
               {"reels", 3, 0.55, 0.075, 0.75},       {"reels", 5, 0.3254, 0.0444, 0.4438}};
  for (const auto& c : cases) {
    Rig r(swipe_mode(c.target, "horizontal", c.level));
    EXPECT_NEAR(r.actions.tuning.swipe.spans, c.spans, 1e-4) << c.target << c.level;
    EXPECT_NEAR(r.actions.tuning.swipe.travel, c.travel, 1e-4) << c.target << c.level;
    EXPECT_NEAR(r.actions.tuning.swipe.delay, c.delay, 1e-4) << c.target << c.level;
  }
}

TEST(SwipeTuning, ReportsAndFallsBackToDefaults) {
  testing::RecordingSink sink;
  testing::ScriptedPlatform platform(sink);
  testing::FakeClock clock;
  testing::RecordingLog log;
  GestureActions a(swipe_mode("videos", "diagonal"), {sink, platform, clock, log});
  EXPECT_EQ(a.tuning.swipe.target, SwipeTarget::kSlides);
  EXPECT_EQ(a.tuning.swipe.axis, Axis::kHorizontal);
  EXPECT_EQ(
      log.written(),
      Events{"Swipe target: Slides axis=Sideways (0.75 hand widths, floor 0.100, cooldown 1.00s)"});
  GestureActions b(swipe_mode("reels", "vertical"), {sink, platform, clock, log});
  EXPECT_EQ(log.written().back(),
            "Swipe target: Reels & Shorts axis=Up & down (0.55 hand widths, floor 0.075, cooldown "
            "0.75s)");
}

// ---- firing ----

TEST(FireSwipe, ShowsInTheRailAndClearsAfterThreeSeconds) {
  Rig r(swipe_mode("reels"));
  r.actions.fire_swipe(SwipeDirection::kNext, SwipeDisplay::kRail);
  EXPECT_EQ(r.sink.events, Events{"press down"});
  EXPECT_EQ(r.rail.slots["swipe"], "👇");
  EXPECT_EQ(r.log.written(), Events{"Swipe next -> 'down' (Reels & Shorts)"});
  r.clock.advance(2.9);
  r.rail.pump();
  EXPECT_EQ(r.rail.slots["swipe"], "👇");
  r.clock.advance(0.1);
  r.rail.pump();
  EXPECT_EQ(r.rail.slots["swipe"], "");
}

TEST(FireSwipe, AnEarlierTimerNeverWipesALaterSwipe) {
  Rig r(swipe_mode());
  r.actions.fire_swipe(SwipeDirection::kNext, SwipeDisplay::kRail);
  r.clock.advance(1.0);
  r.rail.pump();
  r.actions.fire_swipe(SwipeDirection::kPrev, SwipeDisplay::kRail);
  r.clock.advance(2.0);  // the first swipe's timer is due
  r.rail.pump();
  EXPECT_EQ(r.rail.slots["swipe"], "👈");
  r.clock.advance(1.0);
  r.rail.pump();
  EXPECT_EQ(r.rail.slots["swipe"], "");
  EXPECT_EQ(r.rail.pending(), 0U);
}

TEST(FireSwipe, TheTimerAlsoClearsAStatusWrittenMeanwhile) {
  Rig r(swipe_mode());
  r.actions.fire_swipe(SwipeDirection::kNext, SwipeDisplay::kRail);
  r.actions.set_status_emoji(std::string("⏳"));
  r.clock.advance(3.0);
  r.rail.pump();
  EXPECT_EQ(r.rail.slots["swipe"], "");
  EXPECT_EQ(r.actions.status_emoji(), std::optional<std::string>("⏳"));
}

TEST(FireSwipe, OverlayRouteAndUnknownTarget) {
  Rig r(swipe_mode());
  std::vector<std::pair<std::string, int>> shown;
  r.actions.set_swipe_overlay([&](const std::string& e, int ms) { shown.emplace_back(e, ms); });
  r.actions.tuning.swipe.target = from_word_or("podcasts", kDefaultTarget);
  r.actions.fire_swipe(SwipeDirection::kPrev);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, int>>{{"👈", 2000}}));
  EXPECT_TRUE(r.rail.writes.empty());
  EXPECT_EQ(r.sink.events, Events{"press left"});
  EXPECT_EQ(r.log.written(), Events{"Swipe prev -> 'left' (Slides)"});
}

TEST(FireSwipe, AFailedPressLeavesTheEmojiAndReachesTheCaller) {
  Rig r(swipe_mode());
  r.sink.fail["press"] = -1;
  EXPECT_THROW(r.actions.fire_swipe(SwipeDirection::kNext, SwipeDisplay::kRail), InputError);
  EXPECT_EQ(r.rail.slots["swipe"], "👉");
  EXPECT_EQ(r.rail.pending(), 1U);
  EXPECT_TRUE(r.log.lines.empty());
}

TEST(FireSwipe, FailedPressInTheRecogniserSkipsItsBookkeeping) {
  SwipeRig r;
  r.sink.fail["press"] = -1;
  r.frame(at(0.8));
  r.frame(at(0.7));
  EXPECT_THROW(r.frame(at(0.6)), InputError);
  EXPECT_TRUE(r.actions.swipe.armed);
  EXPECT_EQ(r.actions.swipe.last_time, 0.0);
}

TEST(FireSwipe, TimersOutliveTheActionsSafely) {
  testing::FakeClock clock;
  testing::FakeRail rail(clock);
  {
    Rig r(swipe_mode());
    r.actions.set_rail(&rail);
    r.actions.fire_swipe(SwipeDirection::kNext, SwipeDisplay::kRail);
  }
  clock.advance(3.0);
  rail.pump();
  EXPECT_EQ(rail.slots["swipe"], "👉");
}

// ---- palm-and-back detector ----

// Wrist at x, thumb tip placed against the index tip to give the side.
HandLandmarks side_hand(double wx, const std::string& side, double size = 0.2,
                        bool thumb_up = true) {
  HandLandmarks lm{};
  for (auto& p : lm) p = {wx, 0.5, 0.0};
  lm[0] = {wx, 0.8, 0.0};
  lm[12] = {wx, 0.8 - size, 0.0};
  lm[8] = {wx, 0.6, 0.0};
  const double dx = side.find("palm") == 0 ? -0.05 : 0.05;
  const double dy = side.back() == '1' ? -0.05 : 0.05;
  lm[4] = {wx + dx, 0.6 + dy, 0.0};
  if (!thumb_up) lm[4].y = 0.9;  // below the wrist
  return lm;
}

struct PalmBackRig : Rig {
  PalmBackRig() : Rig(swipe_mode()) {
    actions.set_swipe_overlay([this](const std::string& e, int) { overlay.push_back(e); });
    clock.t = 100.0;
  }
  void call(const HandLandmarks& lm) {
    clock.advance(kFrame);
    actions.enhanced_swipe_detection(&lm, clock.t);
  }
  Events overlay;
};

TEST(PalmBackSwipe, FirstCallOnlyRemembers) {
  PalmBackRig r;
  r.call(side_hand(0.5, "palm1"));
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_EQ(r.actions.swipe.prev_x, 0.5);
  EXPECT_EQ(r.actions.swipe.prev_side, HandSide::kPalm1);
}

TEST(PalmBackSwipe, ForwardTurnWithAJumpLeftFiresNext) {
  PalmBackRig r;
  r.call(side_hand(0.5, "palm1"));
  r.call(side_hand(0.469, "back1"));
  EXPECT_EQ(r.sink.events, Events{"press right"});
  EXPECT_EQ(r.overlay, Events{"👉"});
  EXPECT_TRUE(r.log.has("Forward swipe detected! (delta: -0.031, threshold: -0.030)"));
  EXPECT_TRUE(r.actions.swipe.during_swipe);
  EXPECT_EQ(r.actions.swipe.protection_frames, r.actions.tuning.swipe.protection_duration);
  EXPECT_EQ(r.actions.swipe.prev_side, HandSide::kBack1);

  PalmBackRig short_jump;
  short_jump.call(side_hand(0.5, "palm1"));
  short_jump.call(side_hand(0.471, "back1"));
  EXPECT_TRUE(short_jump.sink.events.empty());
}

TEST(PalmBackSwipe, BackwardTurnFiresPrevAndAltPathChecksTheThumb) {
  PalmBackRig r;
  r.call(side_hand(0.4, "back2"));
  r.call(side_hand(0.45, "palm2"));
  EXPECT_EQ(r.sink.events, Events{"press left"});

  PalmBackRig alt;
  alt.call(side_hand(0.5, "palm2"));
  alt.call(side_hand(0.45, "back2", 0.2, /*thumb_up=*/false));
  EXPECT_TRUE(alt.sink.events.empty());
  EXPECT_TRUE(alt.log.has("Ignored alt forward swipe (hand is reversed/backward posture)"));
  EXPECT_EQ(alt.actions.swipe.prev_side, HandSide::kBack2);
}

TEST(PalmBackSwipe, ThresholdsScaleWithHandSizeAndCooldownIsStrict) {
  const struct {
    double size;
    const char* line;
  } cases[] = {{0.2, "Hand size: 0.200, Forward threshold: 0.030, Backward threshold: 0.045"},
               {0.05, "Hand size: 0.050, Forward threshold: 0.060, Backward threshold: 0.090"},
               {1.0, "Hand size: 1.000, Forward threshold: 0.010, Backward threshold: 0.010"}};
  for (const auto& c : cases) {
    PalmBackRig r;
    r.call(side_hand(0.5, "palm1", c.size));
    EXPECT_TRUE(r.log.has(c.line)) << c.size;
  }
  PalmBackRig r;
  r.actions.swipe.last_time = r.clock.t + kFrame * 2 - r.actions.tuning.swipe.delay;
  r.call(side_hand(0.5, "palm1"));
  r.call(side_hand(0.4, "back1"));  // now - last_swipe_time == swipe_delay: blocked
  EXPECT_TRUE(r.sink.events.empty());
  EXPECT_EQ(r.actions.swipe.prev_x, 0.4);
}

// ---- swipe pose check ----

TEST(SwipePose, FromFlags) {
  const HandLandmarks lm = at(0.5);
  const struct {
    FingerFlags f;
    bool ok;
  } cases[] = {{{0, 1, 0, 0, 0}, false}, {{1, 1, 0, 0, 0}, true},  {{0, 1, 1, 1, 1}, true},
               {{1, 1, 1, 0, 0}, false}, {{0, 0, 0, 0, 0}, false}, {{1, 1, 1, 1, 1}, true}};
  for (const auto& c : cases) EXPECT_EQ(GestureActions::is_valid_swipe_gesture(&lm, &c.f), c.ok);
  EXPECT_FALSE(GestureActions::is_valid_swipe_gesture(nullptr, &cases[1].f));
}

TEST(SwipePose, FromPoints) {
  // Tips above their joints for the extended fingers; thumb out to the right.
  const auto pose = [](int thumb, int index, int middle, int ring, int pinky) {
    HandLandmarks lm{};
    for (auto& p : lm) p = {0.5, 0.5, 0.0};
    lm[3] = {0.5, 0.5, 0.0};
    lm[4] = {thumb ? 0.6 : 0.4, 0.5, 0.0};
    const int flags[] = {index, middle, ring, pinky};
    for (int i = 0; i < 4; ++i) {
      lm[6 + 4 * i] = {0.5, 0.5, 0.0};
      lm[8 + 4 * i] = {0.5, flags[i] ? 0.4 : 0.6, 0.0};
    }
    return lm;
  };
  const auto ok = [](const HandLandmarks& lm) {
    return GestureActions::is_valid_swipe_gesture(&lm, nullptr);
  };
  EXPECT_TRUE(ok(pose(0, 1, 0, 0, 0)));
  EXPECT_TRUE(ok(pose(0, 1, 1, 0, 0)));
  EXPECT_FALSE(ok(pose(0, 1, 1, 1, 0)));
  EXPECT_TRUE(ok(pose(1, 1, 1, 1, 1)));
  EXPECT_FALSE(ok(pose(1, 0, 1, 0, 0)));
}

}  // namespace
}  // namespace gestrix
