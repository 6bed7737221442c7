// The ports the controller's Python face gives the engine: Python's logging,
// the camera error box, standard output, interrupts, the rail and the hand
// models.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "engine/python/controller.hpp"

namespace gestrix::python {

ControllerPorts make_ports(Controller& self, const ControllerArgs& args);
// Swipes show their emoji in the rail's swipe overlay.
void connect_swipe_overlay(Controller& self);
// Zoom engagements find an application's method as the module's
// zoom_method_for does, override file included.
void connect_zoom_method_lookup(Controller& self);
// The rail's methods and fields on the controller (stop button, emoji
// slots, overlays).
void bind_rail_face(py::class_<Controller>& cls);

}  // namespace gestrix::python
