// The gestrix module is built by a list of load steps (module.cpp). Each step
// binds its names into the module in the order the namespace lists them; a
// later subsystem adds its step here and one line to that list.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "engine/config/gesture_sequence.hpp"
#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"

namespace gestrix::python {

namespace py = pybind11;

using LoadStep = void (*)(py::module_&);

// The core's typed errors raised as Python's exceptions (core_errors.cpp).
void bind_core_errors(py::module_& m);
// Row 1: the outside modules, in load order (outside_modules.cpp).
void bind_outside_modules(py::module_& m);
// The engine's one log: Python's root logger, configured once per process.
void configure_log(py::module_& m);
// Rows 2-3: aliases of the hand-landmark library.
void bind_hand_library(py::module_& m);
// Rows 4-9: POSES, gesture tables, modes, swipe targets and axes, sensitivity scale.
void bind_gesture_tables(py::module_& m);
// Rows 10-12: clamp_sensitivity, sensitivity_factor, shrink.
void bind_sensitivity(py::module_& m);
// Rows 13-15: ZOOM_METHODS and friends, frontmost_bundle_id, zoom_method_for.
void bind_zoom_methods(py::module_& m);
// Rows 16-19: SWIPE_TUNING, PALM_NORMAL_SIGN, pose_matches, palm_facing.
void bind_pose_helpers(py::module_& m);
// Row 20: StillnessTracker.
void bind_stillness_tracker(py::module_& m);
// Row 21: GestureSequence.
void bind_gesture_sequence(py::module_& m);

// ---- Helpers for later steps ------------------------------------------------

// Registers a pybind11 class only once per process: a load that failed after
// registering may be retried, and the type is then bound again as it is.
// `define` receives the new py::class_ and adds its members.
template <typename T, typename... Options, typename Define, typename... Extra>
void bind_class_once(py::module_& m, const char* name, Define&& define, const Extra&... extra) {
  if (py::handle existing = py::detail::get_type_handle(typeid(T), false)) {
    m.attr(name) = existing;
    return;
  }
  py::class_<T, Options...> cls(m, name, extra...);
  define(cls);
}

// Sets the side rail's class constants on the controller class, in order.
void set_rail_constants(py::object controller_class);

// The zoom method of an application as the loaded module finds it: the
// override file it names (gestrix.ZOOM_METHOD_OVERRIDES, read at each call so
// a host's change applies), then the table. The module function and the
// running controller both ask here, so they never disagree. Needs the GIL.
ZoomMethod module_zoom_method(py::handle module, std::string_view app_id, Log& log);

// The Python face of a gesture sequence that C++ owns, e.g. the controller's
// activation_seq. `spec` is the mapping it reads its label from (in the
// engine: the table entry itself).
py::object wrap_gesture_sequence(std::shared_ptr<GestureSequence> sequence, py::object spec);

}  // namespace gestrix::python
