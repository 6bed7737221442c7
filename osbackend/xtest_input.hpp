// The synthetic input sink on XTest: key presses, chords, held keys, wheel
// notches and mouse buttons, posted to the X server as if typed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>

#include "engine/core/ports.hpp"
#include "osbackend/x11_connection.hpp"

namespace osbackend {

// Mouse buttons as X numbers them.
inline constexpr int kButtonLeft = 1;
inline constexpr int kButtonMiddle = 2;
inline constexpr int kButtonRight = 3;
inline constexpr int kWheelUp = 4;
inline constexpr int kWheelDown = 5;
inline constexpr int kWheelLeft = 6;
inline constexpr int kWheelRight = 7;

// The most notches (or clicks) one call may post: an absurd count is refused
// with std::invalid_argument rather than flooding the server.
inline constexpr long long kMaxNotches = 100;
void check_notches(const char* what, long long count);

// Every call posts all its events and waits until the server has handled
// them, or throws InputError (X11Error, DisplayUnavailable, DisplayLost) with
// the reason. Key names are checked before anything is posted, so an unknown
// name never leaves a key held.
//
// The server keeps a key that an XTest client pressed down for as long as
// nobody lets it up, even after that client is gone: the sink remembers the
// keys and buttons it holds and lets them up when it is destroyed.
class XTestInputSink : public gestrix::InputSink {
 public:
  explicit XTestInputSink(std::shared_ptr<X11Connection> connection = default_connection());
  ~XTestInputSink() override;
  XTestInputSink(const XTestInputSink&) = delete;
  XTestInputSink& operator=(const XTestInputSink&) = delete;

  void press(std::string_view key) override;
  void chord(std::string_view modifier, std::string_view key) override;
  void key_down(std::string_view key) override;
  void key_up(std::string_view key) override;
  // Vertical notches: positive up (button 4), negative down (button 5).
  void wheel(int clicks) override;

  // Presses the keys in order and releases them in reverse order.
  void hotkey(std::span<const std::string_view> keys);
  // One press and release of `button` per notch.
  void click(int button, long long times = 1);
  void button_down(int button);
  void button_up(int button);
  // Lets up every key and button this sink holds down.
  void release_held();
  // release_held(), but gives up (false) rather than wait longer than
  // |patience| for the connection another thread is using.
  bool try_release_held(std::chrono::milliseconds patience);

 private:
  std::shared_ptr<X11Connection> connection_;
  std::mutex held_mutex_;
  std::set<unsigned> held_keys_;  // keycodes
  std::set<int> held_buttons_;
};

// Lets up what every live sink of this process holds, as far as the server
// still answers, without waiting long on a connection in use elsewhere:
// for the last moments of a process that is about to end.
void release_all_held_input() noexcept;

}  // namespace osbackend
