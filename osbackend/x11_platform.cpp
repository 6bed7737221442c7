#include "osbackend/x11_platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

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
// _NET_ACTIVE_WINDOW source indication of pagers and other tools acting for
// the user: window managers obey it whatever their focus-stealing rules.
constexpr long kSourcePager = 2;
// keep() looks for a window that is not there yet on each of its first
// calls, then on every tenth, and gives up after about ten seconds of
// frames: a toolkit drawing off screen never shows one, and each look costs
// round trips to the server.
constexpr int kFocusGuardEagerCalls = 10;
constexpr int kFocusGuardSearchSpacing = 10;
constexpr int kFocusGuardSearchCalls = 300;
// How long keep() waits, once it has found a window that was just mapped,
// for the window manager to focus it: the focus is then handed back before
// the engine's next keys rather than a frame later.
constexpr auto kFocusSettleTimeout = std::chrono::milliseconds(100);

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
  Atom wm_protocols, take_focus, user_time, user_time_window, pid, net_wm_name, client_list, active;

  explicit FocusAtoms(Display* dpy)
      : wm_protocols(XInternAtom(dpy, "WM_PROTOCOLS", False)),
        take_focus(XInternAtom(dpy, "WM_TAKE_FOCUS", False)),
        user_time(XInternAtom(dpy, "_NET_WM_USER_TIME", False)),
        user_time_window(XInternAtom(dpy, "_NET_WM_USER_TIME_WINDOW", False)),
        pid(XInternAtom(dpy, "_NET_WM_PID", False)),
        net_wm_name(XInternAtom(dpy, "_NET_WM_NAME", False)),
        client_list(XInternAtom(dpy, "_NET_CLIENT_LIST", False)),
        active(XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)) {}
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

// The title of `window`: _NET_WM_NAME (UTF-8), else WM_NAME.
std::optional<std::string> window_title(Display* dpy, Window window, const FocusAtoms& a) {
  Property name;
  if (read_property(dpy, window, a.net_wm_name, name) && name.format == 8 && name.data) {
    return std::string(reinterpret_cast<const char*>(name.data), name.count);
  }
  char* legacy = nullptr;
  if (XFetchName(dpy, window, &legacy) && legacy != nullptr) {
    std::string out = legacy;
    XFree(legacy);
    return out;
  }
  return std::nullopt;
}

// Whether `window` may be one of this process's: its _NET_WM_PID is ours, or
// it names no process.
bool maybe_own(Display* dpy, Window window, const FocusAtoms& a) {
  Property pid;
  if (!read_property(dpy, window, a.pid, pid, 1) || pid.longs().empty()) return true;
  return pid.longs()[0] == static_cast<unsigned long>(getpid());
}

std::vector<Window> children_of(Display* dpy, Window window) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, window, &root, &parent, &children, &count) && children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

// Whether the keyboard focus is `window` or inside it.
bool focus_within(Display* dpy, Window window) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  for (Window current = focus; current != None && current != PointerRoot;) {
    if (current == window) return true;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (current == root) return false;
    current = parent;
  }
  return false;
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

      // No focus: the "no input" model of ICCCM (WM_TAKE_FOCUS stays as the
      // toolkit set it), and a zero user time, which EWMH window managers
      // read as "do not focus on map".
      set_no_input_hint(dpy, client);
      const unsigned long zero_time = 0;
      XChangeProperty(dpy, client, a.user_time, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&zero_time), 1);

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

FocusGuard::FocusGuard(std::string title, std::string display_name)
    : title_(std::move(title)), display_(XDisplay::open(display_name)) {
  Display* dpy = display_->get();
  // The active window changes as the user moves between applications.
  XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
  display_->begin_trap();
  note_active();
  display_->sync_error();
}

FocusGuard::~FocusGuard() = default;

bool FocusGuard::keep() {
  if (!display_ || !display_->alive()) return false;
  try {
    Display* dpy = display_->get();
    const FocusAtoms a(dpy);
    const Window root = DefaultRootWindow(dpy);
    display_->begin_trap();
    bool reapply = false, recheck = false, active_changed = false;
    // XPending reads what the server sent without a round trip.
    while (XPending(dpy) > 0) {
      XEvent event{};
      XNextEvent(dpy, &event);
      const bool ours = window_ && event.xany.window == *window_;
      switch (event.type) {
        case PropertyNotify:
          if (event.xproperty.window == root) {
            active_changed = active_changed || event.xproperty.atom == a.active;
          } else if (ours) {
            const Atom changed = event.xproperty.atom;
            reapply = reapply || changed == XA_WM_HINTS || changed == a.wm_protocols ||
                      changed == a.user_time || changed == a.user_time_window;
          }
          break;
        case MapNotify:
          // A toolkit showing the window again may have reset its hints.
          if (ours) reapply = recheck = true;
          break;
        case FocusIn:
          // NotifyPointer: the focus is the pointer root, not the window.
          if (ours && event.xfocus.detail != NotifyPointer) recheck = true;
          break;
        case DestroyNotify:
          if (ours && event.xdestroywindow.window == *window_) {
            window_.reset();
            calls_unfound_ = 0;
          }
          break;
        default:
          break;
      }
    }
    bool searched = false, found = false;
    if (!window_ && calls_unfound_ < kFocusGuardSearchCalls) {
      ++calls_unfound_;
      if (calls_unfound_ <= kFocusGuardEagerCalls ||
          calls_unfound_ % kFocusGuardSearchSpacing == 0) {
        searched = true;
        found = find();
      }
      if (found) reapply = recheck = true;
    }
    // After the search: the window manager may already name our window.
    if (active_changed) note_active();
    if (window_) {
      if (reapply) apply_no_focus(dpy, *window_, a);
      if (recheck && focus_inside()) {
        hand_back();
      } else if (found) {
        settle();
      }
    }
    // A window that vanished midway leaves protocol errors: nothing to do.
    // Nothing sent, nothing to wait for: the usual frame costs no round trip.
    if (searched || reapply || recheck || active_changed) display_->sync_error();
    return window_.has_value();
  } catch (const X11Error&) {
    return false;
  }
}

bool FocusGuard::find() {
  Display* dpy = display_->get();
  const FocusAtoms a(dpy);
  const Window root = DefaultRootWindow(dpy);
  // Managed windows are in the window manager's list; a window not yet
  // managed, or without a window manager, is a child of the root; one being
  // taken over sits in a frame before the list names it.
  std::vector<unsigned long> candidates;
  Property clients;
  if (read_property(dpy, root, a.client_list, clients)) candidates = clients.longs();
  const std::vector<Window> top = children_of(dpy, root);
  candidates.insert(candidates.end(), top.begin(), top.end());
  for (Window frame : top) {
    const std::vector<Window> inner = children_of(dpy, frame);
    candidates.insert(candidates.end(), inner.begin(), inner.end());
  }
  for (unsigned long candidate : candidates) {
    if (window_title(dpy, candidate, a) != title_ || !maybe_own(dpy, candidate, a)) continue;
    // Selected before the first look, so that no later change is missed.
    display_->begin_trap();
    XSelectInput(dpy, candidate, StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
    if (display_->sync_error()) continue;  // gone meanwhile
    window_ = candidate;
    return true;
  }
  return false;
}

void FocusGuard::note_active() {
  Display* dpy = display_->get();
  const FocusAtoms a(dpy);
  Property active;
  if (read_property(dpy, DefaultRootWindow(dpy), a.active, active, 1) && !active.longs().empty()) {
    const unsigned long id = active.longs()[0];
    if (window_ && id == *window_) return;
    if (id != None) active_before_ = id;
  }
  if (!window_ || !focus_inside()) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    focus_before_ = focus;
  }
}

void FocusGuard::settle() {
  Display* dpy = display_->get();
  const auto deadline = std::chrono::steady_clock::now() + kFocusSettleTimeout;
  for (;;) {
    XEvent event{};
    if (XCheckTypedWindowEvent(dpy, *window_, FocusIn, &event)) {
      if (event.xfocus.detail != NotifyPointer && focus_inside()) hand_back();
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || display_->lost()) return;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
  }
}

bool FocusGuard::focus_inside() const {
  return focus_within(display_->get(), *window_);
}

void FocusGuard::hand_back() {
  Display* dpy = display_->get();
  const PinAtoms pin_atoms(dpy);
  const FocusAtoms a(dpy);
  const auto supported = ewmh_supported(*display_, pin_atoms);
  const bool can_activate =
      supported && std::find(supported->begin(), supported->end(), a.active) != supported->end();
  if (can_activate && active_before_ != None) {
    XWindowAttributes attributes{};
    display_->begin_trap();
    const Status exists = XGetWindowAttributes(dpy, active_before_, &attributes);
    if (exists && !display_->sync_error()) {
      // No timestamp: one from an earlier event could be older than the
      // focus change being undone, and the server would ignore the request.
      send_root_message(dpy, active_before_, a.active, {kSourcePager, CurrentTime, 0, 0, 0});
      return;
    }
  }
  // The window it was on may be gone: the focus then follows the pointer.
  display_->begin_trap();
  XSetInputFocus(dpy, focus_before_ == None ? PointerRoot : focus_before_, RevertToPointerRoot,
                 CurrentTime);
  if (display_->sync_error()) XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
}

}  // namespace osbackend
