// A stand-in owner of the feedback windows for tests: it builds them the way
// the controller's constructor does, exposes the controller's feedback face,
// and drives the Rail port the way the main loop does, without a camera.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/feedback/feedback_face.hpp"
#include "engine/feedback/tk_feedback.hpp"

namespace py = pybind11;
using gestrix::Clock;
using gestrix::Log;
using gestrix::LogLevel;
using gestrix::Rail;
using gestrix::feedback::FeedbackHooks;
using gestrix::feedback::TkFeedback;

namespace {

class WallClock final : public Clock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

// Python's root logger, so pytest's caplog sees the lines.
class PythonLog final : public Log {
 public:
  void write(LogLevel level, const std::string& message) override {
    py::gil_scoped_acquire gil;
    const int py_level = level == LogLevel::kDebug     ? 10
                         : level == LogLevel::kInfo    ? 20
                         : level == LogLevel::kWarning ? 30
                                                       : 40;
    py::module_::import("logging").attr("getLogger")().attr("log")(py_level, message);
  }
};

class FeedbackHost {
 public:
  FeedbackHost(py::object root, bool build) {
    FeedbackHooks hooks;
    hooks.controller_active = [this] { return controller_active; };
    hooks.was_deactivated = [this] { return was_deactivated; };
    hooks.stop_event_set = [this] { return stop_event; };
    hooks.flip_camera = [this] { return flip_camera; };
    feedback_ =
        build ? gestrix::feedback::build_tk_rail(std::move(root), clock_, log_, std::move(hooks))
              : std::make_unique<TkFeedback>(std::move(root), clock_, log_, std::move(hooks));
  }

  TkFeedback& feedback() { return *feedback_; }
  Rail& rail() { return *feedback_; }

  // The main loop's use of the rail: poll, stop check, pump; ends the rail.
  std::string run(double max_seconds) {
    const double until = clock_.now() + max_seconds;
    std::string reason = "timeout";
    while (clock_.now() < until) {
      if (rail().stop_pressed()) {
        log_.info("Stopping: rail stop button");
        reason = "stopped";
        break;
      }
      rail().pump();
      py::gil_scoped_release nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rail().close();
    return reason;
  }

  // Writes a slot from a thread that holds no GIL, as the capture side would.
  void set_emoji_from_thread(const std::string& emoji, const std::string& position) {
    py::gil_scoped_release nogil;
    std::thread([this, emoji, position] { rail().set_emoji(emoji, position); }).join();
  }

  bool controller_active = false;
  bool was_deactivated = false;
  bool flip_camera = false;
  bool stop_event = false;

 private:
  WallClock clock_;
  PythonLog log_;
  std::unique_ptr<TkFeedback> feedback_;
};

}  // namespace

PYBIND11_MODULE(feedback_host, m) {
  m.doc() = "Test stand-in owner of the engine's feedback windows.";
  py::class_<FeedbackHost> cls(m, "FeedbackHost");
  cls.def(py::init<py::object, bool>(), py::arg("root") = py::none(), py::arg("build") = true);
  gestrix::feedback::def_feedback_face(cls,
                                       [](FeedbackHost& h) -> TkFeedback& { return h.feedback(); });
  cls.def_readwrite("controller_active", &FeedbackHost::controller_active);
  cls.def_readwrite("was_deactivated", &FeedbackHost::was_deactivated);
  cls.def_readwrite("flip_camera", &FeedbackHost::flip_camera);
  cls.def_readwrite("stop_event", &FeedbackHost::stop_event);
  cls.def("run", &FeedbackHost::run, py::arg("max_seconds"));
  // The Rail port as the engine's C++ sees it.
  cls.def("rail_set_emoji", [](FeedbackHost& h, const std::string& e, const std::string& p) {
    h.rail().set_emoji(e, p);
  });
  cls.def("rail_set_active", [](FeedbackHost& h, bool a) { h.rail().set_active(a); });
  cls.def("rail_after", [](FeedbackHost& h, int ms, std::function<void()> fn) {
    h.rail().after(ms, std::move(fn));
  });
  cls.def("rail_stop_pressed", [](FeedbackHost& h) { return h.rail().stop_pressed(); });
  cls.def("rail_screen_width", [](FeedbackHost& h) { return h.rail().screen_width(); });
  cls.def("rail_pump", [](FeedbackHost& h) { h.rail().pump(); });
  cls.def("rail_close", [](FeedbackHost& h) { h.rail().close(); });
  cls.def("set_emoji_from_thread", &FeedbackHost::set_emoji_from_thread);
  cls.def_property_readonly("pending_timers",
                            [](FeedbackHost& h) { return h.feedback().pending_timers(); });
  cls.def_property_readonly("closed", [](FeedbackHost& h) { return h.feedback().closed(); });
}
