#include "shell/desktop/x_keyboard_return.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace corvanti {
namespace {

// A frame is a few windows deep; a client is never far inside it.
constexpr int kMostWindowsSearched = 256;

// Every request here may meet a window that has just gone: its errors are
// the answer "not there", never a reason to end the program.
class ErrorTrap {
 public:
  explicit ErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(display_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  GdkDisplay* display_;
};

// A 32-bit property's items (windows, atoms, cardinals); empty when it is
// missing or of another type.
std::vector<unsigned long> property_items(Display* display, Window window, Atom property, Atom type,
                                          long most) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      actual == type && format == 32 && data) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data) XFree(data);
  return items;
}

Window window_property(Display* display, Window window, Atom property) {
  const auto items = property_items(display, window, property, XA_WINDOW, 1);
  return items.empty() ? None : static_cast<Window>(items.front());
}

// The parent, or None when the window is gone.
Window parent_of(Display* display, Window window, std::vector<Window>* children = nullptr) {
  Window root = None;
  Window parent = None;
  Window* list = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &list, &count)) return None;
  if (children && list) children->assign(list, list + count);
  if (list) XFree(list);
  return parent;
}

}  // namespace

XKeyboardReturn::XKeyboardReturn(GdkDisplay* display)
    : gdk_display_(display),
      display_(gdk_x11_display_get_xdisplay(display)),
      root_(DefaultRootWindow(display_)),
      net_active_window_(gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW")),
      net_supported_(gdk_x11_get_xatom_by_name_for_display(display, "_NET_SUPPORTED")),
      net_supporting_wm_check_(
          gdk_x11_get_xatom_by_name_for_display(display, "_NET_SUPPORTING_WM_CHECK")),
      wm_state_(gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE")) {}

void XKeyboardReturn::remember(std::span<const Window> own) {
  const ErrorTrap trap(gdk_display_);
  const Window found = active_top_level();
  if (found == None || std::find(own.begin(), own.end(), found) != own.end()) return;
  remembered_ = found;
}

bool XKeyboardReturn::holds_focus(Window window) const {
  const ErrorTrap trap(gdk_display_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  for (Window at = focus; at != None && at != PointerRoot && at != root_;
       at = parent_of(display_, at)) {
    if (at == window) return true;
  }
  return false;
}

bool XKeyboardReturn::give_back(Time stamp) {
  const Window target = std::exchange(remembered_, None);
  if (target == None) return false;
  const ErrorTrap trap(gdk_display_);
  if (!viewable(target)) return false;
  if (manager_keeps_active_window()) {
    // As a pager asks (source 2): window managers honour it without
    // weighing it against the user's last input, as they would for an
    // application's own request.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = net_active_window_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = static_cast<long>(stamp);
    event.xclient.data.l[2] = None;
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XSetInputFocus(display_, target, RevertToParent, stamp);
  }
  XFlush(display_);
  return true;
}

Window XKeyboardReturn::active_top_level() const {
  if (manager_keeps_active_window()) {
    const Window active = window_property(display_, root_, net_active_window_);
    if (active != None) {
      if (const Window client = client_of(active); client != None) return client;
    }
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return client_of(focus);
}

// The top-level window a window belongs to: the client window (the one with
// WM_STATE) that holds it or that its frame holds; without a window manager,
// the child of the root that holds it.
Window XKeyboardReturn::client_of(Window window) const {
  if (window == None || window == PointerRoot || window == root_) return None;
  Window top = window;
  for (Window at = window;;) {
    if (has_wm_state(at)) return at;
    const Window parent = parent_of(display_, at);
    if (parent == None) return None;  // gone
    if (parent == root_) {
      top = at;
      break;
    }
    at = parent;
  }
  // A frame of the window manager: its client is inside.
  std::deque<Window> queue{top};
  for (int searched = 0; !queue.empty() && searched < kMostWindowsSearched; ++searched) {
    const Window at = queue.front();
    queue.pop_front();
    if (at != top && has_wm_state(at)) return at;
    std::vector<Window> children;
    parent_of(display_, at, &children);
    queue.insert(queue.end(), children.begin(), children.end());
  }
  // No window manager marks it: a top-level window of its own, unless it is
  // a popup (a menu, a tooltip) that never takes the keyboard for long.
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, top, &attributes) || attributes.override_redirect) {
    return None;
  }
  return top;
}

bool XKeyboardReturn::has_wm_state(Window window) const {
  return !property_items(display_, window, wm_state_, wm_state_, 2).empty();
}

bool XKeyboardReturn::viewable(Window window) const {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

bool XKeyboardReturn::manager_keeps_active_window() const {
  // A manager that has ended leaves its check window named on the root:
  // only a check window that names itself is alive.
  const Window check = window_property(display_, root_, net_supporting_wm_check_);
  if (check == None || window_property(display_, check, net_supporting_wm_check_) != check) {
    return false;
  }
  const auto supported = property_items(display_, root_, net_supported_, XA_ATOM, 4096);
  return std::find(supported.begin(), supported.end(), net_active_window_) != supported.end();
}

}  // namespace corvanti
