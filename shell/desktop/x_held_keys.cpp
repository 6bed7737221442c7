#include "shell/desktop/x_held_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <set>

namespace corvanti {

std::vector<std::string> XHeldKeys::release_held_modifiers() {
  std::vector<std::string> released;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return released;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor)) return released;

  char keys[32] = {};
  XQueryKeymap(x, keys);
  static constexpr KeySym kModifiers[] = {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R,
                                          XK_Alt_L,     XK_Alt_R,     XK_Super_L, XK_Super_R,
                                          XK_Meta_L,    XK_Meta_R};
  std::set<KeyCode> done;
  for (const KeySym symbol : kModifiers) {
    const KeyCode code = XKeysymToKeycode(x, symbol);
    if (code == 0 || !done.insert(code).second) continue;
    if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    released.emplace_back(XKeysymToString(symbol));
  }
  XFlush(x);
  return released;
}

}  // namespace corvanti
