#include "engine/tracking/controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using namespace gestrix::testing;

// A rail whose stop button is pressed after a number of polls or pumps.
class StopRail : public FakeRail {
 public:
  int polls_before_stop = -1;
  int pumps_before_stop = -1;
  std::vector<std::string>* events = nullptr;
  bool stop_pressed() override {
    if (polls_before_stop == 0) return true;
    if (polls_before_stop > 0) --polls_before_stop;
    return pumps_before_stop == 0 ? true : stop;
  }
  void pump() override {
    FakeRail::pump();
    if (pumps_before_stop > 0) --pumps_before_stop;
  }
  void close() override { events->push_back("rail closed"); }
};

ControllerSettings default_settings() {
  return ControllerSettings{};
}

struct ControllerTest : ::testing::Test {
  std::vector<std::string> events;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<WallClock> clock = std::make_shared<WallClock>();
  bool camera_opens = true;
  int camera_frames = 1000;
  int rails_made = 0;
  StopRail* rail = nullptr;
  std::function<void(StopRail&)> set_up_rail = [](StopRail&) {};
  std::vector<std::string> printed;
  std::vector<std::string> boxes;
  std::function<bool()> box_result = [] { return true; };
  std::function<void()> interrupt = [] {};
  std::vector<LandmarkHand> seen;
  std::shared_ptr<RecordingSink> input = std::make_shared<RecordingSink>();

  // Holds the zoom modifier down as an engaged "scroll" zoom does.
  static void hold_zoom(HandGestureController& c) {
    c.actions()->zoom.active = true;
    c.actions()->press_zoom_modifier();
  }
  std::atomic<int> frames_processed{0};

  ControllerPorts ports() {
    ControllerPorts p;
    p.open_camera = [this](int) {
      auto camera = std::make_unique<FakeCamera>(cv::Size(640, 480), cv::Scalar(10, 20, 30));
      camera->opened = camera_opens;
      camera->frames = camera_frames;
      camera->read_time = std::chrono::milliseconds(1);
      camera->events = &events;
      return camera;
    };
    p.make_detector = [](double, double, int) { return std::make_unique<ScriptedDetector>(); };
    p.make_landmarker = [this](const LandmarkerOptions&) {
      return std::make_unique<ScriptedLandmarker>([this] {
        ++frames_processed;
        return seen;
      });
    };
    p.make_sequence = [](bool activation, const GestureEntry&) {
      return std::make_unique<FakeSequence>(activation ? "Thumb \u2192 L \u2192 Open palm"
                                                       : "Open palm \u2192 tuck thumb, hold");
    };
    p.make_rail = [this] {
      ++rails_made;
      auto r = std::make_unique<StopRail>();
      r->events = &events;
      set_up_rail(*r);
      rail = r.get();
      return r;
    };
    p.make_preview = [this] { return std::make_unique<RecordingPreview>(&events); };
    p.clock = clock;
    p.log = log;
    p.input = input;
    p.platform = std::make_shared<ScriptedPlatform>();
    p.show_error = [this](const std::string& title, const std::string& text) {
      boxes.push_back(title + "|" + text);
      return box_result();
    };
    p.print = [this](const std::string& line) { printed.push_back(line); };
    p.host.check_interrupt = [this] { interrupt(); };
    return p;
  }
};

TEST_F(ControllerTest, WritesTheFiveStartUpLinesAndStartsCapturing) {
  HandGestureController c(default_settings(), ports());
  ASSERT_TRUE(c.camera_ready());
  EXPECT_EQ(
      log->written(),
      (std::vector<std::string>{
          "Control mode: Zoom & Drag",
          "Swipe target: Slides axis=Sideways (0.75 hand widths, floor 0.100, cooldown 1.00s)",
          "Sensitivity: zoom 3, drag 3, scroll 3, swipe 3 (3 = default)",
          "Activation gesture:   Thumb \u2192 L \u2192 Open palm",
          "Deactivation gesture: Open palm \u2192 tuck thumb, hold"}));
  EXPECT_TRUE(c.capture_thread()->is_alive());
  EXPECT_FALSE(rail->active);
  EXPECT_TRUE(c.pipeline()->tracking.search_mode);
  EXPECT_FALSE(c.activation()->state.controller_active);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(c.frame_queue()->size(), 2u);
}

TEST_F(ControllerTest, ACameraThatDoesNotOpenShowsTheBoxAndBuildsNothing) {
  camera_opens = false;
  HandGestureController c(default_settings(), ports());
  EXPECT_FALSE(c.camera_ready());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], std::string("Camera Error|") + kCameraErrorText);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(log->written(), std::vector<std::string>{kCameraErrorLog});
  EXPECT_EQ(events, std::vector<std::string>{"camera released"});
  EXPECT_EQ(rails_made, 0);
  EXPECT_EQ(c.capture_thread(), nullptr);
  c.run();
  EXPECT_EQ(log->written().back(), "Not starting: the camera never opened.");
  EXPECT_EQ(events.size(), 1u);  // no window, no shutdown
}

TEST_F(ControllerTest, WithoutABoxTheCameraErrorIsPrinted) {
  camera_opens = false;
  box_result = []() -> bool { throw std::runtime_error("no display"); };
  HandGestureController c(default_settings(), ports());
  EXPECT_EQ(printed, std::vector<std::string>{kCameraErrorPrinted});
  EXPECT_EQ(log->written(), std::vector<std::string>{kCameraErrorLog});
}

// A recording played in place of the camera names itself when it does not
// open: the advice about the device would send its user the wrong way.
struct RecordingCase {
  const char* label;
  RecordingSource recording;
  std::string shown;  // the recording as the texts give it
};

class RecordingThatDoesNotOpen : public ControllerTest,
                                 public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingThatDoesNotOpen, NamesTheRecordingInTheBoxThePrintedLineAndTheLog) {
  const RecordingCase& c = GetParam();
  camera_opens = false;
  auto p = ports();
  p.open_camera = [this, open = std::move(p.open_camera), &c](int id) {
    std::unique_ptr<Camera> camera = open(id);
    static_cast<FakeCamera&>(*camera).recorded = c.recording;
    return camera;
  };
  ControllerSettings settings = default_settings();
  settings.camera_id = 2;
  const std::string what = "the recording " + c.shown +
                           (c.recording.named_by.empty() ? "" : " given by GESTRIX_CAMERA_2") +
                           " for camera 2";
  const std::string check =
      "the video file, or the first frame of the image sequence, exists and can be read";
  const std::string unset =
      c.recording.named_by.empty() ? "" : "- Or unset GESTRIX_CAMERA_2 to use the camera itself\n";
  {
    HandGestureController controller(settings, p);
    EXPECT_FALSE(controller.camera_ready());
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Camera Error|Could not open " + what + ".\n\nPlease:\n- Check that " +
                          check + "\n" + unset + "- Re-launch and try again.");
  EXPECT_EQ(log->written(), std::vector<std::string>{"Camera unavailable. Could not open " + what +
                                                     ": check that " + check + ", then relaunch."});
  EXPECT_EQ(events, std::vector<std::string>{"camera released"});

  // Without a box, the same in one printed line.
  boxes.clear();
  log->clear();
  box_result = []() -> bool { throw std::runtime_error("no display"); };
  { HandGestureController controller(settings, p); }
  EXPECT_EQ(printed, std::vector<std::string>{"Camera Error: Could not open " + what + "."});
  for (const std::string& text : {boxes[0], printed[0], log->written()[0]}) {
    EXPECT_EQ(text.find("\"video\" group"), std::string::npos) << text;
    EXPECT_EQ(text.find("/dev/video"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingThatDoesNotOpen,
    ::testing::Values(
        RecordingCase{"pattern",
                      {"/tmp/frames/frame_%03d.jpg", "GESTRIX_CAMERA_2"},
                      "\"/tmp/frames/frame_%03d.jpg\""},
        RecordingCase{"file", {"clip.mp4", "GESTRIX_CAMERA_2"}, "\"clip.mp4\""},
        RecordingCase{
            "unicode", {"/tmp/caméra/é.mp4", "GESTRIX_CAMERA_2"}, "\"/tmp/caméra/é.mp4\""},
        // A name that would break the line or the quotes, or is no UTF-8:
        // escaped, so every window and log can show it as one line.
        RecordingCase{"quotes_and_controls",
                      {"a\"b\\c\nd\te\r\x01\x7f.mp4", "GESTRIX_CAMERA_2"},
                      "\"a\\\"b\\\\c\\nd\\te\\x0d\\x01\\x7f.mp4\""},
        RecordingCase{
            "not_utf8",
            {"/tmp/\xff\xc3(\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80.mp4", "GESTRIX_CAMERA_2"},
            "\"/tmp/\\xff\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80.mp4\""},
        RecordingCase{"cut_short", {"end\xe2\x82", "GESTRIX_CAMERA_2"}, "\"end\\xe2\\x82\""},
        // A stand-in a host built itself, named by nothing.
        RecordingCase{"named_by_nothing", {"clip.mp4", ""}, "\"clip.mp4\""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(CameraErrorTexts, TheDeviceKeepsItsAdvice) {
  const CameraErrorTexts texts = camera_error_texts(0, std::nullopt);
  EXPECT_EQ(texts.box, kCameraErrorText);
  EXPECT_EQ(texts.printed, kCameraErrorPrinted);
  EXPECT_EQ(texts.log, kCameraErrorLog);
}

// An interrupt while the box waits for its button ends the construction, the
// camera released, instead of being taken for a box that could not be shown:
// thrown as such, or as an error the host calls one.
TEST_F(ControllerTest, AnInterruptWhileTheCameraBoxWaitsPassesOnWithTheCameraReleased) {
  struct HostInterrupt : std::runtime_error {
    HostInterrupt() : std::runtime_error("interrupt") {}
  };
  const std::vector<std::function<bool()>> interrupts = {[]() -> bool { throw Interrupted{}; },
                                                         []() -> bool { throw HostInterrupt{}; }};
  for (const auto& interrupted : interrupts) {
    events.clear();
    printed.clear();
    camera_opens = false;
    box_result = interrupted;
    auto p = ports();
    p.host.describe_error = [](const std::exception& e) -> std::optional<std::string> {
      if (dynamic_cast<const HostInterrupt*>(&e) != nullptr) return std::nullopt;
      return std::string(e.what());
    };
    EXPECT_THROW(HandGestureController(default_settings(), std::move(p)), Interrupted);
    EXPECT_EQ(events, std::vector<std::string>{"camera released"});
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(rails_made, 0);
  }
}

TEST_F(ControllerTest, AFailureAfterTheCameraOpenedReleasesIt) {
  auto p = ports();
  p.make_rail = []() -> std::unique_ptr<Rail> { throw std::runtime_error("no Tk"); };
  EXPECT_THROW(HandGestureController(default_settings(), std::move(p)), std::runtime_error);
  EXPECT_EQ(events, std::vector<std::string>{"camera released"});
}

TEST_F(ControllerTest, AStopAtTheFirstPassShutsDownInOrder) {
  set_up_rail = [](StopRail& r) { r.polls_before_stop = 0; };
  HandGestureController c(default_settings(), ports());
  c.run();
  EXPECT_EQ(events,
            (std::vector<std::string>{"create Hand Gesture Controller 320x240", "camera released",
                                      "windows destroyed", "rail closed"}));
  EXPECT_EQ(log->written().back(), "Stopping: rail stop button");
  EXPECT_FALSE(c.capture_thread()->is_alive());
}

TEST_F(ControllerTest, FramesAreShownSmallBesideTheRail) {
  set_up_rail = [](StopRail& r) { r.pumps_before_stop = 3; };
  HandGestureController c(default_settings(), ports());
  c.run();
  EXPECT_EQ(std::count(events.begin(), events.end(), "show 320x240"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "move 1518,0"), 3);
}

TEST_F(ControllerTest, AnErrorInTheLoopIsLoggedAndShutsDown) {
  int passes = 0;
  interrupt = [&passes] {
    if (++passes == 3) throw std::runtime_error("boom");
  };
  HandGestureController c(default_settings(), ports());
  c.run();
  EXPECT_EQ(log->written().back(), "Error: boom");
  EXPECT_EQ(events.back(), "rail closed");
}

TEST_F(ControllerTest, AnInterruptShutsDownThenPassesOn) {
  interrupt = [] { throw Interrupted{}; };
  HandGestureController c(default_settings(), ports());
  EXPECT_THROW(c.run(), Interrupted);
  EXPECT_EQ(events.back(), "rail closed");
  EXPECT_FALSE(c.capture_thread()->is_alive());
}

TEST_F(ControllerTest, ACameraThatStopsDeliveringWarnsOnceAndTheRailStillStops) {
  camera_frames = 2;
  set_up_rail = [](StopRail& r) { r.pumps_before_stop = 6; };
  clock->offset = 0.0;
  int passes = 0;
  interrupt = [this, &passes] {
    if (++passes > 10000) throw std::runtime_error("the loop never stopped");
    // Time runs fast, a second a pass, but only once both frames went through the
    // pipeline: on a busy machine the capture thread can lag the loop, and a frame
    // arriving after the warning would rightly warn a second time.
    if (frames_processed < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    clock->offset += 1.0;
  };
  HandGestureController c(default_settings(), ports());
  c.run();
  const auto lines = log->written();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Camera stopped delivering frames"), 1);
  EXPECT_EQ(lines.back(), "Stopping: rail stop button");
}

// ---- nothing held on any way out ----

TEST_F(ControllerTest, ACameraFallingSilentLetsGoBeforeItWarns) {
  camera_frames = 0;
  set_up_rail = [](StopRail& r) { r.pumps_before_stop = 3; };
  interrupt = [this] { clock->offset += 1.0; };
  HandGestureController c(default_settings(), ports());
  hold_zoom(c);
  log->lines.clear();
  c.run();
  const auto lines = log->written();
  const auto released = std::find(lines.begin(), lines.end(), "Zoom released");
  const auto warned = std::find(lines.begin(), lines.end(), "Camera stopped delivering frames");
  ASSERT_NE(released, lines.end());
  ASSERT_NE(warned, lines.end());
  EXPECT_LT(released, warned);
  EXPECT_EQ(input->events, (std::vector<std::string>{"down ctrl", "up ctrl"}));
}

struct WayOut {
  const char* name;
  std::function<void(HandGestureController&)> leave;
};

void PrintTo(const WayOut& w, std::ostream* os) {
  *os << w.name;
}

class WaysOut : public ControllerTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WaysOut, LetGoOfTheHeldModifierAndStopEverything) {
  set_up_rail = [](StopRail& r) { r.polls_before_stop = 0; };
  {
    HandGestureController c(default_settings(), ports());
    hold_zoom(c);
    GetParam().leave(c);
    if (GetParam().name != std::string("destroyed")) {
      EXPECT_TRUE(c.finished());
      EXPECT_FALSE(c.capture_thread()->is_alive());
      EXPECT_THROW(c.actions()->update_zoom({1, 1, 0, 0, 0}, nullptr, 0.0), ActionsClosed);
      EXPECT_THROW(c.process_frame(), ActionsClosed);
      EXPECT_THROW(c.run(), RunRefused);
    }
  }
  EXPECT_EQ(input->events, (std::vector<std::string>{"down ctrl", "up ctrl"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "camera released"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "rail closed"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaysOut,
    ::testing::Values(WayOut{"run_stopped", [](HandGestureController& c) { c.run(); }},
                      WayOut{"closed_twice",
                             [](HandGestureController& c) {
                               c.close();
                               c.close();
                             }},
                      WayOut{"destroyed", [](HandGestureController&) {}}),
    [](const ::testing::TestParamInfo<WayOut>& param) { return std::string(param.param.name); });

TEST_F(ControllerTest, AnInterruptLetsGoBeforeItPassesOn) {
  interrupt = [] { throw Interrupted{}; };
  HandGestureController c(default_settings(), ports());
  hold_zoom(c);
  EXPECT_THROW(c.run(), Interrupted);
  EXPECT_EQ(input->events, (std::vector<std::string>{"down ctrl", "up ctrl"}));
}

TEST_F(ControllerTest, RunIsRefusedWhileRunningAndFromAnotherThread) {
  std::string refused_inside, refused_elsewhere;
  int passes = 0;
  HandGestureController* self = nullptr;
  interrupt = [&] {
    if (++passes != 2) return;
    try {
      self->run();
    } catch (const RunRefused& e) {
      refused_inside = e.what();
    }
    std::thread other([&] {
      try {
        self->run();
      } catch (const RunRefused& e) {
        refused_elsewhere = e.what();
      }
    });
    other.join();
    self->close();  // from inside the loop: asks it to stop
  };
  HandGestureController c(default_settings(), ports());
  self = &c;
  c.run();
  EXPECT_EQ(refused_inside, "run is already running");
  EXPECT_EQ(refused_elsewhere, "run must be called on the thread that built the controller");
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(std::count(events.begin(), events.end(), "rail closed"), 1);
}

TEST_F(ControllerTest, TheErrorThatEndedTheLoopIsKept) {
  interrupt = [] { throw std::runtime_error("boom"); };
  HandGestureController c(default_settings(), ports());
  EXPECT_EQ(c.run_error(), std::nullopt);
  c.run();
  EXPECT_EQ(c.run_error(), std::optional<std::string>("boom"));
}

}  // namespace
}  // namespace gestrix
