// Recording and scripted stand-ins for the ports the gesture actions use.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"

namespace gestrix::testing {

class FakeClock : public Clock {
 public:
  double t = 1000.0;
  double now() override { return t; }
  void advance(double dt) { t += dt; }
};

struct LogLine {
  LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class CaptureLog : public Log {
 public:
  std::vector<LogLine> lines;
  void write(LogLevel level, const std::string& message) override {
    lines.push_back({level, message});
  }
  // Lines at INFO and above: what the engine's logger writes.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.level != LogLevel::kDebug) out.push_back(l.text);
    }
    return out;
  }
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.text == text; });
  }
  void clear() { lines.clear(); }
};

// Every synthetic event, in order, as one text per event: "press left",
// "chord ctrl+=", "down ctrl", "up ctrl", "wheel -2", "scroll v=1 h=0 mod=1".
class RecordingSink : public InputSink {
 public:
  std::vector<std::string> events;
  // Event kinds ("press", "chord", "down", "up", "wheel") that throw.
  std::map<std::string, int> fail;  // kind -> how many more calls fail (-1 always)

  void press(std::string_view key) override { record("press", "press " + std::string(key)); }
  void chord(std::string_view mod, std::string_view key) override {
    record("chord", "chord " + std::string(mod) + "+" + std::string(key));
  }
  void key_down(std::string_view key) override { record("down", "down " + std::string(key)); }
  void key_up(std::string_view key) override { record("up", "up " + std::string(key)); }
  void wheel(int clicks) override { record("wheel", "wheel " + std::to_string(clicks)); }

 private:
  void record(const std::string& kind, std::string event) {
    auto it = fail.find(kind);
    if (it != fail.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      throw InputError("cannot send " + event);
    }
    events.push_back(std::move(event));
  }
};

// Scroll calls are recorded into the same event list as the sink's, so one
// list shows the order of keys and notches.
class ScriptedPlatform : public Platform {
 public:
  explicit ScriptedPlatform(RecordingSink& sink) : sink_(sink) {}
  std::optional<std::string> app;
  std::string modifier = "ctrl";
  ScrollResult answer = ScrollResult::kPosted;
  bool throw_on_scroll = false;
  int scroll_calls = 0;

  std::optional<std::string> frontmost_app_id() override { return app; }
  std::string zoom_modifier() override { return modifier; }
  ScrollResult emit_scroll(int v, int h, std::string_view unit, bool modifier_down,
                           int hscroll_sign) override {
    ++scroll_calls;
    if (throw_on_scroll) throw std::runtime_error("platform broke");
    if (answer == ScrollResult::kPosted) {
      sink_.events.push_back("scroll v=" + std::to_string(v) + " h=" + std::to_string(h) +
                             " mod=" + (modifier_down ? "1" : "0") +
                             (unit == "line" ? "" : " unit=" + std::string(unit)) +
                             (hscroll_sign == 1 ? "" : " sign=" + std::to_string(hscroll_sign)));
    }
    return answer;
  }
  std::optional<bool> mouse_left_pressed() override { return std::nullopt; }

 private:
  RecordingSink& sink_;
};

// Slots, and timers that fire only in pump() once due on the fake clock.
class FakeRail : public Rail {
 public:
  explicit FakeRail(FakeClock& clock) : clock_(clock) {}
  std::map<std::string, std::string> slots;
  std::vector<std::pair<std::string, std::string>> writes;  // (position, emoji)

  void set_emoji(const std::string& emoji, RailSlot slot) override {
    const std::string position(to_word(slot));
    slots[position] = emoji;
    writes.emplace_back(position, emoji);
  }
  void set_active(bool) override {}
  void after(int ms, std::function<void()> callback) override {
    timers_.push_back({clock_.now() + ms / 1000.0, std::move(callback)});
  }
  bool stop_pressed() override { return false; }
  int screen_width() override { return 1440; }
  void pump() override {
    std::vector<std::function<void()>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= clock_.now() + 1e-9) {
        due.push_back(std::move(it->fn));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& fn : due) fn();
  }
  void close() override {}
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    double at;
    std::function<void()> fn;
  };
  FakeClock& clock_;
  std::vector<Timer> timers_;
};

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
  CaptureLog log;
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
