// The engine's ports: the only ways the core reaches time, the log and the
// outside world. Production adapters sit in the folders that own the world
// (osbackend/, handtrack/, engine/python/); tests use recording fakes.
#pragma once

#include <cstdarg>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"

namespace gestrix {

// Wall-clock seconds (the time of day, not a monotonic clock): every duration
// and hold in the engine is a difference of two readings.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
};

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// printf-style text (g++ 12 has no std::format).
[[gnu::format(printf, 1, 0)]] std::string vformat(const char* fmt, va_list args);

// The engine's one log. Production writes through Python's root logger so a
// host's handlers apply.
class Log {
 public:
  virtual ~Log() = default;
  virtual void write(LogLevel level, const std::string& message) = 0;
  // Whether a line of this level would be written now. Debug lines, which
  // the frame loop has many of, are built only when it says yes; it is asked
  // as each line falls due, so a host that changes its level gets its lines
  // from the next one on.
  virtual bool enabled(LogLevel) { return true; }

  // Debug lines: the text is built (copied, formatted) only while debug
  // lines are on.
  void debug(std::string_view m) {
    if (enabled(LogLevel::kDebug)) write(LogLevel::kDebug, std::string(m));
  }
  [[gnu::format(printf, 2, 3)]] void debugf(const char* fmt, ...);
  void info(const std::string& m) { write(LogLevel::kInfo, m); }
  void warning(const std::string& m) { write(LogLevel::kWarning, m); }
  void error(const std::string& m) { write(LogLevel::kError, m); }
};

// A synthetic event that could not be posted (no display, unknown key name,
// the server refused it). Its text is what the engine logs.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Synthetic keys and the plain wheel: what the engine sends through its key
// library. Every call either posts its events or throws InputError.
// Key names: "left", "right", "up", "down", "=", "-" and the zoom modifier.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void press(std::string_view key) = 0;
  virtual void chord(std::string_view modifier, std::string_view key) = 0;
  virtual void key_down(std::string_view key) = 0;
  virtual void key_up(std::string_view key) = 0;
  // Vertical wheel notches: positive scrolls up, negative down.
  virtual void wheel(int clicks) = 0;
};

// The answer of the platform layer's scroll call: posted (True), refused
// (False) or no scroll service at all (None).
enum class ScrollResult { kPosted, kRefused, kUnavailable };

// What a scroll's notches count. The engine scrolls by lines, one wheel
// notch each; kUnsupported is a unit a host named that the platform has no
// way to post, and it is refused.
enum class ScrollUnit { kLine, kUnsupported };

// The platform layer: frontmost application, zoom modifier, scroll notches,
// left-button state.
class Platform {
 public:
  virtual ~Platform() = default;
  // Identifier of the frontmost application, or nothing when none answers.
  virtual std::optional<std::string> frontmost_app_id() = 0;
  // Name of the key held for zoom-by-scroll ("ctrl" on X11).
  virtual std::string zoom_modifier() = 0;
  // Posts |v_ticks| vertical and |h_ticks| horizontal notches. With
  // modifier_down the zoom modifier is already held by the caller; the
  // platform never presses or releases it itself.
  virtual ScrollResult emit_scroll(int v_ticks, int h_ticks, ScrollUnit unit, bool modifier_down,
                                   int hscroll_sign) = 0;
  // The global left mouse button, or nothing when it cannot be read.
  virtual std::optional<bool> mouse_left_pressed() = 0;
};

// The side rail as the engine's logic sees it: two emoji slots, the armed
// colour, one-shot timers that fire only while the rail's
// events are pumped, and the stop button. Toolkit errors that the engine
// ignores are swallowed inside the adapter.
class Rail {
 public:
  virtual ~Rail() = default;
  virtual void set_emoji(const std::string& emoji, RailSlot slot) = 0;
  // The gesture status in the swipe slot. A rail whose window is gone drops
  // it instead of failing: the status is only a hint.
  virtual void show_status(const std::string& emoji) { set_emoji(emoji, RailSlot::kSwipe); }
  virtual void set_active(bool active) = 0;
  virtual void after(int ms, std::function<void()> callback) = 0;
  // Polls the stop button once; true when a press on it was seen.
  virtual bool stop_pressed() = 0;
  virtual int screen_width() = 0;
  // Handles pending window events, clicks and due timers, then returns.
  virtual void pump() = 0;
  virtual void close() = 0;
};

}  // namespace gestrix
