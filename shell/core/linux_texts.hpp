// Log texts that state a fact of the desktop this shell runs on: the
// platform, the panel window, camera access. They live together so that what
// the shell says about Linux can be read and checked in one place.
#pragma once

#include <string_view>

namespace corvanti {

// The start of the engine's platform line; the machine's architecture follows.
inline constexpr std::string_view kNativeArchitectureText =
    "🐧 Linux detected - Native architecture: ";

// The panel window was set up to float: kept above, on every desktop, out of
// the taskbar.
inline constexpr std::string_view kPanelFloatingText =
    "Panel set up as a floating utility window: kept above, on every desktop, out of the taskbar";
// There was no window to set up as the floating panel.
inline constexpr std::string_view kPanelSetupFailedText =
    "could not set up the floating panel window";

// The camera check begins.
inline constexpr std::string_view kCameraCheckText =
    "🎥 Checking camera access to the video devices (/dev/video*)...";
// The video devices exist but this user may not open them...
inline constexpr std::string_view kCameraDeniedText =
    "⚠️  Camera denied — the video devices (/dev/video*) cannot be opened by this user";
// ...and what the user can do about it.
inline constexpr std::string_view kCameraDeniedRemedyText =
    "    → add this user to the \"video\" group (sudo usermod -aG video $USER), then log in again";

}  // namespace corvanti
