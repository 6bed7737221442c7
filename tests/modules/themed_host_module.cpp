// A test-only face of the themed-widget layer, so that its fallbacks and
// styles can be tried with any widget kind, bootstyle and base style, beyond
// the few the launcher itself asks for.
#include <pybind11/pybind11.h>

#include <string>

#include "engine/tk/themed.hpp"

namespace py = pybind11;

PYBIND11_MODULE(themed_host, m) {
  m.def(
      "use_theme",
      [](const py::object& master, const std::string& theme) {
        return gestrix::launcher::use_theme(master, theme);
      },
      py::arg("master"), py::arg("theme") = gestrix::launcher::kThemeName);
  m.def(
      "themed_style",
      [](const py::object& master, const std::string& widget_class, const std::string& bootstyle,
         const std::string& base) {
        return gestrix::launcher::themed_style(master, widget_class, bootstyle, base);
      },
      py::arg("master"), py::arg("widget_class"), py::arg("bootstyle"), py::arg("base") = "");
  m.def(
      "themed_widget",
      [](const std::string& widget_class, const py::object& parent, const std::string& bootstyle,
         py::kwargs options) {
        return gestrix::launcher::themed_widget(widget_class.c_str(), parent, bootstyle,
                                                py::dict(options));
      },
      py::arg("widget_class"), py::arg("parent"), py::arg("bootstyle") = "");
}
