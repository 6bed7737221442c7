#include "engine/python/controller_ports.hpp"

#include <string>

#include "engine/feedback/feedback_face.hpp"
#include "engine/feedback/tk_feedback.hpp"
#include "engine/python/bindings.hpp"
#include "engine/tracking/handtrack_adapters.hpp"
#include "engine/tracking/opencv_camera.hpp"
#include "engine/tracking/opencv_preview.hpp"
#include "engine/tracking/settings.hpp"
#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace gestrix::python {
namespace {

using namespace pybind11::literals;

#if !GESTRIX_HAVE_HANDTRACK
// Without the native tracker no hand is ever seen.
class NoHands : public HandLandmarker {
 public:
  std::vector<LandmarkHand> process(const cv::Mat&) override { return {}; }
};

class NoFingers : public FingerDetector {
 public:
  std::vector<DetectedHand> find_hands(const cv::Mat&) override { return {}; }
  FingerFlags fingers_up(const DetectedHand&) override { return {}; }
};
#endif

bool show_camera_error(const std::string& title, const std::string& text) {
  py::gil_scoped_acquire gil;
  try {
    py::module_::import("tkinter.messagebox").attr("showerror")(title, text);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

}  // namespace

ControllerPorts make_ports(Controller& self, const ControllerArgs& args) {
  ControllerPorts p;
  p.clock = self.clock;
  p.log = self.log;
  // One X connection for keys and scrolls keeps them in order.
  const auto connection = osbackend::default_connection();
  p.input = std::make_shared<osbackend::XTestInputSink>(connection);
  auto platform = std::make_shared<osbackend::X11Platform>(connection);
  p.platform = platform;
  p.open_camera = [log = self.log](int camera_id) { return open_camera(camera_id, *log); };
#if GESTRIX_HAVE_HANDTRACK
  p.make_detector = make_handtrack_detector;
  p.make_landmarker = make_handtrack_landmarker;
#else
  p.make_detector = [](double, double, int) { return std::make_unique<NoFingers>(); };
  p.make_landmarker = [](const LandmarkerOptions&) { return std::make_unique<NoHands>(); };
#endif
  p.make_sequence = [clock = self.clock, log = self.log](bool activation, const std::string& word) {
    return make_configured_sequence(activation, word, *clock, *log);
  };
  p.make_rail = [&self, root = args.root, platform]() -> std::unique_ptr<Rail> {
    py::gil_scoped_acquire gil;
    // The rail is built while the controller is: its questions find no
    // armed state until the controller stands.
    feedback::FeedbackHooks hooks;
    hooks.controller_active = [&self] {
      return self.core && self.core->activation() &&
             self.core->activation()->state.controller_active;
    };
    hooks.was_deactivated = [&self] {
      return self.core && self.core->activation() && self.core->activation()->state.was_deactivated;
    };
    hooks.stop_event_set = [&self] {
      return self.core && self.core->capture_thread() &&
             self.core->capture_thread()->stop_requested();
    };
    hooks.flip_camera = [&self] {
      return self.core && self.core->pipeline() && self.core->pipeline()->flip_camera;
    };
    hooks.mouse_left_pressed = [platform] { return platform->mouse_left_pressed(); };
    return feedback::build_tk_rail(root, *self.clock, *self.log, std::move(hooks));
  };
  p.make_preview = [] { return std::make_unique<OpenCvPreview>(); };
  p.show_error = show_camera_error;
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

void connect_swipe_overlay(Controller& self) {
  auto* tk = dynamic_cast<feedback::TkFeedback*>(self.core->rail());
  if (tk == nullptr || self.core->actions() == nullptr) return;
  self.core->actions()->set_swipe_overlay(
      [tk](const std::string& emoji, int duration_ms) { tk->show_swipe(emoji, duration_ms); });
}

void connect_zoom_method_lookup(Controller& self) {
  if (self.core->actions() == nullptr) return;
  self.core->actions()->set_zoom_method_lookup(
      [log = self.log](const std::optional<std::string>& app_id) -> std::string {
        py::gil_scoped_acquire gil;
        const ZoomMethod method =
            module_zoom_method(py::module_::import("gestrix"), app_id.value_or(""), *log);
        return std::string(zoom_method_name(method));
      });
}

void bind_rail_face(py::class_<Controller>& cls) {
  feedback::def_feedback_face(cls, [](Controller& c, const char* field) -> feedback::TkFeedback& {
    return feedback::tk_feedback_of(c.core->rail(), field);
  });
}

}  // namespace gestrix::python
