// What the controller's Python face supplies to the composition root:
// Python's clock and logging, standard output, interrupts and the errors a
// caller must see; and the rail's methods and fields on the controller.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/app/compose.hpp"
#include "engine/python/controller.hpp"

namespace gestrix::python {

app::EngineHost python_host(Controller& self, const ControllerArgs& args);
// The rail's methods and fields on the controller (stop button, emoji
// slots, overlays).
void bind_rail_face(py::class_<Controller>& cls);

}  // namespace gestrix::python
