// Helpers for tests that drive a real X server: make a window the active one
// the way a pager or a user's click would, independent of the window
// manager's focus-stealing rules.
#pragma once

#include <string>
#include <vector>

namespace osbackend {

// Asks the EWMH window manager to activate the top-level that holds
// `window` (any window inside it) and waits until _NET_ACTIVE_WINDOW names
// it. False on timeout. Throws DisplayUnavailable without a display.
bool activate_window(unsigned long window, double timeout_s = 5.0,
                     const std::string& display_name = {});

// The keys the X server holds down now (XQueryKeymap), by the name of each
// keycode's first symbol ("Control_L"), sorted. Throws DisplayUnavailable
// without a display.
std::vector<std::string> held_keys(const std::string& display_name = {});

}  // namespace osbackend
