#include "engine/tracking/settings.hpp"

#include <gtest/gtest.h>

#include "engine/testing/fakes.hpp"

namespace gestrix {
namespace {

TEST(NormaliseSettings, DefaultsGiveTheShippedLabelsAndFigures) {
  const ControllerSettings s = normalise_settings({});
  const ControlModeEntry& mode = entry_of(s.control_mode);
  EXPECT_EQ(mode.label, "Zoom & Drag");
  EXPECT_TRUE(mode.zoom && mode.pan);
  EXPECT_FALSE(mode.swipe || mode.scroll);
  EXPECT_EQ(s.swipe_target, SwipeTarget::kSlides);
  EXPECT_EQ(s.swipe_axis, Axis::kHorizontal);
  EXPECT_EQ(s.activation, ActivationGesture::kClassic);
  EXPECT_EQ(s.deactivation, DeactivationGesture::kThumbTuck);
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
  EXPECT_EQ(s.control_mode, ControlMode::kNavigate);
  EXPECT_EQ(s.swipe_target, SwipeTarget::kSlides);
  EXPECT_EQ(s.activation, ActivationGesture::kClassic);
  EXPECT_EQ(s.deactivation, DeactivationGesture::kThumbTuck);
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
  const ControlModeEntry& mode = entry_of(s.control_mode);
  EXPECT_TRUE(mode.scroll);
  EXPECT_FALSE(mode.zoom || mode.pan || mode.swipe);
  EXPECT_EQ(s.swipe_target, SwipeTarget::kReels);
  EXPECT_EQ(s.swipe_axis, Axis::kVertical);
  EXPECT_EQ(s.swipe_sensitivity, 5);
}

TEST(ConfiguredSequence, PalmHoldLogsItsHoldAndCompletion) {
  testing::FakeClock clock;
  testing::RecordingLog log;
  auto seq = make_configured_sequence(true, entry_of(ActivationGesture::kPalmHold), log);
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
