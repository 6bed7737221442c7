#include "engine/python/py_ports.hpp"

#include <pybind11/pybind11.h>

namespace gestrix::python {

namespace py = pybind11;

namespace {

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return 10;
    case LogLevel::kInfo:
      return 20;
    case LogLevel::kWarning:
      return 30;
    case LogLevel::kError:
      return 40;
  }
  return 20;
}

bool root_enabled_for(const py::module_& logging, int lvl) {
  return logging.attr("getLogger")().attr("isEnabledFor")(lvl).cast<bool>();
}

}  // namespace

bool PyLog::enabled(LogLevel level) {
  py::gil_scoped_acquire gil;
  return root_enabled_for(py::module_::import("logging"), python_level(level));
}

void PyLog::write(LogLevel level, const std::string& message) {
  py::gil_scoped_acquire gil;
  py::module_ logging = py::module_::import("logging");
  const int lvl = python_level(level);
  // Skip building records nobody writes (DEBUG under the INFO root).
  if (!root_enabled_for(logging, lvl)) return;
  // Texts may carry bytes from the file system: never fail on them.
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  logging.attr("log")(lvl, text);
}

double PyClock::now() {
  py::gil_scoped_acquire gil;
  return py::module_::import("time").attr("time")().cast<double>();
}

PyLog& engine_log() {
  static PyLog log;
  return log;
}

PyClock& engine_clock() {
  static PyClock clock;
  return clock;
}

}  // namespace gestrix::python
