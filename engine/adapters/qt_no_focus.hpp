// Keeps the preview's windows from ever taking the keyboard, for OpenCV's
// window toolkit (Qt), which makes and maps a window in one call.
#pragma once

#include <string>

namespace gestrix {

// From now on, each time the toolkit is about to map a top-level window
// titled |title| in this process, the window is marked as one that takes no
// keyboard input: Qt's own "does not accept focus" flag (so that Qt neither
// asks for its activation nor writes an input hint back), and on X the
// "no input" hints of ICCCM written before the map request, so that no window
// manager focuses it, on mapping or as a fallback. Each title is kept once.
// Harmless where the toolkit is not Qt or never runs.
void keep_toolkit_windows_from_focus(const std::string& title);

}  // namespace gestrix
