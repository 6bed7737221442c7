// The outside modules the engine loads, in load order, and the engine's log.
#include <array>

#include "engine/python/bindings.hpp"

namespace gestrix::python {

namespace {

struct OutsideName {
  const char* module;  // import name
  const char* name;    // a name taken from it (from-import), or nullptr for the module
  const char* as;      // the name bound in gestrix
};

// One row per name bound, in load order (a name's first binding sets its place).
// A failure of any import fails the whole load. Some modules the engine
// might be expected to load are not here, because a layer of ours serves
// instead: synthetic keys and the wheel go through the engine's own input
// sink (XTest), camera, images and preview through OpenCV's C++ library, the
// launcher's themed widgets through our layer over tkinter.ttk
// (engine/tk/themed.hpp); and nothing of the engine reads screen
// geometry from a separate module.
constexpr std::array kOutsideNames{
    OutsideName{"numpy", nullptr, "np"},
    OutsideName{"time", nullptr, "time"},
    OutsideName{"threading", nullptr, "threading"},
    OutsideName{"queue", "Queue", "Queue"},
    OutsideName{"collections", "deque", "deque"},
    OutsideName{"osbackend", nullptr, "osbackend"},
    OutsideName{"PIL", "Image", "Image"},
    OutsideName{"PIL", "ImageTk", "ImageTk"},
    OutsideName{"PIL", "ImageDraw", "ImageDraw"},
    OutsideName{"PIL", "ImageFont", "ImageFont"},
    OutsideName{"tkinter", nullptr, "tk"},
    OutsideName{"pathlib", "Path", "Path"},
    OutsideName{"tkinter", "messagebox", "messagebox"},
    // The hand-landmark library: our native tracker.
    OutsideName{"handtrack", nullptr, "handtrack"},
    OutsideName{"handmodule", "HandDetector", "HandDetector"},
    OutsideName{"logging", nullptr, "logging"},
    OutsideName{"math", nullptr, "math"},
    OutsideName{"json", nullptr, "json"},
    OutsideName{"tkinter", "Canvas", "Canvas"},
    OutsideName{"tkinter", "ttk", "ttk"},
};

}  // namespace

void bind_outside_modules(py::module_& m) {
  // Through builtins.__import__, as an import statement would, so a host's
  // import hooks apply.
  py::object import = py::module_::import("builtins").attr("__import__");
  py::dict globals = m.attr("__dict__");
  for (const auto& row : kOutsideNames) {
    if (row.name == nullptr) {
      // Top-level module names only: __import__ returns the package itself.
      m.attr(row.as) = import(row.module, globals, py::none(), py::tuple(), 0);
    } else {
      py::object module = import(row.module, globals, py::none(), py::make_tuple(row.name), 0);
      m.attr(row.as) = module.attr(row.name);
    }
  }
}

void configure_log(py::module_&) {
  // A host that already gave the root logger a handler keeps it unchanged.
  py::module_ logging = py::module_::import("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"),
                              py::arg("format") = "%(levelname)s: %(message)s");
}

void bind_hand_library(py::module_& m) {
  // The hands solution of the hand-landmark library is our tracker's module.
  m.attr("mp_hands") = m.attr("handtrack");
  // mp_drawing: no operation of the engine draws with the library's helpers.
}

}  // namespace gestrix::python
