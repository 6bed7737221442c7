// One open connection to an X server with error trapping (internal to
// osbackend: it brings in Xlib's headers).
//
// Xlib's default handlers end the process on a protocol error or when the
// server goes away. A platform layer must never do that to its host, so every
// connection opened here has its protocol errors recorded (and checked after a
// round trip) and a lost server turned into an exception on the next use.
// Another library's connection that is lost (Tk's) still ends the process,
// as Xlib would, but only after every sink of ours has let go of its keys,
// and with one line saying why.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "osbackend/x11_connection.hpp"

namespace osbackend {

// An open Display with error trapping. Not thread-safe by itself: callers
// serialise (X11Connection does).
class XDisplay {
 public:
  // name empty: $DISPLAY. Throws DisplayUnavailable.
  static std::unique_ptr<XDisplay> open(const std::string& name);

  // Only open() can make the key.
  class Key {
    friend class XDisplay;
    Key() = default;
  };
  XDisplay(Key, Display* display, std::string name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  // The name the server was reached under (":1").
  const std::string& name() const { return name_; }
  bool lost() const { return lost_.load(); }
  bool has_xtest() const { return has_xtest_; }

  // Forgets earlier protocol errors; pair with check().
  void begin_trap();
  // Waits for the server to handle every request sent so far, then throws
  // DisplayLost when the server went away, or X11Error naming `what` and the
  // first protocol error since begin_trap().
  void check(const std::string& what);
  // Like check(), but returns the error text instead of throwing for a
  // protocol error (the server's answer is a fact, not a failure, for some
  // queries). Still throws DisplayLost.
  std::optional<std::string> sync_error();
  // Throws DisplayLost when the server went away.
  void throw_if_lost() const;
  // Looks at the socket, without entering Xlib, for a server that has gone
  // away since the last call; marks the connection lost if so. Some Xlib
  // paths do not survive meeting a dead connection, so this runs before
  // every use.
  bool alive();

 private:
  friend int handle_protocol_error(Display*, XErrorEvent*);
  friend int handle_io_error(Display*);
  friend void handle_io_exit(Display*, void*);

  Display* display_;
  std::string name_;
  bool has_xtest_ = false;
  std::atomic<bool> lost_{false};
  // First protocol error since begin_trap(); written by the handler, which
  // runs inside Xlib on the thread that made the round trip.
  std::optional<XErrorEvent> error_;
};

}  // namespace osbackend
