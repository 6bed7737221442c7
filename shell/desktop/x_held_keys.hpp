// The held-keys port over the desktop's own X connection (GDK's).
#pragma once

#include "shell/core/ports.hpp"

namespace corvanti {

// Set (to "1") in the environment of the program's release step: run with it,
// the program only lets go of the held modifiers and ends.
inline constexpr const char* kReleaseStepVariable = "CORVANTI_RELEASE_HELD_KEYS";

class XHeldKeys final : public HeldKeys {
 public:
  // Control, Shift, Alt, Super and Meta, left and right, when the server shows
  // them down: released through XTest. Nothing without an X display.
  std::vector<std::string> release_held_modifiers() override;
  // This program itself, as its release step.
  std::vector<std::string> release_program() const override;
};

// The release step: the same release on a connection of its own to $DISPLAY,
// told in the debug log. For the engine's guard, which runs it after it had
// to kill an engine that outlived the shell. Answers the exit status.
int run_release_step();

}  // namespace corvanti
