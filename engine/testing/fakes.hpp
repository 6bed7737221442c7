// Recording and scripted stand-ins for the core ports (clock, log, input
// sink, platform, rail), shared by the engine's unit suites.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"

namespace gestrix::testing {

// Time that moves only when the test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1000.0) : t(start) {}
  double now() override { return t; }
  void advance(double seconds) { t += seconds; }
  double t;
};

struct LogLine {
  LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class RecordingLog : public Log {
 public:
  std::vector<LogLine> lines;
  void write(LogLevel level, const std::string& message) override {
    lines.push_back({level, message});
  }
  // The lines at INFO and above, as the engine's log would write them.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level != LogLevel::kDebug) out.push_back(l.text);
    return out;
  }
  // Every line's text, DEBUG included.
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.text == text; });
  }
  void clear() { lines.clear(); }
};

// Every synthetic event, in order, as one text per event: "press left",
// "chord ctrl+=", "down ctrl", "up ctrl", "wheel -2" (and, through
// ScriptedPlatform, "scroll v=1 h=0 mod=1").
class RecordingSink : public InputSink {
 public:
  std::vector<std::string> events;
  // Event kinds ("press", "chord", "down", "up", "wheel") that throw:
  // kind -> how many more calls fail (-1 always).
  std::map<std::string, int> fail;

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

// A platform whose answers the test scripts. Given a sink, posted scrolls
// are recorded into the sink's event list, so one list shows the order of
// keys and notches; without one they are only counted.
class ScriptedPlatform : public Platform {
 public:
  ScriptedPlatform() = default;
  explicit ScriptedPlatform(RecordingSink& sink) : sink_(&sink) {}
  std::optional<std::string> app;
  std::string modifier = "ctrl";
  ScrollResult answer = ScrollResult::kPosted;
  bool throw_on_scroll = false;
  int scroll_calls = 0;

  std::optional<std::string> frontmost_app_id() override { return app; }
  std::string zoom_modifier() override { return modifier; }
  ScrollResult emit_scroll(int v, int h, ScrollUnit unit, bool modifier_down,
                           int hscroll_sign) override {
    ++scroll_calls;
    if (throw_on_scroll) throw std::runtime_error("platform broke");
    if (answer == ScrollResult::kPosted && sink_ != nullptr) {
      sink_->events.push_back("scroll v=" + std::to_string(v) + " h=" + std::to_string(h) +
                              " mod=" + (modifier_down ? "1" : "0") +
                              (unit == ScrollUnit::kLine ? "" : " unit=unsupported") +
                              (hscroll_sign == 1 ? "" : " sign=" + std::to_string(hscroll_sign)));
    }
    return answer;
  }
  std::optional<bool> mouse_left_pressed() override { return std::nullopt; }

 private:
  RecordingSink* sink_ = nullptr;
};

// Ports that take everything and keep nothing, allocating nothing: for
// measuring frames (their time or their allocations) rather than checking
// what they sent. The log is at INFO, as the engine's default root logger:
// debug lines are off, and only counted should one be written all the same.
class SilentLog : public Log {
 public:
  bool enabled(LogLevel level) override { return level != LogLevel::kDebug; }
  void write(LogLevel level, const std::string&) override {
    if (level == LogLevel::kDebug) ++debug_lines;
  }
  int debug_lines = 0;
};

class SilentSink : public InputSink {
 public:
  void press(std::string_view) override {}
  void chord(std::string_view, std::string_view) override {}
  void key_down(std::string_view) override {}
  void key_up(std::string_view) override {}
  void wheel(int) override {}
};

class SilentPlatform : public Platform {
 public:
  std::optional<std::string> frontmost_app_id() override { return std::nullopt; }
  std::string zoom_modifier() override { return "ctrl"; }
  ScrollResult emit_scroll(int, int, ScrollUnit, bool, int) override {
    return ScrollResult::kPosted;
  }
  std::optional<bool> mouse_left_pressed() override { return std::nullopt; }
};

// A rail that keeps what it was shown. Given a clock, its timers fire in
// pump() once due on that clock; without one they are kept and never fire.
class FakeRail : public Rail {
 public:
  FakeRail() = default;
  explicit FakeRail(Clock& clock) : clock_(&clock) {}
  std::map<std::string, std::string> slots;                 // slot's word -> emoji
  std::vector<std::pair<std::string, std::string>> writes;  // (slot's word, emoji), in order
  bool active = false;
  bool stop = false;  // what stop_pressed() answers
  bool closed = false;

  void set_emoji(const std::string& emoji, RailSlot slot) override {
    const std::string position(to_word(slot));
    slots[position] = emoji;
    writes.emplace_back(position, emoji);
  }
  void set_active(bool a) override { active = a; }
  void after(int ms, std::function<void()> callback) override {
    const double at = clock_ != nullptr ? clock_->now() + ms / 1000.0 : 0.0;
    timers_.push_back({at, std::move(callback)});
  }
  bool stop_pressed() override { return stop; }
  int screen_width() override { return 1920; }
  void pump() override {
    if (clock_ == nullptr) return;
    std::vector<std::function<void()>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= clock_->now() + 1e-9) {
        due.push_back(std::move(it->fn));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& fn : due) fn();
  }
  void close() override { closed = true; }
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    double at;
    std::function<void()> fn;
  };
  Clock* clock_ = nullptr;
  std::vector<Timer> timers_;
};

}  // namespace gestrix::testing
