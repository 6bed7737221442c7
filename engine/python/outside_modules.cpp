// The outside modules the engine loads, in load order, and the engine's log.
#include <array>

#include "engine/python/bindings.hpp"

namespace gestrix::python {

namespace {

enum class Use {
  kLoad,     // imported and bound; a failure fails the whole load
  kPending,  // ours, built in parallel: enable once it is in the tree
  kLeftOut,  // nothing of the engine rests on it, or a layer of ours serves instead
};

struct OutsideName {
  const char* module;  // import name
  const char* name;    // a name taken from it (from-import), or nullptr for the module
  const char* as;      // the name bound in gestrix
  Use use;
};

// One row per name bound, in load order; repeated loads bind the same object.
constexpr std::array kOutsideNames{
    OutsideName{"numpy", nullptr, "np", Use::kLoad},
    OutsideName{"time", nullptr, "time", Use::kLoad},
    // Synthetic keys and wheel go through the engine's own input sink (XTest).
    OutsideName{"pyautogui", nullptr, "pyautogui", Use::kLeftOut},
    OutsideName{"threading", nullptr, "threading", Use::kLoad},
    OutsideName{"queue", "Queue", "Queue", Use::kLoad},
    OutsideName{"collections", "deque", "deque", Use::kLoad},
    // (The desktop-automation module would load here: nothing of the engine
    // reads it, so it is left out.)
    // Camera, images and preview use OpenCV's C++ library inside the engine.
    OutsideName{"cv2", nullptr, "cv2", Use::kLeftOut},
    OutsideName{"osbackend", nullptr, "osbackend", Use::kLoad},
    OutsideName{"PIL", "Image", "Image", Use::kLoad},
    OutsideName{"PIL", "ImageTk", "ImageTk", Use::kLoad},
    OutsideName{"PIL", "Image", "Image", Use::kLoad},
    OutsideName{"PIL", "ImageTk", "ImageTk", Use::kLoad},
    OutsideName{"PIL", "ImageDraw", "ImageDraw", Use::kLoad},
    OutsideName{"PIL", "ImageFont", "ImageFont", Use::kLoad},
    OutsideName{"tkinter", nullptr, "tk", Use::kLoad},
    OutsideName{"pathlib", "Path", "Path", Use::kLoad},
    OutsideName{"tkinter", "messagebox", "messagebox", Use::kLoad},
    // The hand-landmark library: our native tracker stands in for MediaPipe.
    OutsideName{"handtrack", nullptr, "handtrack", Use::kLoad},
    // screeninfo: nothing of the engine reads it.
    OutsideName{"screeninfo", "get_monitors", "get_monitors", Use::kLeftOut},
    OutsideName{"handmodule", "HandDetector", "HandDetector", Use::kLoad},
    OutsideName{"logging", nullptr, "logging", Use::kLoad},
    OutsideName{"math", nullptr, "math", Use::kLoad},
    OutsideName{"PIL", "Image", "Image", Use::kLoad},
    OutsideName{"PIL", "ImageTk", "ImageTk", Use::kLoad},
    OutsideName{"json", nullptr, "json", Use::kLoad},
    OutsideName{"tkinter", "Canvas", "Canvas", Use::kLoad},
    OutsideName{"tkinter", nullptr, "tk", Use::kLoad},
    OutsideName{"tkinter", "ttk", "ttk", Use::kLoad},
    // Themed widgets of the launcher window: a layer of ours over tkinter.ttk
    // (engine/launcher/themed.hpp) serves instead.
    OutsideName{"ttkbootstrap", nullptr, "ttkb", Use::kLeftOut},
};

constexpr bool loads(std::string_view module) {
  for (const auto& row : kOutsideNames) {
    if (module == row.module && row.use == Use::kLoad) return true;
  }
  return false;
}

// The hands solution of the hand-landmark library: our tracker's module.
constexpr const char* kHandLibrary = "handtrack";

}  // namespace

void bind_outside_modules(py::module_& m) {
  // Through builtins.__import__, as an import statement would, so a host's
  // import hooks apply.
  py::object import = py::module_::import("builtins").attr("__import__");
  py::dict globals = m.attr("__dict__");
  for (const auto& row : kOutsideNames) {
    if (row.use != Use::kLoad) continue;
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
  if constexpr (loads(kHandLibrary)) {
    m.attr("mp_hands") = m.attr(kHandLibrary);
  }
  // mp_drawing: no operation of the engine draws with the library's helpers.
}

}  // namespace gestrix::python
