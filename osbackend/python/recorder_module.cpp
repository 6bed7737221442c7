// osbackend_recorder: the raw-event recorder for tests, as a Python class,
// and a helper to make a window the active one.
//
//   with osbackend_recorder.Recorder() as rec:
//       osbackend.press("left")
//   rec.lines == ["key_down Left", "key_up Left"]
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "osbackend/raw_recorder.hpp"
#include "osbackend/test_support.hpp"

namespace py = pybind11;

namespace {

class PyRecorder {
 public:
  explicit PyRecorder(const std::optional<std::string>& display)
      : recorder_(display.value_or("")) {}

  void start() {
    py::gil_scoped_release release;
    recorder_.start();
    stopped_.reset();
  }
  std::vector<std::string> stop() {
    py::gil_scoped_release release;
    stopped_ = recorder_.stop();
    return osbackend::event_lines(*stopped_);
  }
  std::vector<std::string> sync() {
    py::gil_scoped_release release;
    return osbackend::event_lines(recorder_.sync());
  }
  bool wait_for(std::size_t count, double timeout) {
    py::gil_scoped_release release;
    return recorder_.wait_for(count, timeout);
  }
  void clear() { recorder_.clear(); }
  // The lines of the last stop(), or of what was collected so far.
  std::vector<std::string> lines() const { return osbackend::event_lines(recorded()); }
  // When each of those events was read: seconds on the clock of Python's
  // time.monotonic() (the steady clock).
  std::vector<double> times() const {
    std::vector<double> out;
    for (const auto& e : recorded()) out.push_back(e.arrived);
    return out;
  }

 private:
  const std::vector<osbackend::RawEvent>& recorded() const {
    return stopped_ ? *stopped_ : recorder_.events();
  }

  osbackend::RawEventRecorder recorder_;
  std::optional<std::vector<osbackend::RawEvent>> stopped_;
};

}  // namespace

PYBIND11_MODULE(osbackend_recorder, m) {
  m.doc() = "Records the key and button events that reach the X server (XInput2 raw events).";
  py::register_local_exception<osbackend::X11Error>(m, "RecorderError", PyExc_RuntimeError);

  m.def(
      "activate_window",
      [](unsigned long window, double timeout) {
        py::gil_scoped_release release;
        return osbackend::activate_window(window, timeout);
      },
      py::arg("window"), py::arg("timeout") = 5.0,
      "Activates the top-level holding the X window (as a pager would) and waits until the "
      "window manager names it active; False on timeout.");

  m.def(
      "held_keys",
      [](const std::optional<std::string>& display) {
        py::gil_scoped_release release;
        return osbackend::held_keys(display.value_or(""));
      },
      py::arg("display") = py::none(),
      "The keys the X server holds down now (XQueryKeymap), by keysym name, sorted.");

  py::class_<PyRecorder>(m, "Recorder")
      .def(py::init<const std::optional<std::string>&>(), py::arg("display") = py::none())
      .def("start", &PyRecorder::start, "Starts listening; forgets earlier events.")
      .def("stop", &PyRecorder::stop,
           "Collects every event the server handled so far, stops, returns the lines.")
      .def("sync", &PyRecorder::sync,
           "Collects every event the server handled so far; returns the lines so far.")
      .def("wait_for", &PyRecorder::wait_for, py::arg("count"), py::arg("timeout") = 5.0,
           "Waits until at least `count` events are recorded; False on timeout.")
      .def("clear", &PyRecorder::clear)
      .def_property_readonly("lines", &PyRecorder::lines)
      .def_property_readonly("times", &PyRecorder::times,
                             "Arrival time of each recorded event, in time.monotonic() seconds.")
      .def(
          "__enter__",
          [](PyRecorder& self) -> PyRecorder& {
            self.start();
            return self;
          },
          py::return_value_policy::reference_internal)
      .def("__exit__", [](PyRecorder& self, const py::args&) {
        self.stop();
        return false;
      });
}
