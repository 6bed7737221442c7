// Which Qt platform the preview's toolkit starts on, and whether it can.
// Qt ends the process (abort) when its platform plugin cannot be loaded, so
// the engine asks before its first window.
#pragma once

#include <optional>
#include <string>

namespace gestrix {

// The Qt platform the preview starts on.
struct PreviewPlatform {
  // "xcb", or a platform that draws nowhere ("offscreen", "minimal").
  std::string name;
  // What QT_QPA_PLATFORM must say while Qt starts; nothing: as it is.
  std::optional<std::string> value;
  bool operator==(const PreviewPlatform&) const = default;
};

// From the user's QT_QPA_PLATFORM (a ';' list of "name[:options]"; null or
// empty: unset). The engine is an X11 program (its input, rail and overlays
// are X11's), so its preview is too, whatever platform a desktop exports for
// its other programs: the first entry naming X11 or a platform that draws
// nowhere is kept, with its options; without one, X11.
PreviewPlatform choose_preview_platform(const char* requested);

// Why Qt cannot load its platform plugin `name` from where it will look for
// it, or nothing when it can.
std::optional<std::string> qt_platform_plugin_problem(const std::string& name);

// Whether Qt's application object exists in this process. After OpenCV's
// first window: whether OpenCV drew it with the Qt 5 the focus protection
// hooks into.
bool qt_application_exists();

// Whether OpenCV's windows are Qt 5's, as its build information says.
bool opencv_windows_use_qt5();

}  // namespace gestrix
