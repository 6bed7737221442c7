#include "osbackend/key_names.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace osbackend {

namespace {

struct NamedKey {
  std::string_view name;
  unsigned long keysym;
};

// The names of pyautogui's key list that have an X key, lower case.
constexpr std::array kNamedKeys{
    NamedKey{"left", XK_Left},
    NamedKey{"right", XK_Right},
    NamedKey{"up", XK_Up},
    NamedKey{"down", XK_Down},
    NamedKey{"ctrl", XK_Control_L},
    NamedKey{"ctrlleft", XK_Control_L},
    NamedKey{"ctrlright", XK_Control_R},
    NamedKey{"shift", XK_Shift_L},
    NamedKey{"shiftleft", XK_Shift_L},
    NamedKey{"shiftright", XK_Shift_R},
    NamedKey{"alt", XK_Alt_L},
    NamedKey{"altleft", XK_Alt_L},
    NamedKey{"altright", XK_Alt_R},
    NamedKey{"win", XK_Super_L},
    NamedKey{"winleft", XK_Super_L},
    NamedKey{"winright", XK_Super_R},
    NamedKey{"enter", XK_Return},
    NamedKey{"return", XK_Return},
    NamedKey{"tab", XK_Tab},
    NamedKey{"esc", XK_Escape},
    NamedKey{"escape", XK_Escape},
    NamedKey{"space", XK_space},
    NamedKey{"backspace", XK_BackSpace},
    NamedKey{"delete", XK_Delete},
    NamedKey{"del", XK_Delete},
    NamedKey{"insert", XK_Insert},
    NamedKey{"home", XK_Home},
    NamedKey{"end", XK_End},
    NamedKey{"pageup", XK_Prior},
    NamedKey{"pgup", XK_Prior},
    NamedKey{"pagedown", XK_Next},
    NamedKey{"pgdn", XK_Next},
    NamedKey{"capslock", XK_Caps_Lock},
    NamedKey{"numlock", XK_Num_Lock},
    NamedKey{"scrolllock", XK_Scroll_Lock},
    NamedKey{"printscreen", XK_Print},
    NamedKey{"prtsc", XK_Print},
    NamedKey{"pause", XK_Pause},
    NamedKey{"menu", XK_Menu},
};

// The one code point of a UTF-8 text holding exactly one, else nothing.
std::optional<std::uint32_t> single_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (text.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return cp;
}

}  // namespace

unsigned long keysym_for_name(std::string_view name) {
  if (auto cp = single_code_point(name)) {
    switch (*cp) {
      case '\n':
      case '\r':
        return XK_Return;
      case '\t':
        return XK_Tab;
      case '\b':
        return XK_BackSpace;
      default:
        break;
    }
    if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0)) return 0;
    // Latin-1 keysyms are their code points; the rest of Unicode sits at
    // 0x01000000 + code point.
    if (*cp < 0x100) return *cp;
    return 0x01000000UL + *cp;
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == lower) return key.keysym;
  }
  // Function keys f1 to f24.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24 && lower[1] != '0') return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  return 0;
}

std::string quoted_key_name(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace osbackend
