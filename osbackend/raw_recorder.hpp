// Records the key and button events that reach the X server, as XInput2 raw
// events on the root window: no focus, window or window manager needed, and
// every event arrives once, in order. Tests compare the exact sequence.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "osbackend/x11_connection.hpp"

namespace osbackend {

struct RawEvent {
  enum class Kind { kKeyDown, kKeyUp, kButtonDown, kButtonUp };
  Kind kind = Kind::kKeyDown;
  // Keycode for keys, button number for buttons.
  int detail = 0;
  // Keysym name of the key's first level ("Control_L", "equal"); empty for
  // buttons.
  std::string keysym;
  // When the event was read, seconds on the steady clock.
  double arrived = 0.0;

  // "key_down Control_L", "key_up equal", "button_down 4", "button_up 4".
  std::string line() const;
};

// Owns its own connection. Not thread-safe: one thread drives it.
class RawEventRecorder {
 public:
  // display_name empty: $DISPLAY. Throws DisplayUnavailable, or X11Error when
  // the server lacks XInput 2.
  explicit RawEventRecorder(const std::string& display_name = {});
  ~RawEventRecorder();
  RawEventRecorder(const RawEventRecorder&) = delete;
  RawEventRecorder& operator=(const RawEventRecorder&) = delete;

  // Starts listening and forgets what was recorded before. Events that the
  // server handles after start() returns are recorded.
  void start();
  // Collects every event the server handled before this call, stops
  // listening and returns the recording.
  std::vector<RawEvent> stop();
  // Collects every event the server handled before this call and returns
  // the recording so far (it is kept).
  const std::vector<RawEvent>& sync();
  // Waits until the recording holds at least `count` events or `timeout_s`
  // has passed; true when the count was reached. For events posted by other
  // processes, whose completion a test cannot see.
  bool wait_for(std::size_t count, double timeout_s);
  // Collects the events that have already arrived, without a round trip.
  const std::vector<RawEvent>& collect() {
    drain();
    return events_;
  }
  // Forgets the recording; listening goes on.
  void clear() { events_.clear(); }
  const std::vector<RawEvent>& events() const { return events_; }
  // The connection's file descriptor, readable when events are waiting.
  int fd() const;

 private:
  void select(bool on);
  void drain();

  std::unique_ptr<XDisplay> display_;
  int xi_opcode_ = 0;
  bool listening_ = false;
  std::vector<RawEvent> events_;
};

// The lines of a recording, one per event.
std::vector<std::string> event_lines(const std::vector<RawEvent>& events);

}  // namespace osbackend
