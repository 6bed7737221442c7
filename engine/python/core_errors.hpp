// The core's own errors as a Python caller meets them: each one raises the
// exception kind and text the module has always raised for it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>

namespace gestrix::python {

namespace py = pybind11;

struct PythonError {
  PyObject* kind;
  const char* text;
};

// The Python exception a core error stands for, or nothing for an error that
// keeps its own kind and text.
std::optional<PythonError> python_error_of(const std::exception& e);

// Makes the module's functions raise those exceptions for the core's errors.
void bind_core_errors(py::module_& m);

}  // namespace gestrix::python
