#include "osbackend/test_support.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "osbackend/x11_display.hpp"

namespace osbackend {

namespace {

std::optional<unsigned long> read_window(Display* dpy, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(dpy, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFUL;
    XFree(data);
  }
  return out;
}

// The nearest ancestor (or the window itself) the window manager manages.
std::optional<Window> managed_ancestor(Display* dpy, Window window) {
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  for (Window current = window;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, current, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data != nullptr) XFree(data);
    if (type != None) return current;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, current, &root, &parent, &children, &n)) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == None || parent == root) return std::nullopt;
    current = parent;
  }
}

}  // namespace

bool activate_window(unsigned long window, double timeout_s, const std::string& display_name) {
  auto display = XDisplay::open(display_name);
  Display* dpy = display->get();
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  auto wait = [&] {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
  // A window just mapped is managed a moment later.
  std::optional<Window> client;
  for (;;) {
    display->begin_trap();
    client = managed_ancestor(dpy, window);
    display->check("find the top-level of window");
    if (client) break;
    if (!wait()) return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *client;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: pager, which window managers obey
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  display->check("activate window");
  for (;;) {
    if (read_window(dpy, DefaultRootWindow(dpy), active) == *client) return true;
    if (!wait()) return false;
  }
}

std::vector<std::string> held_keys(const std::string& display_name) {
  const auto display = XDisplay::open(display_name);
  Display* dpy = display->get();
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  std::vector<std::string> names;
  for (int code = 8; code < 256; ++code) {
    if (!((keys[code / 8] >> (code % 8)) & 1)) continue;
    const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    names.push_back(name != nullptr ? name : "keycode " + std::to_string(code));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace osbackend
