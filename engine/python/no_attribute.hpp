// Small rules every face of the controller shares: the AttributeError of a
// field that does not exist (yet), and Python's truth of a value.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/tk/tk_host.hpp"

namespace gestrix::python {

// The toolkit layer raises the same error for a window not built yet.
[[noreturn]] inline void no_attribute(const char* name) {
  tk::missing_window(name);
}

// Python's truth of |value|; an error its __bool__ raises passes on.
inline bool truth(pybind11::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw pybind11::error_already_set();
  return t == 1;
}

}  // namespace gestrix::python
