#include "engine/tracking/controller.hpp"

#include <chrono>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace gestrix {

// The two causes on Linux: this user may not open the video device, or
// another program holds it.
const char* const kCameraErrorText =
    "Could not access the camera.\n"
    "\n"
    "Please:\n"
    "- Make sure this user may open the camera (/dev/video*): add it to the \"video\" group "
    "(sudo usermod -aG video $USER), then log in again\n"
    "- Quit any other program using the camera\n"
    "- Re-launch and try again.";
const char* const kCameraErrorPrinted = "Camera Error: Cannot access camera.";
const char* const kCameraErrorLog =
    "Camera unavailable. This user must be able to open the video device (/dev/video*): add it "
    "to the \"video\" group (sudo usermod -aG video $USER) and log in again; quit any other "
    "program using the camera, then relaunch.";

namespace {

// `text` in double quotes, readable whatever it holds: quotes, backslashes,
// control characters and bytes that are not UTF-8 are written as escapes, so
// the line stays one valid line for every window and log that shows it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length of a valid UTF-8 sequence starting here (0: none).
    std::size_t length = 0;
    if (byte >= 0x20 && byte < 0x7f) {
      length = 1;
    } else if (byte >= 0xc2 && byte <= 0xf4) {
      const std::size_t want = byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
      if (i + want <= text.size()) {
        length = want;
        for (std::size_t k = 1; k < want; ++k) {
          if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) length = 0;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((byte == 0xe0 && second < 0xa0) || (byte == 0xed && second >= 0xa0) ||
            (byte == 0xf0 && second < 0x90) || (byte == 0xf4 && second >= 0x90)) {
          length = 0;
        }
      }
    }
    if (length == 1 && (byte == '"' || byte == '\\')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (length > 0) {
      out.append(text.substr(i, length));
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
    i += length > 0 ? length : 1;
  }
  return out + '"';
}

}  // namespace

CameraErrorTexts camera_error_texts(int camera_id,
                                    const std::optional<RecordingSource>& recording) {
  if (!recording) return {kCameraErrorText, kCameraErrorPrinted, kCameraErrorLog};
  std::string what = "the recording " + quoted(recording->source);
  if (!recording->named_by.empty()) what += " given by " + recording->named_by;
  what += " for camera " + std::to_string(camera_id);
  // A recording is a video file or the numbered frames of a pattern
  // (frame_%03d.jpg, from 0 or 1).
  const std::string check =
      "the video file, or the first frame of the image sequence, exists and can be read";
  CameraErrorTexts texts;
  texts.box = "Could not open " + what + ".\n\nPlease:\n- Check that " + check + "\n";
  if (!recording->named_by.empty()) {
    texts.box += "- Or unset " + recording->named_by + " to use the camera itself\n";
  }
  texts.box += "- Re-launch and try again.";
  texts.printed = "Camera Error: Could not open " + what + ".";
  texts.log =
      "Camera unavailable. Could not open " + what + ": check that " + check + ", then relaunch.";
  return texts;
}

HandGestureController::HandGestureController(const ControllerSettings& settings,
                                             ControllerPorts ports)
    : settings_(settings), ports_(std::move(ports)) {
  if (!ports_.sleep) {
    ports_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  }
  std::unique_ptr<Camera> camera = ports_.open_camera(settings.camera_id);
  const std::optional<RecordingSource> recording = camera->recording();
  camera_ = std::make_shared<SharedCamera>(std::move(camera));
  if (!camera_->is_opened()) {
    camera_failure(recording);
    return;
  }
  camera_ready_ = true;
  try {
    build(settings);
  } catch (...) {
    // Nothing else would free the device before the process ends.
    camera_->release();
    throw;
  }
}

HandGestureController::~HandGestureController() {
  try {
    close();
  } catch (...) {
    // Nobody is left to tell; the input sink still lets its keys up.
  }
  capture_.reset();  // stops and joins (or lets go of) the capture thread
  if (camera_ && !camera_->released()) camera_->release();
}

void HandGestureController::camera_failure(const std::optional<RecordingSource>& recording) {
  const CameraErrorTexts texts = camera_error_texts(settings_.camera_id, recording);
  bool shown = false;
  try {
    shown = ports_.show_error && ports_.show_error(kCameraErrorTitle, texts.box);
  } catch (const Interrupted&) {
    camera_->release();
    throw;
  } catch (const std::exception& e) {
    // An interrupt while the box waited (a stop signal) ends the
    // construction as it ends the loop.
    if (ports_.host.describe_error && !ports_.host.describe_error(e)) {
      camera_->release();
      throw Interrupted{};
    }
    shown = false;
  }
  if (!shown) ports_.print(texts.printed);
  ports_.log->error(texts.log);
  camera_->release();
}

void HandGestureController::build(const ControllerSettings& s) {
  Log& log = *ports_.log;
  detector_ = ports_.make_detector(s.detection_confidence, s.min_track_confidence, 1);
  const LandmarkerOptions first_options{2, s.detection_confidence, s.min_track_confidence, 0,
                                        false};
  std::unique_ptr<HandLandmarker> landmarker = ports_.make_landmarker(first_options);

  const ControlModeEntry& mode = entry_of(s.control_mode);
  log.info("Control mode: " + std::string(mode.label));
  ActionsConfig config;
  config.zoom_enabled = mode.zoom;
  config.pan_enabled = mode.pan;
  config.swipe_enabled = mode.swipe;
  config.scroll_enabled = mode.scroll;
  static_cast<TuningChoices&>(config) = s;
  // The gesture actions write the swipe line as they set up their swipe.
  actions_ = std::make_unique<GestureActions>(
      config, ActionPorts{*ports_.input, *ports_.platform, *ports_.clock, log, nullptr});

  activation_seq_ = ports_.make_sequence(true, entry_of(s.activation));
  deactivation_seq_ = ports_.make_sequence(false, entry_of(s.deactivation));
  char line[160];
  std::snprintf(line, sizeof line,
                "Sensitivity: zoom %d, drag %d, scroll %d, swipe %d (3 = default)",
                s.zoom_sensitivity, s.drag_sensitivity, s.scroll_sensitivity, s.swipe_sensitivity);
  log.info(line);
  log.info("Activation gesture:   " + activation_seq_->label());
  log.info("Deactivation gesture: " + deactivation_seq_->label());

  activation_ = std::make_unique<Activation>(*activation_seq_, *deactivation_seq_, *actions_, log);
  queue_ = std::make_shared<FrameQueue>(2);
  if (ports_.host.late_checks) ports_.host.late_checks();

  rail_ = ports_.make_rail();
  actions_->set_rail(rail_.get());
  pipeline_ = std::make_unique<FramePipeline>(
      PipelinePorts{*queue_, *detector_, ports_.make_landmarker, *ports_.clock, log, *rail_,
                    *actions_, *activation_, ports_.sleep},
      std::move(landmarker), first_options, s.flip_camera);
  capture_ = std::make_unique<CaptureThread>(
      camera_, queue_, CapturePauses{},
      [log = ports_.log](const std::string& text) { log->warning(text); });
  capture_->start();
}

std::optional<cv::Mat> HandGestureController::process_frame() {
  if (!pipeline_) throw std::logic_error("the camera never opened");
  if (finished()) throw ActionsClosed();
  return pipeline_->process_frame();
}

void HandGestureController::request_stop() {
  stop_requested_ = true;
  ports_.log->info("Stop requested from the side rail");
}

void HandGestureController::poll_stop_button() {
  if (stop_requested_ || !rail_) return;
  // The rail logs the request when it sees it.
  if (rail_->stop_pressed()) stop_requested_ = true;
}

void HandGestureController::claim_run() {
  if (std::this_thread::get_id() != owner_) {
    throw RunRefused("run must be called on the thread that built the controller");
  }
  RunState idle = RunState::kIdle;
  if (state_.compare_exchange_strong(idle, RunState::kRunning)) return;
  if (idle == RunState::kRunning) throw RunRefused("run is already running");
  throw RunRefused("this controller has already run; build a new one to run again");
}

void HandGestureController::run() {
  if (!camera_ready_) {
    ports_.log->error("Not starting: the camera never opened.");
    return;
  }
  claim_run();
  try {
    try {
      loop();
    } catch (const std::exception& e) {
      const std::optional<std::string> text = ports_.host.describe_error
                                                  ? ports_.host.describe_error(e)
                                                  : std::optional<std::string>(e.what());
      if (!text) throw;
      run_error_ = *text;
      ports_.log->error("Error: " + *text);
    }
  } catch (...) {
    shutdown();
    throw;
  }
  shutdown();
}

void HandGestureController::close() {
  if (!camera_ready_) return;
  RunState idle = RunState::kIdle;
  if (!state_.compare_exchange_strong(idle, RunState::kFinished)) {
    // Running: the loop's own shutdown lets go at its next pass.
    if (idle == RunState::kRunning) stop_requested_ = true;
    return;
  }
  shutdown();
}

void HandGestureController::loop() {
  Log& log = *ports_.log;
  Clock& clock = *ports_.clock;
  preview_ = ports_.make_preview();
  preview_->create(kPreviewName, kPreviewWidth, kPreviewHeight);

  std::int64_t taken = pipeline_->frames_taken();
  double last_frame_at = clock.now();
  bool silence_reported = false;
  for (;;) {
    if (ports_.host.check_interrupt) ports_.host.check_interrupt();
    poll_stop_button();
    if (stop_requested_) {
      log.info("Stopping: rail stop button");
      break;
    }
    // Waits for the camera rather than polling it; the wait ends at least
    // once a pump period, so a silent camera still gets the rail pumped and
    // the stop checked.
    std::optional<cv::Mat> frame;
    const bool arrived = queue_->wait_for_frame(std::chrono::duration<double>(kIdlePumpPeriod));
    if (arrived) frame = pipeline_->process_frame();
    if (pipeline_->frames_taken() != taken) {
      taken = pipeline_->frames_taken();
      last_frame_at = clock.now();
      silence_reported = false;
    } else if (clock.now() - last_frame_at >= kCameraSilenceWarning) {
      // A camera that stopped delivering (unplugged, or its thread died):
      // say so once.
      if (!silence_reported) {
        // A silent camera brings no frame that would let a held key up.
        actions_->release_synthetic_input();
        log.warning("Camera stopped delivering frames");
        silence_reported = true;
      }
    }
    // A camera that is quiet, even for a moment, brings no frame to pump the
    // windows with: they still take their events once a wait period (a click
    // on the rail's stop button, the preview's repaint once uncovered).
    if (!arrived) {
      preview_->pump();
      rail_->pump();
    }
    if (!frame || frame->empty()) continue;
    cv::Mat small;
    cv::resize(*frame, small, cv::Size(kPreviewWidth, kPreviewHeight));
    preview_->show(kPreviewName, small);
    const int screen_width = rail_->screen_width();
    preview_->move(kPreviewName, screen_width - (kRailWidth + 28) - kPreviewWidth - 10, 0);
    preview_->pump();
    rail_->pump();
  }
}

void HandGestureController::shutdown() {
  state_ = RunState::kFinished;
  // Lets go of everything held and refuses any input asked for afterwards.
  actions_->close();
  capture_->request_stop();
  // A read that waits for its frame's time ends now; one stuck inside a
  // driver is waited for only briefly, and lets the device go itself when it
  // returns: the stop never waits on the camera.
  camera_->interrupt();
  if (capture_->is_alive()) {
    capture_->join_for(std::chrono::duration<double>(kCaptureJoinTimeout));
  }
  camera_->release();
  if (preview_) preview_->destroy_all();
  rail_->close();
}

}  // namespace gestrix
