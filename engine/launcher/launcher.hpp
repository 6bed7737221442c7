// The launcher window: the engine's own settings window, which a host fills
// into its Tk root with create_labeled_inputs and then runs Tk's main loop.
// Three option cards (hand, camera source, task), a Launch button that builds
// the controller from the choices and runs it, a help link; and a few spare
// widget groups a host may add (camera flip, detection area).
//
// Built from C++ through tkinter and the themed-widget layer (themed.hpp).
// Everything runs on the toolkit's thread with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace gestrix::launcher {

namespace py = pybind11;

// Binds the launcher's functions into the engine module, in its namespace
// order. Their choice variables and frames become module-level names when
// the builders run, not at load.
void bind_launcher(py::module_& m);

}  // namespace gestrix::launcher
