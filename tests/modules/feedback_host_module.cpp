// A test-only owner of the feedback windows, for what the controller cannot
// show: the feedback object before its rail is built, Rail port calls from
// a thread that holds no GIL, and the platform layer reached through the
// osbackend module's Python functions (the default hooks).
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <thread>

#include "engine/python/feedback_face.hpp"
#include "engine/python/py_ports.hpp"
#include "engine/tk/tk_feedback.hpp"
#include "engine/tk/tk_host.hpp"
#include "engine/tk/tk_overlays.hpp"

namespace py = pybind11;
using gestrix::Rail;
using gestrix::feedback::TkFeedback;
// The engine's own log and clock: Python's root logger (so pytest's caplog
// sees the lines) and time.time().
using gestrix::feedback::TkOverlays;
using gestrix::python::engine_clock;
using gestrix::python::engine_log;

namespace {

class FeedbackHost {
 public:
  FeedbackHost(py::object root, bool build)
      : feedback_(
            build ? gestrix::feedback::build_tk_rail(std::move(root), engine_clock(), engine_log())
                  : std::make_unique<TkFeedback>(std::move(root), engine_clock(), engine_log())),
        overlays_(*feedback_) {}
  // A rail under a Tk host that other windows share and that outlives it.
  explicit FeedbackHost(std::shared_ptr<gestrix::tk::TkHost> host)
      : feedback_(gestrix::feedback::build_tk_rail(std::move(host), engine_clock(), engine_log())),
        overlays_(*feedback_) {}

  TkFeedback& feedback() { return *feedback_; }
  TkOverlays& overlays() { return overlays_; }
  Rail& rail() { return *feedback_; }

  // Writes a slot from a thread that holds no GIL; what it throws is
  // raised here.
  void set_emoji_from_thread(const std::string& emoji, const std::string& position) {
    const gestrix::RailSlot slot = gestrix::feedback::parse_slot(position);
    std::exception_ptr error;
    {
      py::gil_scoped_release nogil;
      std::thread([&] {
        try {
          rail().set_emoji(emoji, slot);
        } catch (...) {
          error = std::current_exception();
        }
      }).join();
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  std::unique_ptr<TkFeedback> feedback_;
  TkOverlays overlays_;  // goes before the rail it uses
};

}  // namespace

PYBIND11_MODULE(feedback_host, m) {
  m.doc() = "Test-only owner of the engine's feedback windows.";
  // A Tk host of the kind a launcher window shares with the engine's rail.
  py::class_<gestrix::tk::TkHost, std::shared_ptr<gestrix::tk::TkHost>>(m, "TkHost")
      .def(py::init<py::object>(), py::arg("root") = py::none())
      .def("run_due", &gestrix::tk::TkHost::run_due)
      .def_property_readonly("pending", &gestrix::tk::TkHost::pending);
  py::class_<FeedbackHost> cls(m, "FeedbackHost");
  cls.def(py::init<py::object, bool>(), py::arg("root") = py::none(), py::arg("build") = true);
  cls.def_static(
      "under",
      [](std::shared_ptr<gestrix::tk::TkHost> host) {
        return std::make_unique<FeedbackHost>(std::move(host));
      },
      py::arg("host"));
  gestrix::python::def_feedback_face(
      cls, [](FeedbackHost& h, const char*) -> TkOverlays& { return h.overlays(); });
  // The Rail port as the engine's C++ sees it.
  cls.def("rail_set_emoji", [](FeedbackHost& h, const std::string& e, const std::string& p) {
    h.rail().set_emoji(e, gestrix::feedback::parse_slot(p));
  });
  cls.def("rail_pump", [](FeedbackHost& h) { h.rail().pump(); });
  cls.def("rail_close", [](FeedbackHost& h) { h.rail().close(); });
  cls.def("set_emoji_from_thread", &FeedbackHost::set_emoji_from_thread);
  cls.def_property_readonly("pending_timers",
                            [](FeedbackHost& h) { return h.feedback().pending_timers(); });
  cls.def_property_readonly("closed", [](FeedbackHost& h) { return h.feedback().closed(); });
}
