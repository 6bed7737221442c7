#include "osbackend/x11_platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "osbackend/x11_display.hpp"
#include "osbackend/xtest_input.hpp"

namespace osbackend {

namespace {

using gestrix::ScrollResult;

// How long pin_window waits for the window manager to show the new states.
constexpr auto kPinSettleTimeout = std::chrono::seconds(1);
constexpr auto kPinPollInterval = std::chrono::milliseconds(5);
// _NET_WM_DESKTOP value meaning every desktop.
constexpr unsigned long kAllDesktops = 0xFFFFFFFFUL;
// _NET_WM_STATE client message actions and source indication.
constexpr long kStateAdd = 1;
constexpr long kSourceApplication = 1;
// The window tree below a frame is shallow; this bounds the search for the
// client window inside one.
constexpr int kClientSearchDepth = 4;

// Owns what XGetWindowProperty returns.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;

  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data != nullptr) XFree(data);
  }

  // Format-32 items come back as longs whatever the platform's word size.
  std::vector<unsigned long> longs() const {
    std::vector<unsigned long> out;
    if (format != 32 || data == nullptr) return out;
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // Xlib sign-extends the 32-bit values into longs.
    for (unsigned long i = 0; i < count; ++i) out.push_back(items[i] & 0xFFFFFFFFUL);
    return out;
  }
};

// Reads up to `max_items` 32-bit items (or the whole of shorter formats).
bool read_property(Display* dpy, Window window, Atom property, Property& out,
                   long max_items = 1024) {
  unsigned long after = 0;
  const int status = XGetWindowProperty(dpy, window, property, 0, max_items, False, AnyPropertyType,
                                        &out.type, &out.format, &out.count, &after, &out.data);
  return status == Success && out.type != None;
}

bool has_property(Display* dpy, Window window, Atom property) {
  Property p;
  return read_property(dpy, window, property, p, 0);
}

// WM_CLASS strings are Latin-1; Python wants UTF-8.
std::string latin1_to_utf8(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string hex_id(unsigned long window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

// The "no input" hint of ICCCM on `client`, keeping the rest of its hints;
// written only when it differs.
void set_no_input_hint(Display* dpy, Window client) {
  XWMHints hints{};
  if (XWMHints* old = XGetWMHints(dpy, client)) {
    hints = *old;
    XFree(old);
  }
  if ((hints.flags & InputHint) && !hints.input) return;
  hints.flags |= InputHint;
  hints.input = False;
  XSetWMHints(dpy, client, &hints);
}

struct PinAtoms {
  Atom wm_state, wm_class, net_wm_state, above, sticky, skip_taskbar, skip_pager, desktop,
      user_time, supported, supporting_check;

  explicit PinAtoms(Display* dpy)
      : wm_state(XInternAtom(dpy, "WM_STATE", False)),
        wm_class(XA_WM_CLASS),
        net_wm_state(XInternAtom(dpy, "_NET_WM_STATE", False)),
        above(XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False)),
        sticky(XInternAtom(dpy, "_NET_WM_STATE_STICKY", False)),
        skip_taskbar(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False)),
        skip_pager(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)),
        desktop(XInternAtom(dpy, "_NET_WM_DESKTOP", False)),
        user_time(XInternAtom(dpy, "_NET_WM_USER_TIME", False)),
        supported(XInternAtom(dpy, "_NET_SUPPORTED", False)),
        supporting_check(XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False)) {}

  std::vector<Atom> states() const { return {above, sticky, skip_taskbar, skip_pager}; }
};

// The atoms of _NET_SUPPORTED when an EWMH window manager runs (its check
// window exists and names itself), else nothing.
std::optional<std::vector<unsigned long>> ewmh_supported(XDisplay& display, const PinAtoms& a) {
  Display* dpy = display.get();
  const Window root = DefaultRootWindow(dpy);
  Property check;
  if (!read_property(dpy, root, a.supporting_check, check, 1) || check.longs().empty()) {
    return std::nullopt;
  }
  const Window wm_window = check.longs()[0];
  Property self;
  const bool alive = read_property(dpy, wm_window, a.supporting_check, self, 1) &&
                     !self.longs().empty() && self.longs()[0] == wm_window;
  // A stale check window left by a window manager that died reads as none.
  if (display.sync_error() || !alive) return std::nullopt;
  Property supported;
  if (!read_property(dpy, root, a.supported, supported)) return std::vector<unsigned long>{};
  return supported.longs();
}

std::optional<Window> find_down(Display* dpy, Window window, Atom marker, int depth) {
  if (has_property(dpy, window, marker)) return window;
  if (depth == 0) return std::nullopt;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, window, &root, &parent, &children, &count)) return std::nullopt;
  std::vector<Window> kids(children, children + count);
  if (children != nullptr) XFree(children);
  for (Window child : kids) {
    if (auto found = find_down(dpy, child, marker, depth - 1)) return found;
  }
  return std::nullopt;
}

// The top-level client window that holds `window`: the window manager marks
// it with WM_STATE. Tk hands out an inner window (winfo_id) or the window
// manager's frame (wm frame), so look up first, then down.
Window client_window(Display* dpy, Window window, const PinAtoms& a) {
  std::optional<Window> first_with_class;
  for (Window current = window;;) {
    if (has_property(dpy, current, a.wm_state)) return current;
    if (!first_with_class && has_property(dpy, current, a.wm_class)) first_with_class = current;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    if (parent == None || parent == root) break;
    current = parent;
  }
  if (auto found = find_down(dpy, window, a.wm_state, kClientSearchDepth)) return *found;
  // Not managed (yet): the toolkit's top-level carries WM_CLASS.
  return first_with_class.value_or(window);
}

void send_root_message(Display* dpy, Window window, Atom type, std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  int i = 0;
  for (long value : data) event.xclient.data.l[i++] = value;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

// Whether the window shows every wanted state the window manager supports.
bool pin_states_shown(Display* dpy, Window client, const PinAtoms& a,
                      const std::vector<unsigned long>& supported) {
  auto supports = [&](Atom atom) {
    return std::find(supported.begin(), supported.end(), atom) != supported.end();
  };
  Property state;
  read_property(dpy, client, a.net_wm_state, state);
  const std::vector<unsigned long> shown = state.longs();
  for (Atom wanted : a.states()) {
    if (supports(wanted) && std::find(shown.begin(), shown.end(), wanted) == shown.end()) {
      return false;
    }
  }
  if (supports(a.desktop)) {
    Property desktop;
    read_property(dpy, client, a.desktop, desktop, 1);
    if (desktop.longs().empty() || (desktop.longs()[0] & 0xFFFFFFFFUL) != kAllDesktops) {
      return false;
    }
  }
  return true;
}

struct FocusAtoms {
  Atom take_focus, user_time, user_time_window;

  explicit FocusAtoms(Display* dpy)
      : take_focus(XInternAtom(dpy, "WM_TAKE_FOCUS", False)),
        user_time(XInternAtom(dpy, "_NET_WM_USER_TIME", False)),
        user_time_window(XInternAtom(dpy, "_NET_WM_USER_TIME_WINDOW", False)) {}
};

// The hints that keep window managers from focusing `client` (see
// X11Platform::never_focus); writes only what differs.
void apply_no_focus(Display* dpy, Window client, const FocusAtoms& a) {
  set_no_input_hint(dpy, client);

  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(dpy, client, &protocols, &count) && protocols != nullptr) {
    std::vector<Atom> kept;
    for (int i = 0; i < count; ++i) {
      if (protocols[i] != a.take_focus) kept.push_back(protocols[i]);
    }
    const bool had_take_focus = static_cast<int>(kept.size()) != count;
    XFree(protocols);
    if (had_take_focus) {
      XSetWMProtocols(dpy, client, kept.data(), static_cast<int>(kept.size()));
    }
  }

  // Toolkits may keep the user time on a window of its own (EWMH).
  std::vector<Window> holders{client};
  Property redirect;
  if (read_property(dpy, client, a.user_time_window, redirect, 1) && !redirect.longs().empty() &&
      redirect.longs()[0] != None) {
    holders.push_back(redirect.longs()[0]);
  }
  const unsigned long zero_time = 0;
  for (Window holder : holders) {
    Property time;
    if (read_property(dpy, holder, a.user_time, time, 1) && !time.longs().empty() &&
        time.longs()[0] == 0) {
      continue;
    }
    XChangeProperty(dpy, holder, a.user_time, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero_time), 1);
  }
}

}  // namespace

X11Platform::X11Platform(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

std::optional<std::string> X11Platform::frontmost_app_id() {
  try {
    return connection_->use([&](XDisplay& display) -> std::optional<std::string> {
      Display* dpy = display.get();
      // Without an EWMH window manager the atom may not even exist.
      const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
      if (active == None) return std::nullopt;
      display.begin_trap();
      Property property;
      // Tests and some tools store it as CARDINAL rather than WINDOW.
      if (!read_property(dpy, DefaultRootWindow(dpy), active, property, 1)) return std::nullopt;
      const std::vector<unsigned long> ids = property.longs();
      if (ids.empty() || ids[0] == None) return std::nullopt;
      XClassHint hint{};
      const Status ok = XGetClassHint(dpy, ids[0], &hint);
      std::optional<std::string> result;
      if (ok) {
        if (hint.res_class != nullptr && *hint.res_class != '\0') {
          result = latin1_to_utf8(hint.res_class);
        }
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
      // A window that vanished since the manager named it answers nothing.
      if (display.sync_error()) return std::nullopt;
      return result;
    });
  } catch (const X11Error&) {
    // No display, or the server went away: nothing answers.
    return std::nullopt;
  }
}

gestrix::ScrollResult X11Platform::emit_scroll(int v_ticks, int h_ticks, gestrix::ScrollUnit unit,
                                               bool /*modifier_down*/, int hscroll_sign) {
  // The modifier, when the caller holds it, is already down on this same
  // server, so the notches below arrive with it; nothing to do for it here.
  if (unit != gestrix::ScrollUnit::kLine) return ScrollResult::kRefused;
  const long long h = static_cast<long long>(h_ticks) * (hscroll_sign < 0 ? -1 : 1);
  const long long v = v_ticks;
  check_notches("v_ticks", v);
  check_notches("h_ticks", h);
  try {
    return connection_->use([&](XDisplay& display) {
      if (!display.has_xtest()) return ScrollResult::kUnavailable;
      Display* dpy = display.get();
      display.begin_trap();
      auto notches = [&](unsigned button, long long count) {
        for (long long i = 0; i < count; ++i) {
          XTestFakeButtonEvent(dpy, button, True, CurrentTime);
          XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
      };
      notches(v > 0 ? kWheelUp : kWheelDown, std::llabs(v));
      notches(h > 0 ? kWheelRight : kWheelLeft, std::llabs(h));
      return display.sync_error() ? ScrollResult::kRefused : ScrollResult::kPosted;
    });
  } catch (const DisplayUnavailable&) {
    return ScrollResult::kUnavailable;
  } catch (const X11Error&) {
    return ScrollResult::kRefused;
  }
}

std::optional<bool> X11Platform::mouse_left_pressed() {
  try {
    return connection_->use([&](XDisplay& display) -> std::optional<bool> {
      Display* dpy = display.get();
      Window root = None, child = None;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned int mask = 0;
      // The mask is valid even when the pointer is on another screen.
      XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &x, &y, &mask);
      if (display.lost()) return std::nullopt;
      return (mask & Button1Mask) != 0;
    });
  } catch (const X11Error&) {
    return std::nullopt;
  }
}

bool X11Platform::pin_window(unsigned long window) {
  try {
    return connection_->use([&](XDisplay& display) {
      Display* dpy = display.get();
      const PinAtoms a(dpy);
      const std::string what = "pin window " + hex_id(window);

      display.begin_trap();
      XWindowAttributes attributes{};
      const Status exists = XGetWindowAttributes(dpy, window, &attributes);
      display.check(what);
      if (!exists) throw X11Error(what + ": no such window");

      const Window client = client_window(dpy, window, a);

      // Never focused: not even a window manager's fallback may hand it the
      // keyboard.
      apply_no_focus(dpy, client, FocusAtoms(dpy));

      // An unmanaged window carries its wishes as properties, which the
      // window manager reads when it maps the window; a managed one asks
      // the window manager by message.
      bool managed = has_property(dpy, client, a.wm_state);
      if (!managed) {
        Property old_state;
        read_property(dpy, client, a.net_wm_state, old_state);
        std::vector<unsigned long> states = old_state.longs();
        for (Atom wanted : a.states()) {
          if (std::find(states.begin(), states.end(), wanted) == states.end()) {
            states.push_back(wanted);
          }
        }
        XChangeProperty(dpy, client, a.net_wm_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()),
                        static_cast<int>(states.size()));
        XChangeProperty(dpy, client, a.desktop, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&kAllDesktops), 1);
        display.check(what);
        // The window manager may have taken it over meanwhile.
        managed = has_property(dpy, client, a.wm_state);
      }
      if (managed) {
        send_root_message(dpy, client, a.net_wm_state,
                          {kStateAdd, static_cast<long>(a.above), static_cast<long>(a.sticky),
                           kSourceApplication, 0});
        send_root_message(dpy, client, a.net_wm_state,
                          {kStateAdd, static_cast<long>(a.skip_taskbar),
                           static_cast<long>(a.skip_pager), kSourceApplication, 0});
        send_root_message(dpy, client, a.desktop,
                          {static_cast<long>(kAllDesktops), kSourceApplication, 0, 0, 0});
      }
      display.check(what);

      const auto supported = ewmh_supported(display, a);
      if (!supported) return false;
      if (std::find(supported->begin(), supported->end(), a.above) == supported->end()) {
        return false;
      }
      if (!managed) return true;
      // Read the states back: true only once the window manager shows them.
      const auto deadline = std::chrono::steady_clock::now() + kPinSettleTimeout;
      for (;;) {
        const bool shown = pin_states_shown(dpy, client, a, *supported);
        if (display.sync_error()) return false;  // the window went away meanwhile
        if (shown) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPinPollInterval);
      }
    });
  } catch (const DisplayUnavailable&) {
    return false;
  }
}

bool X11Platform::never_focus(unsigned long window) {
  try {
    return connection_->use([&](XDisplay& display) {
      Display* dpy = display.get();
      const PinAtoms pin_atoms(dpy);
      const FocusAtoms a(dpy);
      const std::string what = "never focus window " + hex_id(window);
      display.begin_trap();
      XWindowAttributes attributes{};
      const Status exists = XGetWindowAttributes(dpy, window, &attributes);
      display.check(what);
      if (!exists) throw X11Error(what + ": no such window");
      apply_no_focus(dpy, client_window(dpy, window, pin_atoms), a);
      display.check(what);
      return true;
    });
  } catch (const DisplayUnavailable&) {
    return false;
  }
}

}  // namespace osbackend
