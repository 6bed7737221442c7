// The AttributeError of a controller field that does not exist (yet): a
// part that was never built, or a window not made.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace gestrix::python {

[[noreturn]] inline void no_attribute(const char* name) {
  throw pybind11::attribute_error(std::string("'HandGestureController' object has no attribute '") +
                                  name + "'");
}

}  // namespace gestrix::python
