// The tray icon and its menu through libayatana-appindicator3. Best effort:
// where no tray host runs, the icon is simply not seen and the program goes
// on (the panel is still reached by starting the program again).
#pragma once

#include <functional>
#include <span>
#include <string>

namespace corvanti {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> stop;
  std::function<void()> quit;
};

struct TrayItem {
  const char* id;
  const char* title;  // nullptr: a separator
};

// The menu, in its order.
inline constexpr TrayItem kTrayMenu[] = {
    {"open", "Open Corvanti"},
    {"stop", "Stop Gesture Control"},
    {"separator", nullptr},
    {"quit", "Quit Corvanti"},
};

class Tray {
 public:
  // `icon_png` is the picture shown; it is written to a private folder of the
  // user's runtime directory, where the indicator reads it from.
  Tray(std::span<const unsigned char> icon_png, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the action of a menu item by its id; unknown ids do nothing.
  void activate(std::string_view id);

 private:
  TrayActions actions_;
  void* indicator_ = nullptr;
};

}  // namespace corvanti
