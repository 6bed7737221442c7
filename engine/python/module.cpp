// gestrix: the engine module. Multi-phase initialisation written by hand: the
// create step refuses a second interpreter, the exec step runs the load steps
// below in order and refuses to run into a second module object. A load that
// fails leaves nothing behind, so a later import runs it all again.
#include <Python.h>

#include <array>
#include <exception>

#include "engine/python/bindings.hpp"
#include "engine/python/controller.hpp"
#include "engine/python/controller_ports.hpp"
#include "engine/tk/launcher.hpp"

namespace gestrix::python {
namespace {

// The launcher builds its engine as the module's own class does, under its
// window's Tk host.
void bind_launcher_window(py::module_& m) {
  launcher::bind_launcher(m, &build_under_windows);
}

// The error translation first, then namespace order: outside modules, the log, hand-library
// aliases, tables and functions, then the classes, then the launcher window's functions.
constexpr std::array kLoadSteps{
    LoadStep{&bind_core_errors},       LoadStep{&bind_outside_modules},
    LoadStep{&configure_log},          LoadStep{&bind_hand_library},
    LoadStep{&bind_gesture_tables},    LoadStep{&bind_sensitivity},
    LoadStep{&bind_zoom_methods},      LoadStep{&bind_pose_helpers},
    LoadStep{&bind_stillness_tracker}, LoadStep{&bind_gesture_sequence},
    LoadStep{&bind_controller},        LoadStep{&bind_launcher_window},
};

constexpr const char* kReinitialised =
    "Module 'gestrix' has already been imported. Re-initialisation is not supported.";
constexpr const char* kOtherInterpreter =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";

// Both touched only under the GIL of the first interpreter.
int64_t g_interpreter = -1;
bool g_loaded = false;

PyObject* create(PyObject* spec, PyModuleDef*) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter == -1) {
    g_interpreter = id;
  } else if (g_interpreter != id) {
    PyErr_SetString(PyExc_ImportError, kOtherInterpreter);
    return nullptr;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec(PyObject* module) {
  if (g_loaded) {
    PyErr_SetString(PyExc_RuntimeError, kReinitialised);
    return -1;
  }
  g_loaded = true;
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    for (LoadStep step : kLoadSteps) step(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  g_loaded = false;
  // Show where the load failed in the trace.
  _PyTraceback_Add("<gestrix module initialisation>", "engine/python/module.cpp", __LINE__);
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

// A non-zero state size makes the runtime skip the exec step on reload of a
// loaded module instead of running it a second time.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "gestrix",
    nullptr,  // no documentation text
    1,
    nullptr,  // no native functions: everything is created by the exec step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace gestrix::python

PyMODINIT_FUNC PyInit_gestrix() {
  return PyModuleDef_Init(&gestrix::python::g_definition);
}
