// The composition root: the one place where the engine's concrete adapters
// (OpenCV camera and preview, the native hand tracker, the X11 platform layer
// and input sink, the Tk rail under the Tk host) are chosen and a working
// controller is assembled from one settings value. The controller's Python
// constructor, the entry script (through it) and the launcher build the
// engine here.
//
// It builds Python objects: the rail and the camera error box are Tk windows
// made through tkinter, under the host application's tkinter root or a Tk
// host it shares; hence pybind11 here. Everything else it builds is C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/actions/gesture_actions.hpp"
#include "engine/tk/tk_host.hpp"
#include "engine/tracking/controller.hpp"

namespace gestrix::feedback {
class TkFeedback;
}  // namespace gestrix::feedback

namespace gestrix::app {

namespace py = pybind11;

// What the process that hosts the engine supplies.
struct EngineHost {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Log> log;
  // The Tk windows go under this host's windows when one is given (a
  // launcher's); else the rail makes its own host over |tk_root| (a host
  // application's root, or None for ours) and lets go of it when it closes.
  std::shared_ptr<tk::TkHost> tk;
  py::object tk_root = py::none();
  // Standard output of the process.
  std::function<void(const std::string& line)> print;
  HostHooks hooks;
  // How a zoom engagement finds the application's method; unset: the table
  // and the override file in the home folder.
  ZoomMethodFn zoom_method_for;
};

// What build_controller made.
struct BuiltEngine {
  std::unique_ptr<HandGestureController> controller;
  // The controller's rail as built (the controller owns it); null when the
  // camera never opened and so no rail was built.
  feedback::TkFeedback* rail = nullptr;
};

// Builds the controller (its camera, models, actions, rail and capture
// thread) for |settings|. A camera that does not open gives a controller
// whose camera_ready() is false, as the controller's own failure path says.
// Call with the GIL held.
BuiltEngine build_controller(const ControllerSettings& settings, EngineHost host);

}  // namespace gestrix::app
