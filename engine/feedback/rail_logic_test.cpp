#include "engine/feedback/rail_logic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace gestrix::feedback {
namespace {

TEST(RailGeometry, RightEdgeAndFlooredCentre) {
  struct Case {
    int w, h;
    const char* tk;
  };
  for (const Case& c : {Case{1440, 900, "44x216+1382+342"}, Case{1920, 1080, "44x216+1862+432"},
                        Case{1440, 901, "44x216+1382+342"}, Case{1280, 800, "44x216+1222+292"},
                        // A screen lower than the rail: Python's // floors, so -1.5 -> -2.
                        Case{640, 213, "44x216+582+-2"}}) {
    EXPECT_EQ(rail_geometry(c.w, c.h).to_tk(), c.tk) << c.w << "x" << c.h;
  }
}

TEST(OverlayGeometry, SwipeOverlayTruncatesTowardZero) {
  EXPECT_EQ(centred_truncated(1440, 900, 400, 100).to_tk(), "400x100+520+400");
  // int((399 - 400) / 2) is int(-0.5) = 0, not -1.
  EXPECT_EQ(centred_truncated(399, 99, 400, 100).to_tk(), "400x100+0+0");
  EXPECT_EQ(centred_truncated(397, 900, 400, 100).x, -1);
  EXPECT_EQ(centred_truncated(1441, 901, 300, 300).to_tk(), "300x300+570+300");
}

TEST(OverlayGeometry, PictureAndTextFloor) {
  EXPECT_EQ(centred_floored(1440, 900, 120, 120).to_tk(), "120x120+660+390");
  EXPECT_EQ(centred_floored(399, 99, 400, 100).to_tk(), "400x100+-1+-1");
  EXPECT_EQ(floor_div(-3, 2), -2);
  EXPECT_EQ(floor_div(3, 2), 1);
  EXPECT_EQ(floor_div(-4, 2), -2);
}

TEST(Slots, NamesAndRefusal) {
  EXPECT_EQ(parse_slot("hand"), RailSlot::kHand);
  EXPECT_EQ(parse_slot("swipe"), RailSlot::kSwipe);
  for (const char* bad : {"top", "", "Hand", "swipe "}) {
    try {
      parse_slot(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "position must be 'hand' or 'swipe'");
    }
  }
}

// Rail at (1222, 292) on a 1280-wide screen: button centre (1244, 474).
struct PollRig {
  StopPoll poll;
  std::optional<bool> button = true;
  RailReading reading{1244, 474, 1222, 292, 1280};
  bool refuse_read = false;
  int mouse_calls = 0;
  int read_calls = 0;
  double created = 100.0;

  bool run(double now, bool stop_requested = false, bool has_rail = true) {
    return poll.poll(
        stop_requested, has_rail, now, created,
        [&] {
          ++mouse_calls;
          return button;
        },
        [&]() -> std::optional<RailReading> {
          ++read_calls;
          if (refuse_read) return std::nullopt;
          return reading;
        });
  }
  void pointer(int dx, int dy) {
    reading.pointer_x = 1244 + dx;
    reading.pointer_y = 474 + dy;
  }
};

TEST(StopPoll, GracePeriodLooksAtNothing) {
  PollRig rig;
  EXPECT_FALSE(rig.run(102.999));
  EXPECT_EQ(rig.mouse_calls, 0);
  // Still held when the grace period ends: the first poll after it fires.
  EXPECT_TRUE(rig.run(103.0));
  EXPECT_FALSE(rig.poll.armed);
  EXPECT_FALSE(rig.poll.press_origin);
}

TEST(StopPoll, StopAlreadyRequestedOrNoRailReturnsFirst) {
  PollRig rig;
  EXPECT_FALSE(rig.run(200, /*stop_requested=*/true));
  EXPECT_FALSE(rig.run(200, false, /*has_rail=*/false));
  EXPECT_EQ(rig.mouse_calls, 0);
}

TEST(StopPoll, HitRadiusIsInclusive) {
  struct Case {
    int dx, dy;
    bool fires;
  };
  // 9^2 + 12^2 = 225 (on the edge); 15^2 + 1 = 226.
  for (const Case& c : {Case{0, 0, true}, Case{9, 12, true}, Case{-15, 0, true}, Case{15, 1, false},
                        Case{0, -16, false}}) {
    PollRig rig;
    rig.pointer(c.dx, c.dy);
    EXPECT_EQ(rig.run(200), c.fires) << c.dx << "," << c.dy;
  }
}

TEST(StopPoll, PressStartedElsewhereNeverFires) {
  PollRig rig;
  rig.pointer(20, 0);
  EXPECT_FALSE(rig.run(200));
  ASSERT_TRUE(rig.poll.press_origin);
  EXPECT_EQ(*rig.poll.press_origin, std::make_pair(1264, 474));
  rig.pointer(0, 0);  // dragged onto the disc
  EXPECT_FALSE(rig.run(200.1));
  EXPECT_TRUE(rig.poll.armed);
  rig.button = false;  // released: waiting again
  EXPECT_FALSE(rig.run(200.2));
  EXPECT_FALSE(rig.poll.press_origin);
  rig.button = true;  // the next press on the disc fires
  EXPECT_TRUE(rig.run(200.3));
}

TEST(StopPoll, FiresOncePerPress) {
  PollRig rig;
  EXPECT_TRUE(rig.run(200));
  EXPECT_FALSE(rig.run(200.1));
  EXPECT_FALSE(rig.run(200.2));
  EXPECT_EQ(rig.read_calls, 1);  // disarmed: geometry not even read
  rig.button = false;
  EXPECT_FALSE(rig.run(200.3));
  EXPECT_TRUE(rig.poll.armed);
}

TEST(StopPoll, UnknownButtonChangesNothing) {
  PollRig rig;
  rig.pointer(20, 0);
  rig.run(200);
  rig.button = std::nullopt;
  EXPECT_FALSE(rig.run(200.1));
  ASSERT_TRUE(rig.poll.press_origin);  // the origin recorded before stays
  EXPECT_EQ(rig.read_calls, 1);
}

TEST(StopPoll, LeftHalfAndToolkitRefusalDoNothing) {
  PollRig rig;
  rig.reading.rail_x = 639;  // screen 1280: middle is 640
  rig.reading.pointer_x = 639 + 22;
  EXPECT_FALSE(rig.run(200));
  EXPECT_FALSE(rig.poll.press_origin);
  rig.reading.rail_x = 640;
  EXPECT_TRUE(rig.run(200.1));

  PollRig refused;
  refused.refuse_read = true;
  EXPECT_FALSE(refused.run(200));
  EXPECT_TRUE(refused.poll.armed);
  EXPECT_FALSE(refused.poll.press_origin);
}

TEST(StopPoll, MouseErrorsPassThrough) {
  StopPoll poll;
  EXPECT_THROW(
      poll.poll(
          false, true, 10, 0, []() -> std::optional<bool> { throw std::runtime_error("x"); },
          [] { return std::optional<RailReading>{}; }),
      std::runtime_error);
}

TEST(Legacy, MirrorTable) {
  struct Case {
    bool active, deactivated, st3, st3_red;
    std::optional<bool> armed, red;
  };
  const Case cases[] = {
      {false, false, false, false, std::nullopt, std::nullopt},  // never activated
      {true, false, false, false, true, std::nullopt},
      {true, true, true, false, std::nullopt, std::nullopt},
      {false, true, true, false, false, true},  // deactivated
      {false, true, false, true, std::nullopt, std::nullopt},
      {true, true, false, true, true, false},  // armed again
  };
  for (const Case& c : cases) {
    const LegacyChanges ch = legacy_changes(c.active, c.deactivated, c.st3, c.st3_red);
    EXPECT_EQ(ch.armed, c.armed);
    EXPECT_EQ(ch.red, c.red);
  }
}

}  // namespace
}  // namespace gestrix::feedback
