#include "engine/python/controller_ports.hpp"

#include <string>

#include "engine/feedback/feedback_face.hpp"
#include "engine/feedback/tk_feedback.hpp"

namespace gestrix::python {

using namespace pybind11::literals;

app::EngineHost python_host(Controller& self, const ControllerArgs& args) {
  app::EngineHost p;
  p.clock = self.clock;
  p.log = self.log;
  p.tk_root = args.root;
  p.print = [](const std::string& line) {
    py::gil_scoped_acquire gil;
    py::print(line, "flush"_a = true);
  };
  // preferred_hand is only lower-cased: a true value that is not a text
  // fails the way .lower() on it would.
  p.late_checks = [hand = args.preferred_hand] {
    py::gil_scoped_acquire gil;
    if (PyObject_IsTrue(hand.ptr()) == 1) hand.attr("lower")();
  };
  p.check_interrupt = [&self] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set e;
    if (e.matches(PyExc_Exception))
      throw std::runtime_error(py::str(e.value()).cast<std::string>());
    self.pending_error = std::move(e);
    throw Interrupted{};
  };
  p.describe_error = [&self](const std::exception& e) -> std::optional<std::string> {
    if (const auto* pe = dynamic_cast<const py::error_already_set*>(&e)) {
      py::gil_scoped_acquire gil;
      if (!pe->matches(PyExc_Exception)) {
        self.pending_error = *pe;
        return std::nullopt;
      }
      return py::str(pe->value()).cast<std::string>();
    }
    return std::string(e.what());
  };
  return p;
}

void bind_rail_face(py::class_<Controller>& cls) {
  feedback::def_feedback_face(cls, [](Controller& c, const char* field) -> feedback::TkFeedback& {
    return feedback::tk_feedback_of(c.core->rail(), field);
  });
}

}  // namespace gestrix::python
