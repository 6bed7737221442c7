// The "bootstyle" words of the launcher's widgets ("warning",
// "info-outline-toolbutton", "info-round-toggle") and the ttk style names
// they stand for. Pure: no Tk here, so the naming rules are tested alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/feedback/rail_logic.hpp"

namespace gestrix::launcher {

enum class Variant {
  kPlain,              // the colour only: a filled button, a coloured label or line
  kOutline,            // a button drawn as a coloured frame around coloured text
  kToolbutton,         // a radio or check button drawn as a filled push button
  kOutlineToolbutton,  // the same, outlined until it is selected
  kRoundToggle,        // a check button drawn as a round switch
};

struct Bootstyle {
  std::string colour;  // one of the palette's names
  Variant variant = Variant::kPlain;
};

// The palette's colour for a name ("info" -> "#9954bb"), or nothing.
std::optional<std::string_view> palette_colour(std::string_view name);

// |hex| ("#rrggbb") with each channel scaled by |factor| (below 1 darker),
// rounded and kept in 0..255; other texts come back unchanged.
std::string shade(std::string_view hex, double factor);

// The class style of a ttk widget kind ("Button" -> "TButton",
// "Separator" -> "Horizontal.TSeparator"), or nothing for kinds the layer
// does not style.
std::optional<std::string> class_style(std::string_view widget_class);

// Reads a bootstyle for a widget kind: words joined by "-" or blanks, in any
// order, at most one colour (primary when none is given). Nothing when a word
// is unknown, a word repeats, or the kind has no such variant: the caller
// then keeps the plain style.
std::optional<Bootstyle> parse_bootstyle(std::string_view text, std::string_view widget_class);

// The style name of |style| under |base| (a class style or the caller's own
// style): "info.Outline.Toolbutton.TRadiobutton". Under |base| it inherits
// whatever the host configured there.
std::string bootstyle_name(const Bootstyle& style, std::string_view base);

// A window of |width| x |height| centred on the screen as the launcher places
// itself: half the screen less half the window, each halved with floor
// division (a window larger than the screen gets a negative offset).
feedback::Geometry centred_halves(int screen_width, int screen_height, int width, int height);

}  // namespace gestrix::launcher
