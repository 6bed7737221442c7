// Scroll-event sink, hand measures, status emoji and release of held input.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/actions/test_rig.hpp"
#include "engine/config/hand_rules.hpp"

namespace gestrix {
namespace {

using testing::make_hand;
using testing::RecordingLog;
using testing::Rig;
using Events = std::vector<std::string>;

struct SinkCase {
  const char* name;
  ScrollResult platform;
  int v;
  int h;
  bool wheel_fails;
  bool expected;
  Events events;
  const char* error;  // ERROR line, or nullptr
};

void PrintTo(const SinkCase& c, std::ostream* os) {
  *os << c.name;
}

class EmitScroll : public ::testing::TestWithParam<SinkCase> {};

TEST_P(EmitScroll, PostsThroughThePlatformOrTheWheel) {
  const SinkCase& c = GetParam();
  Rig rig;
  rig.platform.answer = c.platform;
  if (c.wheel_fails) rig.sink.fail["wheel"] = -1;
  EXPECT_EQ(rig.actions.emit_scroll(c.v, c.h), c.expected);
  EXPECT_EQ(rig.sink.events, c.events);
  if (c.error != nullptr) {
    EXPECT_EQ(rig.log.written(), Events{c.error});
  } else {
    EXPECT_TRUE(rig.log.lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmitScroll,
    ::testing::Values(
        SinkCase{"posted",
                 ScrollResult::kPosted,
                 2,
                 -1,
                 false,
                 true,
                 {"scroll v=2 h=-1 mod=0"},
                 nullptr},
        SinkCase{"refused_not_logged", ScrollResult::kRefused, 1, 0, false, false, {}, nullptr},
        SinkCase{"fallback_vertical",
                 ScrollResult::kUnavailable,
                 -2,
                 0,
                 false,
                 true,
                 {"wheel -2"},
                 nullptr},
        SinkCase{"fallback_drops_horizontal",
                 ScrollResult::kUnavailable,
                 1,
                 3,
                 false,
                 true,
                 {"wheel 1"},
                 nullptr},
        // Nothing can be posted: that is no success.
        SinkCase{"fallback_horizontal_only_fails",
                 ScrollResult::kUnavailable,
                 0,
                 3,
                 false,
                 false,
                 {},
                 nullptr},
        SinkCase{"fallback_empty_step", ScrollResult::kUnavailable, 0, 0, false, true, {}, nullptr},
        SinkCase{"fallback_raises",
                 ScrollResult::kUnavailable,
                 1,
                 0,
                 true,
                 false,
                 {},
                 "Scroll event failed: cannot send wheel 1"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EmitScrollSink, HandsTheHeldModifierToThePlatformWhoeverCalls) {
  Rig rig;
  rig.actions.zoom.modifier_down = true;
  EXPECT_TRUE(rig.actions.emit_scroll(0, 1));
  EXPECT_EQ(rig.sink.events, Events{"scroll v=0 h=1 mod=1"});
}

TEST(EmitScrollSink, PlatformErrorsReachTheCaller) {
  Rig rig;
  rig.platform.throw_on_scroll = true;
  EXPECT_THROW(rig.actions.emit_scroll(1), std::runtime_error);
}

TEST(HandMeasures, ScaleAndPinch) {
  HandLandmarks lm = make_hand();
  EXPECT_NEAR(GestureActions::hand_scale(lm), 0.2, 1e-12);
  EXPECT_NEAR(*GestureActions::pinch_ratio(lm), 0.25, 1e-12);
  lm[9] = lm[0];
  EXPECT_EQ(GestureActions::hand_scale(lm), 0.0);
  EXPECT_FALSE(GestureActions::pinch_ratio(lm));
  // A scale of exactly 0.0001 is still measured.
  lm[0] = {0.0, 0.0, 0.0};
  lm[9] = {0.0001, 0.0, 0.0};
  EXPECT_TRUE(GestureActions::pinch_ratio(lm));
}

TEST(HandMeasures, PalmOrBack) {
  HandLandmarks lm = make_hand();
  const auto side = [&](double tx, double ty) {
    lm[4] = {tx, ty, 0.0};
    lm[8] = {0.5, 0.5, 0.0};
    const auto found = detect_palm_or_back(lm);
    return found ? to_word(*found) : "none";
  };
  EXPECT_EQ(side(0.4, 0.4), "palm1");
  EXPECT_EQ(side(0.6, 0.4), "back1");
  EXPECT_EQ(side(0.4, 0.6), "palm2");
  EXPECT_EQ(side(0.6, 0.6), "back2");
  EXPECT_EQ(side(0.5, 0.6), "none");
  EXPECT_EQ(side(0.4, 0.5), "none");
}

TEST(StatusEmoji, WrittenOnlyOnChange) {
  Rig rig;
  auto& a = rig.actions;
  using W = std::vector<std::pair<std::string, std::string>>;
  a.set_status_emoji(std::string());  // absent before: written
  a.set_status_emoji(std::string());
  a.set_status_emoji(std::string("✊"));
  a.set_status_emoji(std::string("✊"));
  a.set_status_emoji(std::nullopt);  // written as empty, remembered as absent
  a.set_status_emoji(std::string());
  EXPECT_EQ(rig.rail.writes, (W{{"swipe", ""}, {"swipe", "✊"}, {"swipe", ""}, {"swipe", ""}}));
  EXPECT_EQ(a.status_emoji(), std::optional<std::string>(""));
}

TEST(StatusEmoji, NothingWithoutARail) {
  Rig rig({}, /*with_rail=*/false);
  rig.actions.set_status_emoji(std::string("🔍"));
  EXPECT_EQ(rig.actions.status_emoji(), std::nullopt);
  EXPECT_TRUE(rig.rail.writes.empty());
}

TEST(ReleaseSyntheticInput, IdleControllerStaysQuiet) {
  Rig rig(testing::navigate());
  rig.actions.zoom.pose_frames = 2;
  rig.actions.pan.pose_frames = 1;
  rig.actions.release_synthetic_input();
  EXPECT_TRUE(rig.log.lines.empty());
  EXPECT_TRUE(rig.sink.events.empty());
  EXPECT_EQ(rig.actions.zoom.pose_frames, 0);
  EXPECT_EQ(rig.actions.pan.pose_frames, 0);
  EXPECT_EQ(rig.actions.status_emoji(), std::optional<std::string>(""));
}

TEST(ReleaseSyntheticInput, ReleasesZoomKeyBeforePanAndScroll) {
  Rig rig(testing::navigate());
  auto& a = rig.actions;
  a.zoom.active = true;
  a.zoom.modifier_down = true;
  a.pan.active = true;
  a.scroll.on = true;
  a.set_status_emoji(std::string("🔍"));
  a.release_synthetic_input();
  EXPECT_EQ(rig.log.written(), (Events{"Zoom released", "Pan released", "Scroll switched off"}));
  EXPECT_EQ(rig.sink.events, Events{"up ctrl"});
  EXPECT_FALSE(a.zoom.modifier_down);
  EXPECT_EQ(rig.rail.slots["swipe"], "");
}

// ---- closed actions and bounded tick counts ----

using Call = std::function<void(GestureActions&)>;

struct ClosedCase {
  const char* name;
  Call call;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedActions : public ::testing::TestWithParam<ClosedCase> {};

// Once closed (the controller's run has returned), a member that would send
// input refuses, sends nothing and changes no gesture state.
TEST_P(ClosedActions, SendNothingAndSaySo) {
  Rig rig(testing::navigate());
  rig.actions.close();
  EXPECT_THROW(GetParam().call(rig.actions), ActionsClosed);
  EXPECT_TRUE(rig.sink.events.empty());
  EXPECT_FALSE(rig.actions.zoom.modifier_down);
  EXPECT_FALSE(rig.actions.zoom.active);
  EXPECT_EQ(rig.actions.zoom.pose_frames, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedActions,
    ::testing::Values(
        ClosedCase{"update_zoom",
                   [](GestureActions& a) {
                     const HandLandmarks h = make_hand();
                     a.update_zoom({1, 1, 0, 0, 0}, &h, 0.0);
                   }},
        ClosedCase{"update_pan",
                   [](GestureActions& a) {
                     const HandLandmarks h = make_hand();
                     a.update_pan({0, 0, 0, 0, 0}, &h);
                   }},
        ClosedCase{"update_scroll",
                   [](GestureActions& a) {
                     a.update_scroll({1, 0, 0, 0, 0}, nullptr, 0.0);
                   }},
        ClosedCase{"update_swipe", [](GestureActions& a) { a.update_swipe(make_hand(), 0.0); }},
        ClosedCase{"swipe_back_sideways",
                   [](GestureActions& a) {
                     const HandLandmarks h = make_hand();
                     a.swipe_back_sideways(&h, 0.0);
                   }},
        ClosedCase{"enhanced_swipe_detection",
                   [](GestureActions& a) {
                     const HandLandmarks h = make_hand();
                     a.enhanced_swipe_detection(&h, 0.0);
                   }},
        ClosedCase{"turbo_zoom", [](GestureActions& a) { a.turbo_zoom(0.5, 0.0); }},
        ClosedCase{"emit_zoom", [](GestureActions& a) { a.emit_zoom(1, 1); }},
        ClosedCase{"emit_scroll", [](GestureActions& a) { a.emit_scroll(1); }},
        ClosedCase{"press_zoom_modifier", [](GestureActions& a) { a.press_zoom_modifier(); }},
        ClosedCase{"fire_swipe", [](GestureActions& a) { a.fire_swipe(SwipeDirection::kNext); }}),
    [](const ::testing::TestParamInfo<ClosedCase>& param) {
      return std::string(param.param.name);
    });

TEST(ClosedActions, ClosingLetsGoOfWhatIsHeldAndTheWaysOutStayOpen) {
  Rig rig(testing::navigate());
  auto& a = rig.actions;
  a.zoom.active = true;
  a.zoom.modifier_down = true;
  a.close();
  EXPECT_TRUE(a.closed());
  EXPECT_EQ(rig.sink.events, Events{"up ctrl"});
  EXPECT_EQ(rig.log.written(), Events{"Zoom released"});
  // Letting go is always allowed, and has nothing left to do.
  a.release_synthetic_input();
  a.cancel_zoom();
  a.release_zoom_modifier();
  EXPECT_EQ(rig.sink.events, Events{"up ctrl"});
}

struct TicksCase {
  const char* name;
  Call call;
  // The refusal's text, or nullptr when the call posts.
  const char* refusal;
};

void PrintTo(const TicksCase& c, std::ostream* os) {
  *os << c.name;
}

class BoundedTicks : public ::testing::TestWithParam<TicksCase> {};

// Nothing is held beforehand, so a modifier pressed before the refusal shows.
TEST_P(BoundedTicks, AnAbsurdCountIsRefusedBeforeAnythingIsPosted) {
  const TicksCase& c = GetParam();
  Rig rig(testing::navigate());
  rig.platform.answer = ScrollResult::kUnavailable;  // the wheel posts each notch it is given
  if (c.refusal != nullptr) {
    try {
      c.call(rig.actions);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    EXPECT_TRUE(rig.sink.events.empty()) << ::testing::PrintToString(rig.sink.events);
    EXPECT_FALSE(rig.actions.zoom.modifier_down);
  } else {
    c.call(rig.actions);
    EXPECT_FALSE(rig.sink.events.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedTicks,
    ::testing::Values(
        TicksCase{"scroll_at_the_bound", [](GestureActions& a) { a.emit_scroll(kMaxTicksPerStep); },
                  nullptr},
        TicksCase{"scroll_up_beyond", [](GestureActions& a) { a.emit_scroll(1000000); },
                  "v_ticks 1000000 is out of range: at most 100 a step"},
        TicksCase{"scroll_down_beyond",
                  [](GestureActions& a) { a.emit_scroll(-kMaxTicksPerStep - 1); },
                  "v_ticks -101 is out of range: at most 100 a step"},
        TicksCase{"scroll_sideways_beyond", [](GestureActions& a) { a.emit_scroll(0, 5000); },
                  "h_ticks 5000 is out of range: at most 100 a step"},
        TicksCase{"zoom_scroll_beyond", [](GestureActions& a) { a.emit_zoom(1, 1000000); },
                  "ticks 1000000 is out of range: at most 100 a step"},
        TicksCase{"zoom_direction_beyond", [](GestureActions& a) { a.emit_zoom(1000000, 1); },
                  "ticks x direction 1000000 is out of range: at most 100 a step"},
        TicksCase{"zoom_both_beyond", [](GestureActions& a) { a.emit_zoom(2000000000, 100); },
                  "ticks x direction 200000000000 is out of range: at most 100 a step"},
        TicksCase{"zoom_scroll_at_the_bound",
                  [](GestureActions& a) { a.emit_zoom(-1, kMaxTicksPerStep); }, nullptr},
        TicksCase{"zoom_keys_beyond",
                  [](GestureActions& a) {
                    a.zoom.method = ZoomMethod::kKeys;
                    a.emit_zoom(-1, 1000000);
                  },
                  "ticks 1000000 is out of range: at most 100 a step"},
        TicksCase{"zoom_keys_at_the_bound",
                  [](GestureActions& a) {
                    a.zoom.method = ZoomMethod::kKeys;
                    a.emit_zoom(1, kMaxTicksPerStep);
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<TicksCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gestrix
