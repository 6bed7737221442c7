// The actions suite's helpers: hands in known poses, configurations of each
// mode, and a GestureActions wired to the shared fakes.
#pragma once

#include <string>
#include <utility>

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/types.hpp"
#include "engine/testing/fakes.hpp"

namespace gestrix::testing {

// A hand in a known pose: wrist at (0.5, 0.8), middle knuckle 0.2 above it
// (hand size 0.2), thumb tip above the wrist (upright).
inline HandLandmarks make_hand(double dx = 0.0, double dy = 0.0) {
  HandLandmarks lm{};
  for (auto& p : lm) p = {0.5, 0.6, 0.0};
  lm[0] = {0.5, 0.8, 0.0};
  lm[3] = {0.44, 0.62, 0.0};
  lm[4] = {0.40, 0.50, 0.0};
  lm[5] = {0.48, 0.62, 0.0};
  lm[6] = {0.48, 0.52, 0.0};
  lm[8] = {0.44, 0.47, 0.0};
  lm[9] = {0.5, 0.6, 0.0};
  lm[12] = {0.5, 0.4, 0.0};
  for (auto& p : lm) {
    p.x += dx;
    p.y += dy;
  }
  return lm;
}

// Sets the thumb-to-index distance so that pinch_ratio gives ratio.
inline HandLandmarks with_pinch(HandLandmarks lm, double ratio) {
  const double scale = GestureActions::hand_scale(lm);
  lm[8] = {lm[4].x + ratio * scale, lm[4].y, 0.0};
  return lm;
}

// Everything a GestureActions needs, wired to fakes.
struct Rig {
  explicit Rig(ActionsConfig config = {}, bool with_rail = true)
      : platform(sink), rail(clock), actions(config, {sink, platform, clock, log, nullptr}) {
    if (with_rail) actions.set_rail(&rail);
    log.clear();
  }
  RecordingSink sink;
  ScriptedPlatform platform;
  FakeClock clock;
  RecordingLog log;
  FakeRail rail;
  GestureActions actions;
};

inline ActionsConfig navigate(int zoom = 3, int drag = 3) {
  ActionsConfig c;
  c.zoom_enabled = true;
  c.pan_enabled = true;
  c.zoom_sensitivity = zoom;
  c.drag_sensitivity = drag;
  return c;
}

// Target and axis by their words; a word that is no key means the default.
inline ActionsConfig swipe_mode(std::string_view target = "slides",
                                std::string_view axis = "horizontal", int level = 3) {
  ActionsConfig c;
  c.swipe_enabled = true;
  c.swipe_target = from_word_or(target, kDefaultTarget);
  c.swipe_axis = from_word_or(axis, kDefaultAxis);
  c.swipe_sensitivity = level;
  return c;
}

inline ActionsConfig scroll_mode(int level = 3) {
  ActionsConfig c;
  c.scroll_enabled = true;
  c.scroll_sensitivity = level;
  return c;
}

}  // namespace gestrix::testing
