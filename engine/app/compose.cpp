#include "engine/app/compose.hpp"

#include <utility>

#include "engine/adapters/handtrack_adapters.hpp"
#include "engine/adapters/opencv_camera.hpp"
#include "engine/adapters/opencv_preview.hpp"
#include "engine/feedback/tk_feedback.hpp"
#include "engine/tracking/settings.hpp"
#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace gestrix::app {
namespace {

#if !GESTRIX_HAVE_HANDTRACK
// Without the native tracker no hand is ever seen.
class NoHands : public HandLandmarker {
 public:
  void process(const cv::Mat&, std::vector<LandmarkHand>& hands) override { hands.clear(); }
};

class NoFingers : public FingerDetector {
 public:
  void find_hands(const cv::Mat&, std::vector<DetectedHand>& hands) override { hands.clear(); }
  FingerFlags fingers_up(const DetectedHand&) override { return {}; }
};
#endif

}  // namespace

std::unique_ptr<HandGestureController> build_controller(const ControllerSettings& settings,
                                                        EngineHost host) {
  configure_opencv_for_engine();
  ControllerPorts p;
  p.clock = host.clock;
  p.log = host.log;
  // One X connection for keys and scrolls keeps them in order.
  const auto connection = osbackend::default_connection();
  p.input = std::make_shared<osbackend::XTestInputSink>(connection);
  auto platform = std::make_shared<osbackend::X11Platform>(connection);
  p.platform = platform;
  p.open_camera = [log = host.log](int camera_id) { return open_camera(camera_id, *log); };
#if GESTRIX_HAVE_HANDTRACK
  HandtrackModels models = make_handtrack_models();
  p.make_detector = std::move(models.make_detector);
  p.make_landmarker = std::move(models.make_landmarker);
#else
  p.make_detector = [](double, double, int) { return std::make_unique<NoFingers>(); };
  p.make_landmarker = [](const LandmarkerOptions&) { return std::make_unique<NoHands>(); };
#endif
  p.make_sequence = [log = host.log](bool activation, const GestureEntry& entry) {
    return make_configured_sequence(activation, entry, *log);
  };
  p.make_rail = [platform, tk = host.tk, root = host.tk_root, clock = host.clock,
                 log = host.log]() -> std::unique_ptr<Rail> {
    py::gil_scoped_acquire gil;
    feedback::FeedbackHooks hooks;
    hooks.mouse_left_pressed = [platform] { return platform->mouse_left_pressed(); };
    if (tk) return feedback::build_tk_rail(tk, *clock, *log, std::move(hooks));
    return feedback::build_tk_rail(root, *clock, *log, std::move(hooks));
  };
  p.make_preview = [] { return std::make_unique<OpenCvPreview>(); };
  p.show_error = tk::show_error;
  p.print = std::move(host.print);
  p.late_checks = std::move(host.late_checks);
  p.check_interrupt = std::move(host.check_interrupt);
  p.describe_error = std::move(host.describe_error);

  auto controller = std::make_unique<HandGestureController>(settings, std::move(p));
  if (host.zoom_method_for && controller->actions() != nullptr) {
    controller->actions()->set_zoom_method_lookup(std::move(host.zoom_method_for));
  }
  // Swipes show their emoji in the rail's swipe overlay.
  if (auto* rail = dynamic_cast<feedback::TkFeedback*>(controller->rail());
      rail != nullptr && controller->actions() != nullptr) {
    controller->actions()->set_swipe_overlay([rail](const std::string& emoji, int duration_ms) {
      rail->show_swipe(emoji, duration_ms);
    });
  }
  return controller;
}

}  // namespace gestrix::app
