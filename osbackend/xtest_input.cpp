#include "osbackend/xtest_input.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "osbackend/key_names.hpp"
#include "osbackend/x11_display.hpp"

namespace osbackend {

namespace {

// One key as the server's keyboard map has it: the keycode, and whether the
// symbol sits on the shifted level ("+" on a US map).
struct MappedKey {
  KeyCode keycode = 0;
  bool shifted = false;
};

XDisplay& with_xtest(XDisplay& display) {
  if (!display.has_xtest()) {
    throw X11Error("X display '" + display.name() + "' has no XTest extension");
  }
  return display;
}

MappedKey map_key(XDisplay& display, std::string_view name) {
  const KeySym keysym = keysym_for_name(name);
  if (keysym == NoSymbol) throw X11Error("unknown key name " + quoted_key_name(name));
  Display* dpy = display.get();
  const KeyCode keycode = XKeysymToKeycode(dpy, keysym);
  if (keycode == 0) {
    throw X11Error("key " + quoted_key_name(name) + " is not on the keyboard map of X display '" +
                   display.name() + "'");
  }
  MappedKey key{keycode, false};
  if (XkbKeycodeToKeysym(dpy, keycode, 0, 0) != keysym &&
      XkbKeycodeToKeysym(dpy, keycode, 0, 1) == keysym) {
    key.shifted = true;
  }
  return key;
}

KeyCode shift_keycode(XDisplay& display) {
  const KeyCode keycode = XKeysymToKeycode(display.get(), XK_Shift_L);
  if (keycode == 0) throw X11Error("no Shift key on the keyboard map of '" + display.name() + "'");
  return keycode;
}

void fake_key(XDisplay& display, KeyCode keycode, bool down) {
  XTestFakeKeyEvent(display.get(), keycode, down ? True : False, CurrentTime);
}

void fake_button(XDisplay& display, int button, bool down) {
  XTestFakeButtonEvent(display.get(), static_cast<unsigned>(button), down ? True : False,
                       CurrentTime);
}

void check_button(int button) {
  // The core protocol numbers buttons 1 to 255.
  if (button < 1 || button > 255) {
    throw X11Error("no mouse button " + std::to_string(button));
  }
}

std::string describe(std::string_view verb, std::string_view key) {
  return std::string(verb) + " " + quoted_key_name(key);
}

// Every live sink, for release_all_held_input.
std::mutex g_sinks_mutex;
// Made before the first sink, so it outlives every sink that is a static.
std::set<XTestInputSink*>& live_sinks() {
  static std::set<XTestInputSink*> sinks;
  return sinks;
}

}  // namespace

void check_notches(const char* what, long long count) {
  if (count < -kMaxNotches || count > kMaxNotches) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(count) +
                                " is out of range: at most " + std::to_string(kMaxNotches) +
                                " at a time");
  }
}

XTestInputSink::XTestInputSink(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
  std::lock_guard lock(g_sinks_mutex);
  live_sinks().insert(this);
}

XTestInputSink::~XTestInputSink() {
  {
    std::lock_guard lock(g_sinks_mutex);
    live_sinks().erase(this);
  }
  try {
    release_held();
  } catch (...) {
    // The server is gone: it holds nothing of ours any more.
  }
}

namespace {

void post_releases(XDisplay& display, const std::set<unsigned>& keys,
                   const std::set<int>& buttons) {
  with_xtest(display);
  display.begin_trap();
  for (const unsigned keycode : keys) fake_key(display, static_cast<KeyCode>(keycode), false);
  for (const int button : buttons) fake_button(display, button, false);
  display.check("release held keys");
}

}  // namespace

void XTestInputSink::release_held() {
  std::set<unsigned> keys;
  std::set<int> buttons;
  {
    std::lock_guard lock(held_mutex_);
    keys.swap(held_keys_);
    buttons.swap(held_buttons_);
  }
  if (keys.empty() && buttons.empty()) return;
  connection_->use([&](XDisplay& display) { post_releases(display, keys, buttons); });
}

bool XTestInputSink::try_release_held(std::chrono::milliseconds patience) {
  std::unique_lock held(held_mutex_, std::defer_lock);
  if (!held.try_lock()) return false;
  if (held_keys_.empty() && held_buttons_.empty()) return true;
  const bool done = connection_->try_use(
      patience, [&](XDisplay& display) { post_releases(display, held_keys_, held_buttons_); });
  if (done) {
    held_keys_.clear();
    held_buttons_.clear();
  }
  return done;
}

void release_all_held_input() noexcept {
  std::unique_lock lock(g_sinks_mutex, std::defer_lock);
  if (!lock.try_lock()) return;
  for (XTestInputSink* sink : live_sinks()) {
    try {
      sink->try_release_held(std::chrono::milliseconds(500));
    } catch (...) {
      // That server is gone too: it holds nothing of ours any more.
    }
  }
}

void XTestInputSink::press(std::string_view key) {
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    const MappedKey mapped = map_key(display, key);
    const KeyCode shift = mapped.shifted ? shift_keycode(display) : 0;
    display.begin_trap();
    if (shift) fake_key(display, shift, true);
    fake_key(display, mapped.keycode, true);
    fake_key(display, mapped.keycode, false);
    if (shift) fake_key(display, shift, false);
    display.check(describe("press", key));
  });
}

void XTestInputSink::chord(std::string_view modifier, std::string_view key) {
  const std::string_view keys[] = {modifier, key};
  hotkey(keys);
}

void XTestInputSink::hotkey(std::span<const std::string_view> keys) {
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    std::vector<MappedKey> mapped;
    mapped.reserve(keys.size());
    for (std::string_view key : keys) mapped.push_back(map_key(display, key));
    KeyCode shift = 0;
    for (const MappedKey& m : mapped) {
      if (m.shifted) shift = shift_keycode(display);
    }
    display.begin_trap();
    for (const MappedKey& m : mapped) {
      if (m.shifted) fake_key(display, shift, true);
      fake_key(display, m.keycode, true);
      if (m.shifted) fake_key(display, shift, false);
    }
    for (auto it = mapped.rbegin(); it != mapped.rend(); ++it)
      fake_key(display, it->keycode, false);
    std::string what = "hotkey";
    for (std::string_view key : keys) {
      what += ' ';
      what += quoted_key_name(key);
    }
    display.check(what);
  });
}

void XTestInputSink::key_down(std::string_view key) {
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    const MappedKey mapped = map_key(display, key);
    const KeyCode shift = mapped.shifted ? shift_keycode(display) : 0;
    display.begin_trap();
    if (shift) fake_key(display, shift, true);
    fake_key(display, mapped.keycode, true);
    if (shift) fake_key(display, shift, false);
    display.check(describe("key down", key));
    std::lock_guard lock(held_mutex_);
    held_keys_.insert(mapped.keycode);
  });
}

void XTestInputSink::key_up(std::string_view key) {
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    const MappedKey mapped = map_key(display, key);
    {
      std::lock_guard lock(held_mutex_);
      held_keys_.erase(mapped.keycode);
    }
    display.begin_trap();
    fake_key(display, mapped.keycode, false);
    display.check(describe("key up", key));
  });
}

void XTestInputSink::wheel(int clicks) {
  check_notches("wheel notches", clicks);
  if (clicks == 0) return;
  click(clicks > 0 ? kWheelUp : kWheelDown, std::llabs(static_cast<long long>(clicks)));
}

void XTestInputSink::click(int button, long long times) {
  check_button(button);
  check_notches("clicks", times);
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    display.begin_trap();
    for (long long i = 0; i < times; ++i) {
      fake_button(display, button, true);
      fake_button(display, button, false);
    }
    display.check("click button " + std::to_string(button));
  });
}

void XTestInputSink::button_down(int button) {
  check_button(button);
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    display.begin_trap();
    fake_button(display, button, true);
    display.check("button " + std::to_string(button) + " down");
    std::lock_guard lock(held_mutex_);
    held_buttons_.insert(button);
  });
}

void XTestInputSink::button_up(int button) {
  check_button(button);
  connection_->use([&](XDisplay& display) {
    with_xtest(display);
    {
      std::lock_guard lock(held_mutex_);
      held_buttons_.erase(button);
    }
    display.begin_trap();
    fake_button(display, button, false);
    display.check("button " + std::to_string(button) + " up");
  });
}

}  // namespace osbackend
