// What the controller's Python face supplies to the composition root:
// Python's clock and logging, standard output, interrupts and the errors a
// caller must see; and the rail's methods and fields on the controller.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/app/compose.hpp"
#include "engine/python/controller.hpp"

namespace gestrix::python {

app::EngineHost python_host(Controller& self, const ControllerArgs& args);

// |controller_class|(**keywords), with the windows of the engine controller
// it builds under |windows| (a launcher window's Tk host) when one is given.
py::object build_under_windows(const py::object& controller_class, const py::dict& keywords,
                               const std::shared_ptr<tk::TkHost>& windows);
// The windows only a Python host asks for, over the controller's Tk |rail|
// (none for a controller without one).
std::unique_ptr<feedback::TkOverlays> python_overlays(Controller& self, feedback::TkFeedback* rail);
// The rail's methods and fields on the controller (stop button, emoji
// slots, overlays).
void bind_rail_face(py::class_<Controller>& cls);

}  // namespace gestrix::python
