// Log texts that would state a macOS fact, and what is true here instead.
// Every such line is written from this one table.
#pragma once

#include <array>
#include <string_view>

namespace corvanti {

struct LinuxText {
  std::string_view mac;    // the text as the product says it on macOS
  std::string_view truth;  // what this shell writes
};

inline constexpr std::array<LinuxText, 9> kLinuxTexts{{
    {"🍎 macOS detected - Native architecture: ", "🐧 Linux detected - Native architecture: "},
    {"Panel converted to a non-activating NSPanel",
     "Panel set up as a floating utility window: kept above, on every desktop, out of the taskbar"},
    {"could not register the NSPanel subclass", "could not set up the floating panel window"},
    {"no NSWindow to convert: ", "no X11 window to convert: "},
    {"No NSWindow to float: ", "No X11 window to float: "},
    {"App reopened from the Dock or Finder - showing the panel",
     "App opened again from the desktop - showing the panel"},
    {"🎥 Requesting camera permission from macOS TCC...",
     "🎥 Checking camera access to the video devices (/dev/video*)..."},
    {"⚠️  Camera denied — enable in System Preferences → Privacy & Security → Camera",
     "⚠️  Camera denied — the video devices (/dev/video*) cannot be opened by this user"},
    {"    → System Preferences → Privacy & Security → Camera → enable Corvanti AI Desktop",
     "    → add this user to the \"video\" group (sudo usermod -aG video $USER), then log in "
     "again"},
}};

// The Linux text for a macOS one; a text the table does not hold is true
// everywhere and comes back unchanged.
constexpr std::string_view linux_text(std::string_view mac) {
  for (const auto& entry : kLinuxTexts) {
    if (entry.mac == mac) return entry.truth;
  }
  return mac;
}

}  // namespace corvanti
