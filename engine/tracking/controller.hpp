// The engine's one controller: opens the camera, builds the hand models, the
// gesture sequences, the gesture actions and the side rail, starts the
// capture thread, and runs the frame loop with its preview until the rail
// asks it to stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/actions/gesture_actions.hpp"
#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/capture.hpp"
#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// The settings in force, every level clamped. The mode's switches start as
// its table entry has them.
struct ControllerSettings : TuningChoices {
  int camera_id = 0;
  double detection_confidence = 0.5;
  double min_track_confidence = 0.7;
  bool flip_camera = false;
  ControlMode control_mode = kDefaultControlMode;
  ActivationGesture activation = kDefaultActivationGesture;
  DeactivationGesture deactivation = kDefaultDeactivationGesture;
};

// Thrown by HostHooks::check_interrupt to end the loop the way an interrupt
// does: the shutdown runs, then it passes on. Not a std::exception, so the
// loop's error handler does not take it. Construction passes it on too,
// when the camera error box was interrupted.
struct Interrupted {};

// What the runtime hosting the engine (the Python module) adds to the
// controller's life; the controller works without any of them.
struct HostHooks {
  // Checks of the caller's values that construction makes once the camera
  // is open (a failure there releases the camera).
  std::function<void()> late_checks;
  // The text an error that ended the loop is logged with, or nothing when
  // it is an interrupt that must pass on after the shutdown. Unset: what().
  std::function<std::optional<std::string>(const std::exception&)> describe_error;
  // Called once per pass of the loop; throws Interrupted to stop it.
  std::function<void()> check_interrupt;
};

struct ControllerPorts {
  std::function<std::unique_ptr<Camera>(int camera_id)> open_camera;
  std::function<std::unique_ptr<FingerDetector>(double detection_con, double min_track_con,
                                                int max_hands)>
      make_detector;
  LandmarkerFactory make_landmarker;
  // A recogniser for the activation (true) or deactivation (false) gesture
  // of this table entry.
  std::function<std::unique_ptr<GestureRecogniser>(bool activation, const GestureEntry& entry)>
      make_sequence;
  // Builds the side rail (and the hidden swipe overlay) in its idle colour.
  std::function<std::unique_ptr<Rail>()> make_rail;
  std::function<std::unique_ptr<Preview>()> make_preview;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Log> log;
  std::shared_ptr<InputSink> input;
  std::shared_ptr<Platform> platform;
  // Shows the camera error box; false when no box could be shown. An
  // interrupt while it waits (Interrupted, or an error describe_error calls
  // one) passes on.
  std::function<bool(const std::string& title, const std::string& text)> show_error;
  // Standard output of the process.
  std::function<void(const std::string& line)> print;
  std::function<void(double seconds)> sleep;
  HostHooks host;
};

// Texts of the camera failure path: the device's.
inline constexpr const char* kCameraErrorTitle = "Camera Error";
extern const char* const kCameraErrorText;
extern const char* const kCameraErrorPrinted;
extern const char* const kCameraErrorLog;

// What a camera that did not open is reported with: the box's text, the
// line printed when no box can be shown, and the log line.
struct CameraErrorTexts {
  std::string box;
  std::string printed;
  std::string log;
};

// For the device, the texts above; for a recording played in its place, that
// the recording (named, quoted) could not be opened, since advice about the
// device would send its user the wrong way.
CameraErrorTexts camera_error_texts(int camera_id, const std::optional<RecordingSource>& recording);
inline constexpr const char* kPreviewName = "Hand Gesture Controller";
inline constexpr int kPreviewWidth = 320;
inline constexpr int kPreviewHeight = 240;

// run called a second time, or from a thread that did not build the
// controller.
class RunRefused : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// How long the frame loop waits without a frame before it warns that the
// camera stopped delivering.
inline constexpr double kCameraSilenceWarning = 3.0;

// The longest the frame loop waits for a frame before it checks the stop and
// the signals again (and, once the camera is silent, pumps the rail): soon
// enough for a click on the rail, seldom enough that a silent camera costs
// next to nothing.
inline constexpr double kIdlePumpPeriod = 0.1;

// The longest the shutdown waits for the capture thread: short enough that
// a read stuck in the camera's driver leaves the engine time to end within
// a second of a stop signal.
inline constexpr double kCaptureJoinTimeout = 0.5;

class HandGestureController {
 public:
  HandGestureController(const ControllerSettings& settings, ControllerPorts ports);
  ~HandGestureController();
  HandGestureController(const HandGestureController&) = delete;
  HandGestureController& operator=(const HandGestureController&) = delete;

  bool camera_ready() const { return camera_ready_; }
  const ControllerSettings& settings() const { return settings_; }

  // Runs the frame loop until the rail's stop, an error or an interrupt.
  // Once only, on the thread that built the controller: a second call, or a
  // call from another thread, throws RunRefused and changes nothing.
  void run();
  // The text of the error that ended the loop, if one did.
  const std::optional<std::string>& run_error() const { return run_error_; }
  bool finished() const { return state_ == RunState::kFinished; }
  // Lets go of held input, stops the capture thread, releases the camera and
  // closes the windows; afterwards the controller sends no input. While run
  // is looping it only asks the loop to stop (the loop then does the rest).
  // Safe to call any number of times, in any state.
  void close();
  // One pass of the pipeline (the annotated frame, or nothing).
  std::optional<cv::Mat> process_frame();
  void poll_stop_button();
  void request_stop();
  bool stop_requested() const { return stop_requested_; }

  // The parts; null on a controller whose camera did not open.
  FramePipeline* pipeline() { return pipeline_.get(); }
  Activation* activation() { return activation_.get(); }
  GestureActions* actions() { return actions_.get(); }
  FingerDetector* detector() { return detector_.get(); }
  GestureRecogniser* activation_seq() { return activation_seq_.get(); }
  GestureRecogniser* deactivation_seq() { return deactivation_seq_.get(); }
  FrameQueue* frame_queue() { return queue_.get(); }
  CaptureThread* capture_thread() { return capture_.get(); }
  SharedCamera* camera() { return camera_.get(); }
  Rail* rail() { return rail_.get(); }
  Log& log() { return *ports_.log; }

 private:
  void build(const ControllerSettings& settings);
  void camera_failure(const std::optional<RecordingSource>& recording);
  enum class RunState { kIdle, kRunning, kFinished };

  void claim_run();
  void loop();
  void shutdown();

  ControllerSettings settings_;
  ControllerPorts ports_;
  bool camera_ready_ = false;
  std::atomic<bool> stop_requested_ = false;
  std::atomic<RunState> state_ = RunState::kIdle;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::optional<std::string> run_error_;
  std::shared_ptr<SharedCamera> camera_;
  std::unique_ptr<FingerDetector> detector_;
  std::unique_ptr<GestureRecogniser> activation_seq_;
  std::unique_ptr<GestureRecogniser> deactivation_seq_;
  std::unique_ptr<GestureActions> actions_;
  std::unique_ptr<Activation> activation_;
  std::unique_ptr<Rail> rail_;
  std::shared_ptr<FrameQueue> queue_;
  std::unique_ptr<FramePipeline> pipeline_;
  std::unique_ptr<CaptureThread> capture_;
  std::unique_ptr<Preview> preview_;
};

}  // namespace gestrix
