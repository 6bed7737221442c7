// Key names as the engine's key library spells them ("left", "ctrl", "=")
// mapped to X keysyms. Pure: no display needed.
#pragma once

#include <string>
#include <string_view>

namespace osbackend {

// The keysym for a key name, or 0 (NoSymbol) when the name is unknown. Names
// of more than one character are matched without regard to case; a single
// character stands for itself ("=" is the equals key, "A" a capital A).
unsigned long keysym_for_name(std::string_view name);

// The name quoted for an error message ("'left'").
std::string quoted_key_name(std::string_view name);

}  // namespace osbackend
