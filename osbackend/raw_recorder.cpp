#include "osbackend/raw_recorder.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "osbackend/x11_display.hpp"

namespace osbackend {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string RawEvent::line() const {
  switch (kind) {
    case Kind::kKeyDown:
      return "key_down " + keysym;
    case Kind::kKeyUp:
      return "key_up " + keysym;
    case Kind::kButtonDown:
      return "button_down " + std::to_string(detail);
    case Kind::kButtonUp:
      return "button_up " + std::to_string(detail);
  }
  return {};
}

std::vector<std::string> event_lines(const std::vector<RawEvent>& events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const RawEvent& e : events) lines.push_back(e.line());
  return lines;
}

RawEventRecorder::RawEventRecorder(const std::string& display_name)
    : display_(XDisplay::open(display_name)) {
  Display* dpy = display_->get();
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
    throw X11Error("X display '" + display_->name() + "' has no XInput extension");
  }
  // 2.1 or later delivers raw events even while another client holds a grab.
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    throw X11Error("X display '" + display_->name() + "' lacks XInput 2.1");
  }
}

RawEventRecorder::~RawEventRecorder() = default;

int RawEventRecorder::fd() const {
  return ConnectionNumber(display_->get());
}

void RawEventRecorder::select(bool on) {
  Display* dpy = display_->get();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  // Master devices only: each event once, whichever slave (XTest included)
  // produced it.
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  display_->begin_trap();
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  display_->check(on ? "select raw input events" : "deselect raw input events");
  listening_ = on;
}

void RawEventRecorder::start() {
  if (listening_) select(false);
  drain();
  events_.clear();
  // check() inside select() is a round trip: the selection is in force on
  // return.
  select(true);
}

void RawEventRecorder::drain() {
  if (!display_->alive()) display_->throw_if_lost();
  Display* dpy = display_->get();
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
    if (!XGetEventData(dpy, cookie)) continue;
    const double now = steady_seconds();
    if (listening_) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      RawEvent out;
      out.detail = raw->detail;
      out.arrived = now;
      bool wanted = true;
      switch (cookie->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
          out.kind =
              cookie->evtype == XI_RawKeyPress ? RawEvent::Kind::kKeyDown : RawEvent::Kind::kKeyUp;
          const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(raw->detail), 0, 0);
          const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
          out.keysym = name != nullptr ? name : "keycode_" + std::to_string(raw->detail);
          break;
        }
        case XI_RawButtonPress:
          out.kind = RawEvent::Kind::kButtonDown;
          break;
        case XI_RawButtonRelease:
          out.kind = RawEvent::Kind::kButtonUp;
          break;
        default:
          wanted = false;
      }
      if (wanted) events_.push_back(std::move(out));
    }
    XFreeEventData(dpy, cookie);
  }
  display_->throw_if_lost();
}

const std::vector<RawEvent>& RawEventRecorder::sync() {
  // The server answers the round trip only after it has written every event
  // it generated before, so what was posted and synced by the sender before
  // this call is read below. (XTest events are processed within their
  // request.)
  display_->begin_trap();
  display_->check("sync with the X server");
  drain();
  return events_;
}

std::vector<RawEvent> RawEventRecorder::stop() {
  sync();
  if (listening_) select(false);
  drain();
  std::vector<RawEvent> out;
  out.swap(events_);
  return out;
}

bool RawEventRecorder::wait_for(std::size_t count, double timeout_s) {
  const double deadline = steady_seconds() + timeout_s;
  for (;;) {
    drain();
    if (events_.size() >= count) return true;
    const double left = deadline - steady_seconds();
    if (left <= 0) return false;
    pollfd p{fd(), POLLIN, 0};
    const int ms = static_cast<int>(std::ceil(left * 1000.0));
    if (poll(&p, 1, ms) < 0 && errno != EINTR) return false;
  }
}

}  // namespace osbackend
