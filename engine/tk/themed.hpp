// A small themed-widget layer over tkinter.ttk, called from C++: one light
// theme over clam, the palette's colour styles, outline and filled
// toolbuttons (radio and check buttons drawn as push buttons) and round
// toggle switches. A widget asks for its look with a "bootstyle" word
// ("warning", "info-outline-toolbutton", "info-round-toggle"); the layer
// makes the style on first use in the theme in use and hands the widget its
// name. A bootstyle or style the layer cannot place falls back to the
// widget's plain class style: never a TclError.
//
// Everything here runs on the toolkit's thread with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace gestrix::launcher {

namespace py = pybind11;

// The light theme the layer draws in.
inline constexpr const char* kThemeName = "cosmo";

// The ttk.Style of |master|'s interpreter with |theme| in use. The layer's
// own theme is created there on first use; another theme must exist.
py::object use_theme(const py::object& master, const std::string& theme = kThemeName);

// The style a widget of |widget_class| ("Button", "Radiobutton",
// "Checkbutton", "Separator", "Label" or "Frame") gets for |bootstyle| under
// |base| (the caller's own style; empty for the class style). It is made in
// the theme in use the first time it is asked for there.
std::string themed_style(const py::object& master, std::string_view widget_class,
                         std::string_view bootstyle, std::string_view base = {});

// tkinter.ttk.<widget_class>(parent, **options), its "style" option (if any)
// and |bootstyle| turned into the style themed_style gives.
py::object themed_widget(const char* widget_class, const py::object& parent,
                         std::string_view bootstyle, py::dict options = py::dict());

}  // namespace gestrix::launcher
