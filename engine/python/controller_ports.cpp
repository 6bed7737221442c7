#include "engine/python/controller_ports.hpp"

#include <string>

#include "engine/tracking/handtrack_adapters.hpp"
#include "engine/tracking/headless_rail.hpp"
#include "engine/tracking/opencv_camera.hpp"
#include "engine/tracking/opencv_preview.hpp"
#include "engine/tracking/settings.hpp"

namespace gestrix::python {
namespace {

using namespace pybind11::literals;

// Input and platform services for a host without the platform layer: nothing
// is posted and no application answers.
class NoInput : public InputSink {
 public:
  void press(std::string_view) override {}
  void chord(std::string_view, std::string_view) override {}
  void key_down(std::string_view) override {}
  void key_up(std::string_view) override {}
  void wheel(int) override {}
};

class NoPlatform : public Platform {
 public:
  std::optional<std::string> frontmost_app_id() override { return std::nullopt; }
  std::string zoom_modifier() override { return "ctrl"; }
  ScrollResult emit_scroll(int, int, std::string_view, bool, int) override {
    return ScrollResult::kUnavailable;
  }
  std::optional<bool> mouse_left_pressed() override { return std::nullopt; }
};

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
  p.input = std::make_shared<NoInput>();
  p.platform = std::make_shared<NoPlatform>();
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
  p.make_rail = [] { return std::make_unique<HeadlessRail>(); };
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

void bind_rail_face(py::class_<Controller>& cls) {
  cls.def("poll_stop_button", [](Controller& c) { c.core->poll_stop_button(); });
  cls.def("request_stop", [](Controller& c) { c.core->request_stop(); });
}

}  // namespace gestrix::python
