// The gesture actions as Python sees them on the controller: every field and
// method under its Python name, and the readers of the hand values a caller
// passes in.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "engine/core/types.hpp"

namespace gestrix::python {
class Controller;
}  // namespace gestrix::python

namespace gestrix::actions_face {

namespace py = pybind11;

// A coordinate of a hand landmark: NaN or infinity would be turned into
// input (a pinch of infinite width, a pan of NaN notches), so it is refused.
double finite_coordinate(const py::handle& value);

// The 21 points of a landmark record (its `landmark` member, or the object
// itself), or nothing for None.
std::optional<HandLandmarks> to_optional_landmarks(const py::object& landmarks);

// Binds the gesture actions' fields and methods onto the controller's class.
// A controller whose camera never opened has no gesture fields: reaching one
// is an AttributeError naming it.
void bind_gesture_actions(py::class_<python::Controller>& cls);

}  // namespace gestrix::actions_face
