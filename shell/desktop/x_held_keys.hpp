// The held-keys port over the desktop's own X connection (GDK's).
#pragma once

#include "shell/core/ports.hpp"

namespace corvanti {

class XHeldKeys final : public HeldKeys {
 public:
  // Control, Shift, Alt, Super and Meta, left and right, when the server shows
  // them down: released through XTest. Nothing without an X display.
  std::vector<std::string> release_held_modifiers() override;
};

}  // namespace corvanti
