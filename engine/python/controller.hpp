// The Python face of the engine's controller.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "engine/tk/tk_overlays.hpp"
#include "engine/tracking/controller.hpp"

namespace gestrix::python {

namespace py = pybind11;

// The constructor's fifteen values as the caller gave them.
struct ControllerArgs {
  py::object camera_id, detection_confidence, min_track_confidence, root, preferred_hand,
      flip_camera, activation, deactivation, control_mode, swipe_target, swipe_axis,
      zoom_sensitivity, drag_sensitivity, scroll_sensitivity, swipe_sensitivity;
};

// Thread rules. A controller is built on the main thread (its windows, Tk's
// and the preview's, work only there: elsewhere the interpreter's exit would
// abort in Tk and the preview would hang), and belongs to it: run, and every
// field and method that reaches the pipeline, the models or the gesture
// state, refuse (RuntimeError) from any other thread, where they would race
// the frame loop. From other threads a host may close() a running loop (it
// stops at its next pass and lets go; an idle controller is closed on its
// own thread, or by the interpreter's exit), set or read stop_requested,
// and show overlays through the *_safe methods, which hand the work to the
// windows' thread.
class Controller {
 public:
  explicit Controller(const ControllerArgs& args);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void run();
  // Lets go of held input and frees the camera, the thread and the windows.
  void close();

  // The parts behind the fields; a controller whose camera never opened has
  // none, and its fields do not exist (AttributeError naming the field).
  // Each refuses another thread (check_thread), naming |caller| or else the
  // field.
  FramePipeline& pipeline(const char* field, const char* caller = nullptr);
  Activation& activation(const char* field, const char* caller = nullptr);
  GestureActions& actions(const char* field, const char* caller = nullptr);
  // The windows only a Python host asks for, beside the rail; a controller
  // without a Tk rail has none.
  feedback::TkOverlays& overlays(const char* field);
  // Refuses |what| on a thread other than the one that built the controller.
  void check_thread(const char* what) const;
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  // True while run() loops on the owner thread.
  bool running() const { return running_.load(); }

  py::object root;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Log> log;
  // A Python error (an interrupt) that ended the loop, raised once the
  // shutdown is done, or the construction, raised once its parts are freed.
  std::optional<py::error_already_set> pending_error;
  std::unique_ptr<HandGestureController> core;

 private:
  static ControllerSettings normalise(const ControllerArgs& args);
  // Raises pending_error (with the GIL held).
  [[noreturn]] void raise_pending_error();

  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> running_{false};

  // Goes before |core|, whose rail it uses.
  std::unique_ptr<feedback::TkOverlays> overlays_;
};

// Called by the frame loop once its windows stand: from then on, a library
// that calls exit() while a loop runs ends the process at once, after
// letting go of held input, instead of crashing in the clean-up.
void guard_exit_while_running();

// The ten engine options as the module shows them.
py::tuple engine_options_tuple();
// Registers HandGestureController (and the engine options) on the module.
void bind_controller(py::module_& m);

}  // namespace gestrix::python
