#include "engine/python/controller_ports.hpp"

#include <string>
#include <utility>

#include "engine/python/bindings.hpp"
#include "engine/python/core_errors.hpp"
#include "engine/python/feedback_face.hpp"
#include "engine/tk/tk_feedback.hpp"

namespace gestrix::python {

using namespace pybind11::literals;

namespace {
// The Tk host that the controller being built in build_under_windows takes
// for its windows. The class may be a host's own, which need not build one
// of ours: whatever it builds first takes it.
thread_local std::shared_ptr<tk::TkHost> t_windows;
}  // namespace

py::object build_under_windows(const py::object& controller_class, const py::dict& keywords,
                               const std::shared_ptr<tk::TkHost>& windows) {
  t_windows = windows;
  try {
    py::object controller = controller_class(**keywords);
    t_windows.reset();
    return controller;
  } catch (...) {
    t_windows.reset();
    throw;
  }
}

app::EngineHost python_host(Controller& self, const ControllerArgs& args) {
  app::EngineHost p;
  p.clock = self.clock;
  p.log = self.log;
  p.tk = std::exchange(t_windows, nullptr);
  p.tk_root = args.root;
  // Zoom engagements find an application's method as the module's
  // zoom_method_for does, from the override file the module names.
  p.zoom_method_for = [log = self.log](const std::optional<std::string>& app_id) {
    py::gil_scoped_acquire gil;
    return module_zoom_method(py::module_::import("gestrix"), app_id.value_or(""), *log);
  };
  p.print = [](const std::string& line) {
    py::gil_scoped_acquire gil;
    py::print(line, "flush"_a = true);
  };
  // preferred_hand is only lower-cased: a true value that is not a text
  // fails the way .lower() on it would, and one whose truth cannot be told
  // (a numpy array) with the error its truth test raised.
  p.hooks.late_checks = [hand = args.preferred_hand] {
    py::gil_scoped_acquire gil;
    if (truth(hand)) hand.attr("lower")();
  };
  p.hooks.check_interrupt = [&self] {
    guard_exit_while_running();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set e;
    if (e.matches(PyExc_Exception))
      throw std::runtime_error(py::str(e.value()).cast<std::string>());
    self.pending_error = std::move(e);
    throw Interrupted{};
  };
  p.hooks.describe_error = [&self](const std::exception& e) -> std::optional<std::string> {
    if (const auto* pe = dynamic_cast<const py::error_already_set*>(&e)) {
      py::gil_scoped_acquire gil;
      if (!pe->matches(PyExc_Exception)) {
        self.pending_error = *pe;
        return std::nullopt;
      }
      return py::str(pe->value()).cast<std::string>();
    }
    if (const auto python = python_error_of(e)) return std::string(python->text);
    return std::string(e.what());
  };
  return p;
}

std::unique_ptr<feedback::TkOverlays> python_overlays(Controller& self,
                                                      feedback::TkFeedback* rail) {
  if (rail == nullptr) return nullptr;
  HandGestureController& c = *self.core;
  feedback::OverlayHooks hooks;
  hooks.controller_active = [&c] {
    return c.activation() != nullptr && c.activation()->state.controller_active;
  };
  hooks.was_deactivated = [&c] {
    return c.activation() != nullptr && c.activation()->state.was_deactivated;
  };
  hooks.stop_event_set = [&c] {
    return c.capture_thread() != nullptr && c.capture_thread()->stop_requested();
  };
  hooks.flip_camera = [&c] { return c.pipeline() != nullptr && c.pipeline()->flip_camera; };
  return std::make_unique<feedback::TkOverlays>(*rail, std::move(hooks));
}

void bind_rail_face(py::class_<Controller>& cls) {
  def_feedback_face(cls, [](Controller& c, const char* field) -> feedback::TkOverlays& {
    return c.overlays(field);
  });
}

}  // namespace gestrix::python
