#include "engine/tk/themed.hpp"

#include <initializer_list>
#include <utility>

#include "engine/launcher/bootstyle.hpp"
#include "engine/tk/tk_host.hpp"

namespace gestrix::launcher {
namespace {

using namespace pybind11::literals;

// The theme's neutral colours (the palette holds the named ones).
constexpr const char* kBackground = "#ffffff";
constexpr const char* kForeground = "#373a3c";
constexpr const char* kBorder = "#ced4da";
constexpr const char* kMuted = "#adb5bd";  // disabled text, borders and switches
constexpr const char* kDisabledFill = "#e9ecef";
constexpr const char* kWhite = "#ffffff";
// Pressed and hovered fills are the colour a little darker.
constexpr double kPressedShade = 0.85;
// The theme's accent, for the button that calls to action: "Accent.TButton"
// is filled with it, "Hover.TButton" is the same button under the pointer.
constexpr const char* kAccentColour = "warning";
// Compact metrics: the launcher's 660 x 570 window holds its three cards.
constexpr int kThemeFontPixels = 11;
constexpr int kButtonPadX = 10;
constexpr int kButtonPadY = 3;
constexpr int kToolPadX = 8;
constexpr int kToolPadY = 2;

// Round toggle switches: drawn at this size, four times larger first so that
// the scaled-down edges are smooth.
constexpr int kToggleWidth = 34;
constexpr int kToggleHeight = 18;
constexpr int kToggleOversample = 4;
constexpr int kToggleKnobInset = 4;

// What the layer made in an interpreter ("<theme>\n<style>"), and the images
// its switches draw with; kept on the interpreter's root window, so both go
// with it.
constexpr const char* kRegistryAttr = "_gestrix_themed";

py::module_ ttk() {
  return py::module_::import("tkinter.ttk");
}

py::dict registry(const py::object& master) {
  py::object root = master.attr("_root")();
  py::object found = py::getattr(root, kRegistryAttr, py::none());
  if (!found.is_none()) return found.cast<py::dict>();
  py::dict made;
  made["made"] = py::set();
  made["images"] = py::list();
  py::setattr(root, kRegistryAttr, made);
  return made;
}

// A state map for Style.map: (state..., value) rows, first match wins.
using MapRow = std::pair<const char*, std::string>;
py::list state_map(std::initializer_list<MapRow> rows) {
  py::list out;
  for (const auto& [states, value] : rows) {
    py::list row;
    // "!disabled selected" is two states.
    for (py::handle state : py::str(states).attr("split")()) row.append(state);
    row.append(py::str(value));
    out.append(py::tuple(row));
  }
  return out;
}

py::dict settings_of(py::dict configure, py::dict map = py::dict()) {
  py::dict out;
  out["configure"] = std::move(configure);
  if (!map.empty()) out["map"] = std::move(map);
  return out;
}

// The layer's own theme: clam with a light palette. Text in the toolkit's
// default family at 12 pixels, the size it has where a point is a pixel
// (aqua keeps its own default font).
py::dict theme_settings(const py::object& master) {
  const std::string primary(*palette_colour("primary"));
  const std::string primary_dark = shade(primary, kPressedShade);
  py::dict everywhere(
      "background"_a = kBackground, "foreground"_a = kForeground, "bordercolor"_a = kBorder,
      "darkcolor"_a = kBackground, "lightcolor"_a = kBackground, "troughcolor"_a = kDisabledFill,
      "selectbackground"_a = primary, "selectforeground"_a = kWhite,
      "fieldbackground"_a = kBackground, "focuscolor"_a = primary, "insertcolor"_a = kForeground);
  if (tk::windowing_system(master) != "aqua") {
    everywhere["font"] =
        py::make_tuple(master.attr("tk").attr("call")("font", "actual", "TkDefaultFont", "-family"),
                       -kThemeFontPixels);
  }
  py::dict s;
  s["."] = settings_of(everywhere, py::dict("foreground"_a = state_map({{"disabled", kMuted}})));
  s["TButton"] = settings_of(
      py::dict("background"_a = primary, "foreground"_a = kWhite, "bordercolor"_a = primary,
               "darkcolor"_a = primary, "lightcolor"_a = primary,
               "padding"_a = py::make_tuple(kButtonPadX, kButtonPadY), "anchor"_a = "center"),
      py::dict(
          "background"_a = state_map(
              {{"disabled", kDisabledFill}, {"pressed", primary_dark}, {"active", primary_dark}}),
          "foreground"_a = state_map({{"disabled", kMuted}})));
  // A filled button whatever the host set on TButton: a button that takes
  // these styles when the pointer comes and goes keeps its fill.
  const std::string accent(*palette_colour(kAccentColour));
  for (const auto& [name, fill] : {std::pair<const char*, std::string>{"Accent.TButton", accent},
                                   {"Hover.TButton", shade(accent, kPressedShade)}}) {
    const std::string dark = shade(fill, kPressedShade);
    const py::list fill_map =
        state_map({{"disabled", kDisabledFill}, {"pressed", dark}, {"active", fill}});
    s[name] = settings_of(py::dict("background"_a = fill, "foreground"_a = kWhite,
                                   "bordercolor"_a = fill, "darkcolor"_a = fill,
                                   "lightcolor"_a = fill),
                          py::dict("background"_a = fill_map, "darkcolor"_a = fill_map,
                                   "lightcolor"_a = fill_map,
                                   "bordercolor"_a = state_map({{"disabled", kDisabledFill}}),
                                   "foreground"_a = state_map({{"disabled", kMuted}})));
  }
  s["Toolbutton"] = settings_of(
      py::dict("padding"_a = py::make_tuple(kToolPadX, kToolPadY), "anchor"_a = "center"));
  s["TSeparator"] = settings_of(py::dict("background"_a = kBorder));
  for (const char* indicator : {"TRadiobutton", "TCheckbutton"}) {
    s[indicator] = settings_of(
        py::dict("indicatorbackground"_a = kBackground, "indicatorforeground"_a = kWhite),
        py::dict("indicatorbackground"_a =
                     state_map({{"disabled", kDisabledFill}, {"selected", primary}})));
  }
  return s;
}

bool layout_exists(const py::object& style, std::string_view name) {
  try {
    style.attr("layout")(py::str(std::string(name)));
    return true;
  } catch (py::error_already_set& e) {
    if (tk::is_tcl_error(e)) return false;
    throw;
  }
}

// One switch picture: the track, and the knob at the left (off) or right.
py::object draw_switch(const py::object& master, const char* track_fill, const char* track_line,
                       const char* knob, bool knob_right) {
  const py::module_ image = py::module_::import("PIL.Image");
  const int s = kToggleOversample;
  const int w = kToggleWidth * s;
  const int h = kToggleHeight * s;
  py::object picture = image.attr("new")("RGBA", py::make_tuple(w, h), py::make_tuple(0, 0, 0, 0));
  py::object draw = py::module_::import("PIL.ImageDraw").attr("Draw")(picture);
  draw.attr("rounded_rectangle")(
      py::make_tuple(0, 0, w - 1, h - 1), "radius"_a = h / 2,
      "fill"_a = track_fill == nullptr ? py::object(py::none()) : py::object(py::str(track_fill)),
      "outline"_a = track_line, "width"_a = 2 * s);
  const int r = h / 2 - kToggleKnobInset * s;
  const int cx = knob_right ? w - h / 2 : h / 2;
  const int cy = h / 2;
  draw.attr("ellipse")(py::make_tuple(cx - r, cy - r, cx + r, cy + r), "fill"_a = knob);
  picture = picture.attr("resize")(py::make_tuple(kToggleWidth, kToggleHeight),
                                   image.attr("Resampling").attr("LANCZOS"));
  return py::module_::import("PIL.ImageTk").attr("PhotoImage")(picture, "master"_a = master);
}

void make_round_toggle(const py::object& style, const py::object& master, const py::dict& reg,
                       const std::string& theme, const Bootstyle& bootstyle,
                       const std::string& name) {
  const std::string colour(*palette_colour(bootstyle.colour));
  const std::string element = bootstyle.colour + ".Round.Toggle.indicator";
  py::set made = reg["made"];
  const py::str element_key(theme + "\nelement " + element);
  if (!made.contains(element_key)) {
    py::object off = draw_switch(master, nullptr, kMuted, kMuted, false);
    py::object on = draw_switch(master, colour.c_str(), colour.c_str(), kWhite, true);
    py::object disabled = draw_switch(master, nullptr, kDisabledFill, kDisabledFill, false);
    py::list images = reg["images"];
    for (const py::object& picture : {off, on, disabled}) images.append(picture);
    master.attr("tk").attr("call")(
        "ttk::style", "element", "create", element, "image",
        py::make_tuple(py::str(off), "disabled", py::str(disabled), "selected", py::str(on)),
        "-sticky", "");
    made.add(element_key);
  }
  py::list label;
  label.append(py::make_tuple("Checkbutton.label", py::dict("sticky"_a = "nswe")));
  py::list inside;
  inside.append(py::make_tuple(element, py::dict("side"_a = "left", "sticky"_a = "")));
  inside.append(py::make_tuple(
      "Checkbutton.focus", py::dict("side"_a = "left", "sticky"_a = "w", "children"_a = label)));
  py::list layout;
  layout.append(
      py::make_tuple("Checkbutton.padding", py::dict("sticky"_a = "nswe", "children"_a = inside)));
  style.attr("layout")(name, layout);
  style.attr("configure")(name, "padding"_a = py::make_tuple(2, 2));
}

// Makes |name| in the theme in use. Toolbuttons take the look of "Toolbutton";
// every variant leaves unset what it does not need, so that what the host
// configured on the base style shows through.
void make_style(const py::object& style, const py::object& master, const py::dict& reg,
                const std::string& theme, std::string_view widget_class, const Bootstyle& bootstyle,
                const std::string& name) {
  const std::string colour(*palette_colour(bootstyle.colour));
  const std::string dark = shade(colour, kPressedShade);
  const py::object configure = style.attr("configure");
  const py::object map = style.attr("map");
  switch (bootstyle.variant) {
    case Variant::kPlain:
      if (widget_class == "Button") {
        configure(name, "background"_a = colour, "foreground"_a = kWhite, "bordercolor"_a = colour,
                  "darkcolor"_a = colour, "lightcolor"_a = colour);
        map(name,
            "background"_a =
                state_map({{"disabled", kDisabledFill}, {"pressed", dark}, {"active", dark}}),
            "bordercolor"_a = state_map({{"disabled", kDisabledFill}}),
            "darkcolor"_a =
                state_map({{"disabled", kDisabledFill}, {"pressed", dark}, {"active", dark}}),
            "lightcolor"_a =
                state_map({{"disabled", kDisabledFill}, {"pressed", dark}, {"active", dark}}),
            "foreground"_a = state_map({{"disabled", kMuted}}));
      } else if (widget_class == "Separator") {
        configure(name, "background"_a = colour, "bordercolor"_a = colour);
      } else if (widget_class == "Label") {
        configure(name, "foreground"_a = colour);
      } else if (widget_class == "Frame") {
        configure(name, "background"_a = colour);
      } else {  // radio and check buttons: the indicator in the colour
        map(name, "indicatorbackground"_a =
                      state_map({{"disabled", kDisabledFill}, {"selected", colour}}));
      }
      break;
    case Variant::kOutline: {
      const std::string ground = py::str(style.attr("lookup")(".", "background"));
      configure(name, "background"_a = ground, "foreground"_a = colour, "bordercolor"_a = colour,
                "darkcolor"_a = ground, "lightcolor"_a = ground);
      map(name,
          "background"_a = state_map({{"disabled", ground}, {"pressed", dark}, {"active", colour}}),
          "foreground"_a =
              state_map({{"disabled", kMuted}, {"pressed", kWhite}, {"active", kWhite}}),
          "bordercolor"_a = state_map({{"disabled", kMuted}}));
      break;
    }
    case Variant::kToolbutton:
      style.attr("layout")(name, style.attr("layout")("Toolbutton"));
      configure(name, "background"_a = colour, "foreground"_a = kWhite, "bordercolor"_a = colour,
                "relief"_a = "solid", "borderwidth"_a = 1, "anchor"_a = "center",
                "padding"_a = py::make_tuple(kToolPadX, kToolPadY));
      map(name,
          "background"_a =
              state_map({{"disabled", kDisabledFill}, {"selected", dark}, {"active", dark}}),
          "bordercolor"_a = state_map({{"disabled", kDisabledFill}, {"selected", dark}}),
          "foreground"_a = state_map({{"disabled", kMuted}}));
      break;
    case Variant::kOutlineToolbutton:
      // A solid one-pixel border: only the border colour shows, so the
      // button sits on whatever background the base style gives it.
      style.attr("layout")(name, style.attr("layout")("Toolbutton"));
      configure(name, "bordercolor"_a = colour, "relief"_a = "solid", "borderwidth"_a = 1,
                "anchor"_a = "center", "padding"_a = py::make_tuple(kToolPadX, kToolPadY));
      map(name,
          "background"_a =
              state_map({{"!disabled selected", colour}, {"!disabled active", colour}}),
          "foreground"_a =
              state_map({{"disabled", kMuted}, {"selected", kWhite}, {"active", kWhite}}),
          "bordercolor"_a = state_map({{"disabled", kMuted}}));
      break;
    case Variant::kRoundToggle:
      make_round_toggle(style, master, reg, theme, bootstyle, name);
      break;
  }
}

}  // namespace

py::object use_theme(const py::object& master, const std::string& theme) {
  py::object style = ttk().attr("Style")(master);
  if (theme == kThemeName && !style.attr("theme_names")().contains(py::str(theme))) {
    style.attr("theme_create")(theme, "parent"_a = "clam", "settings"_a = theme_settings(master));
  }
  style.attr("theme_use")(theme);
  return style;
}

std::string themed_style(const py::object& master, std::string_view widget_class,
                         std::string_view bootstyle, std::string_view base) {
  const std::optional<std::string> plain = class_style(widget_class);
  if (!plain) return std::string(base);
  py::object style = ttk().attr("Style")(master);
  std::string under = base.empty() ? *plain : std::string(base);
  if (!base.empty() && !layout_exists(style, base)) under = *plain;
  const std::optional<Bootstyle> parsed = parse_bootstyle(bootstyle, widget_class);
  if (!parsed) return under;
  const std::string name = bootstyle_name(*parsed, under);
  const std::string theme = py::str(style.attr("theme_use")());
  py::dict reg = registry(master);
  py::set made = reg["made"];
  const py::str key(theme + "\n" + name);
  if (!made.contains(key)) {
    make_style(style, master, reg, theme, widget_class, *parsed, name);
    made.add(key);
  }
  return name;
}

py::object themed_widget(const char* widget_class, const py::object& parent,
                         std::string_view bootstyle, py::dict options) {
  std::string base;
  if (options.contains("style")) base = py::str(options["style"]);
  const bool vertical = std::string_view(widget_class) == "Separator" &&
                        options.contains("orient") &&
                        py::str(options["orient"]).equal(py::str("vertical"));
  if (vertical && base.empty()) base = "Vertical.TSeparator";
  // A widget given neither keeps ttk's own default (no style option set).
  if (!base.empty() || !bootstyle.empty()) {
    const std::string name = themed_style(parent, widget_class, bootstyle, base);
    if (!name.empty()) options["style"] = name;
  }
  return ttk().attr(widget_class)(parent, **options);
}

}  // namespace gestrix::launcher
