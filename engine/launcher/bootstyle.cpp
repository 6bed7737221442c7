#include "engine/launcher/bootstyle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace gestrix::launcher {
namespace {

// The light palette of the launcher's theme.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPalette{{
    {"primary", "#2780e3"},
    {"secondary", "#373a3c"},
    {"success", "#3fb618"},
    {"info", "#9954bb"},
    {"warning", "#ff7518"},
    {"danger", "#ff0039"},
    {"light", "#f8f9fa"},
    {"dark", "#373a3c"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kClassStyles{{
    {"Button", "TButton"},
    {"Radiobutton", "TRadiobutton"},
    {"Checkbutton", "TCheckbutton"},
    {"Separator", "Horizontal.TSeparator"},
    {"Label", "TLabel"},
    {"Frame", "TFrame"},
}};

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size() || text[i] == '-' || text[i] == ' ' || text[i] == '\t';
    if (!end) continue;
    if (i > start) words.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

bool has_variant(std::string_view widget_class, Variant variant) {
  switch (variant) {
    case Variant::kPlain:
      return true;
    case Variant::kOutline:
      return widget_class == "Button";
    case Variant::kToolbutton:
    case Variant::kOutlineToolbutton:
      return widget_class == "Radiobutton" || widget_class == "Checkbutton";
    case Variant::kRoundToggle:
      return widget_class == "Checkbutton";
  }
  return false;
}

}  // namespace

std::optional<std::string_view> palette_colour(std::string_view name) {
  for (const auto& [key, hex] : kPalette) {
    if (key == name) return hex;
  }
  return std::nullopt;
}

std::string shade(std::string_view hex, double factor) {
  if (hex.size() != 7 || hex[0] != '#') return std::string(hex);
  std::string out = "#";
  for (std::size_t i = 1; i < 7; i += 2) {
    int value = 0;
    for (char c : hex.substr(i, 2)) {
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::string(hex);
      }
      value = value * 16 + digit;
    }
    const int scaled = std::clamp(static_cast<int>(std::lround(value * factor)), 0, 255);
    constexpr const char* kDigits = "0123456789abcdef";
    out += kDigits[scaled / 16];
    out += kDigits[scaled % 16];
  }
  return out;
}

std::optional<std::string> class_style(std::string_view widget_class) {
  for (const auto& [kind, style] : kClassStyles) {
    if (kind == widget_class) return std::string(style);
  }
  return std::nullopt;
}

std::optional<Bootstyle> parse_bootstyle(std::string_view text, std::string_view widget_class) {
  if (!class_style(widget_class)) return std::nullopt;
  const std::vector<std::string_view> words = words_of(text);
  if (words.empty()) return std::nullopt;
  std::optional<std::string_view> colour;
  bool outline = false, toolbutton = false, round = false, toggle = false;
  for (std::string_view word : words) {
    bool* flag = nullptr;
    if (word == "outline") flag = &outline;
    if (word == "toolbutton") flag = &toolbutton;
    if (word == "round") flag = &round;
    if (word == "toggle") flag = &toggle;
    if (flag != nullptr) {
      if (*flag) return std::nullopt;
      *flag = true;
    } else if (palette_colour(word) && !colour) {
      colour = word;
    } else {
      return std::nullopt;
    }
  }
  Variant variant = Variant::kPlain;
  if (toggle) {
    // A switch is round; "outline" and "toolbutton" do not apply to it.
    if (outline || toolbutton) return std::nullopt;
    variant = Variant::kRoundToggle;
  } else if (round) {
    return std::nullopt;
  } else if (toolbutton) {
    variant = outline ? Variant::kOutlineToolbutton : Variant::kToolbutton;
  } else if (outline) {
    variant = Variant::kOutline;
  }
  if (!has_variant(widget_class, variant)) return std::nullopt;
  return Bootstyle{std::string(colour.value_or("primary")), variant};
}

std::string bootstyle_name(const Bootstyle& style, std::string_view base) {
  std::string name = style.colour;
  switch (style.variant) {
    case Variant::kPlain:
      break;
    case Variant::kOutline:
      name += ".Outline";
      break;
    case Variant::kToolbutton:
      name += ".Toolbutton";
      break;
    case Variant::kOutlineToolbutton:
      name += ".Outline.Toolbutton";
      break;
    case Variant::kRoundToggle:
      name += ".Round.Toggle";
      break;
  }
  name += '.';
  name += base;
  return name;
}

feedback::Geometry centred_halves(int screen_width, int screen_height, int width, int height) {
  using feedback::floor_div;
  return {width, height, floor_div(screen_width, 2) - floor_div(width, 2),
          floor_div(screen_height, 2) - floor_div(height, 2)};
}

}  // namespace gestrix::launcher
