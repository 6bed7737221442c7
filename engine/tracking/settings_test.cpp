#include "engine/tracking/settings.hpp"

#include <gtest/gtest.h>

#include "engine/testing/fakes.hpp"

namespace gestrix {
namespace {

TEST(NormaliseSettings, DefaultsGiveTheShippedLabelsAndFigures) {
  const ControllerSettings s = normalise_settings({});
  EXPECT_EQ(s.control_mode_label, "Zoom & Drag");
  EXPECT_TRUE(s.zoom_enabled && s.pan_enabled);
  EXPECT_FALSE(s.swipe_enabled || s.scroll_enabled);
  EXPECT_EQ(s.swipe_target, "slides");
  EXPECT_EQ(s.swipe_axis, "horizontal");
  EXPECT_EQ(s.activation, "classic");
  EXPECT_EQ(s.deactivation, "thumb_tuck");
}

TEST(NormaliseSettings, UnknownWordsTakeTheDefaultsAndLevelsAreClamped) {
  RawSettings raw;
  raw.control_mode = "zoom";
  raw.swipe_target = "Reels";
  raw.activation = "thumb_tuck";
  raw.deactivation = "nope";
  raw.zoom_sensitivity = 3;
  raw.drag_sensitivity = 0;
  raw.scroll_sensitivity = 9;
  raw.swipe_sensitivity = 4;
  const ControllerSettings s = normalise_settings(raw);
  EXPECT_EQ(s.control_mode, "navigate");
  EXPECT_EQ(s.swipe_target, "slides");
  EXPECT_EQ(s.activation, "classic");
  EXPECT_EQ(s.deactivation, "thumb_tuck");
  EXPECT_EQ(s.drag_sensitivity, 1);
  EXPECT_EQ(s.scroll_sensitivity, 5);
  EXPECT_EQ(s.swipe_sensitivity, 4);
}

TEST(NormaliseSettings, ScrollModeAndKnownSwipeWords) {
  RawSettings raw;
  raw.control_mode = "scroll";
  raw.swipe_target = "reels";
  raw.swipe_axis = "vertical";
  raw.swipe_sensitivity = 5;
  const ControllerSettings s = normalise_settings(raw);
  EXPECT_TRUE(s.scroll_enabled);
  EXPECT_FALSE(s.zoom_enabled || s.pan_enabled || s.swipe_enabled);
  EXPECT_EQ(s.swipe_target, "reels");
  EXPECT_EQ(s.swipe_axis, "vertical");
  EXPECT_EQ(s.swipe_sensitivity, 5);
}

TEST(ConfiguredSequence, PalmHoldLogsItsHoldAndCompletion) {
  testing::FakeClock clock;
  testing::RecordingLog log;
  auto seq = make_configured_sequence(true, "palm_hold", log);
  EXPECT_EQ(seq->label(), "Hold an open palm");
  const FingerFlags palm{1, 1, 1, 1, 1};
  HandLandmarks lm{};
  EXPECT_FALSE(seq->update(&palm, &lm, clock.t));
  clock.t += 1.3;
  EXPECT_TRUE(seq->update(&palm, &lm, clock.t));
  const auto w = log.written();
  EXPECT_NE(std::find(w.begin(), w.end(), "activation: hold started"), w.end());
  EXPECT_EQ(w.back(), "activation: completed");
}

}  // namespace
}  // namespace gestrix
