#include "engine/app/compose.hpp"

#include <utility>

#include "engine/adapters/handtrack_adapters.hpp"
#include "engine/adapters/opencv_camera.hpp"
#include "engine/adapters/opencv_preview.hpp"
#include "engine/tk/tk_feedback.hpp"
#include "engine/tracking/settings.hpp"
#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace gestrix::app {

BuiltEngine build_controller(const ControllerSettings& settings, EngineHost host) {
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
  HandtrackModels models = make_handtrack_models();
  p.make_detector = std::move(models.make_detector);
  p.make_landmarker = std::move(models.make_landmarker);
  p.make_sequence = [log = host.log](bool activation, const GestureEntry& entry) {
    return make_configured_sequence(activation, entry, *log);
  };
  // The controller builds its rail once its camera is open, and owns it;
  // this keeps its concrete type for the windows wired below.
  auto built_rail = std::make_shared<feedback::TkFeedback*>(nullptr);
  p.make_rail = [platform, built_rail, tk = host.tk, root = host.tk_root, clock = host.clock,
                 log = host.log]() -> std::unique_ptr<Rail> {
    py::gil_scoped_acquire gil;
    feedback::FeedbackHooks hooks;
    hooks.mouse_left_pressed = [platform] { return platform->mouse_left_pressed(); };
    std::unique_ptr<feedback::TkFeedback> rail =
        tk ? feedback::build_tk_rail(tk, *clock, *log, std::move(hooks))
           : feedback::build_tk_rail(root, *clock, *log, std::move(hooks));
    *built_rail = rail.get();
    return rail;
  };
  p.make_preview = [log = host.log] { return std::make_unique<OpenCvPreview>(log); };
  p.show_error = tk::show_error;
  p.print = std::move(host.print);
  p.host = std::move(host.hooks);

  BuiltEngine out;
  out.controller = std::make_unique<HandGestureController>(settings, std::move(p));
  out.rail = *built_rail;
  GestureActions* actions = out.controller->actions();
  if (host.zoom_method_for && actions != nullptr) {
    actions->set_zoom_method_lookup(std::move(host.zoom_method_for));
  }
  // Swipes show their emoji in the rail's swipe overlay.
  if (auto* rail = out.rail; rail != nullptr && actions != nullptr) {
    actions->set_swipe_overlay([rail](const std::string& emoji, int duration_ms) {
      rail->show_swipe(emoji, duration_ms);
    });
  }
  return out;
}

}  // namespace gestrix::app
