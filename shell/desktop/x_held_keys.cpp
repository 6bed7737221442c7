#include "shell/desktop/x_held_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>

#include "shell/core/child_process.hpp"
#include "shell/core/log.hpp"

namespace corvanti {
namespace {

std::vector<std::string> release_on(Display* x) {
  std::vector<std::string> released;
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

}  // namespace

std::vector<std::string> XHeldKeys::release_held_modifiers() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  return release_on(gdk_x11_display_get_xdisplay(display));
}

XHeldKeys::XHeldKeys() : self_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {}

HeldKeys::ReleaseProgram XHeldKeys::release_program() const {
  if (!self_) return {};
  return {self_.get(), {std::string(kReleaseStepWord)}};
}

int run_release_step(const std::vector<std::string_view>& words) {
  if (words.size() == 2 && words[0] == kAfterKillFailedWord) {
    int status = 0;
    const std::string_view text = words[1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (error == std::errc() && end == text.data() + text.size() && status >= 1 && status <= 255) {
      // Through the log's own rules: the guard never opens the log itself.
      Log(Log::default_path())
          .log_error("Engine guard", "the release step failed (status " + std::to_string(status) +
                                         "); keys the engine held may stay down");
      return 0;
    }
  }
  if (!words.empty()) {
    NonBlockingWriter(STDERR_FILENO)
        .write_some(std::string(kReleaseStepWord) + " takes no more words, or " +
                    std::string(kAfterKillFailedWord) +
                    " and the failed step's exit status (1 to 255)\n");
    return 2;
  }
  const Log log(Log::default_path());
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) {
    log.log_error("Engine guard", "could not open the X display to let go of held keys");
    return 1;
  }
  const auto released = release_on(x);
  XSync(x, False);
  XCloseDisplay(x);
  log.info(release_report("Engine guard: the shell had ended and its engine had to be killed",
                          released));
  return 0;
}

}  // namespace corvanti
