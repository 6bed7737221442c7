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

#include <functional>
#include <memory>

#include "engine/tk/tk_host.hpp"

namespace gestrix::launcher {

namespace py = pybind11;

// How Launch builds its controller: |controller_class| (the module's
// HandGestureController as it stands at the press) called with |keywords|,
// the engine's windows under |windows| when it is given (the Tk host of the
// launcher window that was pressed), else under the default root.
using ControllerFactory =
    std::function<py::object(const py::object& controller_class, const py::dict& keywords,
                             const std::shared_ptr<tk::TkHost>& windows)>;

// Binds the launcher's functions into the engine module, in its namespace
// order. Their choice variables and frames become module-level names when
// the builders run, not at load.
void bind_launcher(py::module_& m, ControllerFactory factory);

}  // namespace gestrix::launcher
