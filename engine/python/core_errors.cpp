#include "engine/python/core_errors.hpp"

#include "engine/config/gesture_sequence.hpp"
#include "engine/config/sensitivity.hpp"

namespace gestrix::python {

std::optional<PythonError> python_error_of(const std::exception& e) {
  if (dynamic_cast<const StepIndexOutOfRange*>(&e) != nullptr) {
    return PythonError{PyExc_IndexError, "list index out of range"};
  }
  if (dynamic_cast<const ZeroScaleFactor*>(&e) != nullptr) {
    return PythonError{PyExc_ZeroDivisionError, "float division by zero"};
  }
  return std::nullopt;
}

void bind_core_errors(py::module_&) {
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      const std::optional<PythonError> python = python_error_of(e);
      if (!python) throw;
      PyErr_SetString(python->kind, python->text);
    }
  });
}

}  // namespace gestrix::python
