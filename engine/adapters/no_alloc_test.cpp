// Once warmed up, a frame of the engine in tracking mode allocates nothing of
// its own: counted through the global operator new of this test binary, over
// process_frame with the right hand tracked, the controller armed, the
// actions of the control mode running and debug lines off.
//
// Two kinds of allocation belong to libraries and are allowed, each measured
// here on its own: cv::putText takes a point buffer of its own on every call
// (a frame draws three texts), and the tracker's affine warps allocate small
// per-tile buffers (handtrack's own no-allocation test says which). The
// scripted hand models allocate nothing, so with them only the texts' buffers
// are left; the real tracker adds exactly its own frames' allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/adapters/handtrack_adapters.hpp"
#include "engine/testing/fakes.hpp"
#include "engine/testing/tracking_fakes.hpp"
#include "engine/tracking/activation.hpp"
#include "engine/tracking/headless_rail.hpp"
#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/settings.hpp"
#include "handtrack/pipeline/hands.hpp"

namespace {
std::atomic<long> g_news{0};
// Only the thread that runs the frames counts. OpenCV's worker threads take
// buffers of their own when the scheduler first hands them a share of a
// parallel loop, which varies from run to run and is the library's business.
thread_local bool t_counted = false;
[[maybe_unused]] const bool g_main_thread_counted = (t_counted = true);
}  // namespace

void* operator new(std::size_t n) {
  if (t_counted) ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The counting new takes its memory from malloc, so free is the match: the
// compiler, seeing new and delete inlined into one caller, would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace gestrix {
namespace {

using testing::FakeClock;
using testing::hand_at;
using testing::SilentLog;
using testing::SilentPlatform;
using testing::SilentSink;

constexpr double kFrameTime = 1.0 / 15.0;
constexpr int kTextsPerFrame = 3;  // rate, mode and status

// The same right hand on every frame, written over the caller's records.
class SteadyLandmarker : public HandLandmarker {
 public:
  void process(const cv::Mat&, std::vector<LandmarkHand>& out) override { out = hands_; }
  bool reconfigure(const LandmarkerOptions&) override { return true; }

 private:
  std::vector<LandmarkHand> hands_{hand_at(0.4, 0.3, 0.6, 0.7, "Right", 0.95)};
};

class SteadyDetector : public FingerDetector {
 public:
  explicit SteadyDetector(FingerFlags f) : flags(f) {}
  void find_hands(const cv::Mat&, std::vector<DetectedHand>& out) override {
    out.resize(1);
    out[0].center = {320, 240};
  }
  FingerFlags fingers_up(const DetectedHand&) override { return flags; }
  FingerFlags flags;
};

// Allocations of one cv::putText call, warmed up, with a text that is
// already built.
long text_allocations() {
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  const std::string text = "Searching for RIGHT hand... (12)";
  cv::putText(image, text, {20, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 255, 0), 2);
  const long before = g_news.load();
  cv::putText(image, text, {20, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 255, 0), 2);
  return g_news.load() - before;
}

// The engine as the composition root wires it, in tracking mode with the
// controller armed.
struct Engine {
  Engine(const std::string& mode, const std::string& axis, std::unique_ptr<HandLandmarker> lm,
         std::unique_ptr<FingerDetector> fingers)
      : detector(std::move(fingers)),
        actions(config(mode, axis), ActionPorts{input, platform, clock, log, &rail}),
        act(make_configured_sequence(true, entry_of(ActivationGesture::kPalmHold), log)),
        deact(make_configured_sequence(false, entry_of(DeactivationGesture::kThumbTuck), log)),
        activation(*act, *deact, actions, log),
        pipeline(
            PipelinePorts{
                queue, *detector, {}, clock, log, rail, actions, activation, [](double) {}},
            std::move(lm), tracking_options(), false) {
    actions.set_zoom_method_lookup(
        [](const std::optional<std::string>&) { return ZoomMethod::kScroll; });
    pipeline.tracking.right_hand_confirmed_once = true;  // past the masking window
    pipeline.switch_to_tracking_mode();
    activation.activate();
  }

  static ActionsConfig config(const std::string& mode, const std::string& axis) {
    const ControlModeEntry& m = entry_of(from_word_or(mode, kDefaultControlMode));
    ActionsConfig c;
    c.zoom_enabled = m.zoom;
    c.pan_enabled = m.pan;
    c.swipe_enabled = m.swipe;
    c.scroll_enabled = m.scroll;
    c.swipe_axis = from_word_or(axis, kDefaultAxis);
    return c;
  }

  // Allocations of one frame, the frame handed back let go of as the
  // controller's loop does.
  long frame(const cv::Mat& image) {
    clock.t += kFrameTime;
    queue.try_put(image);
    const long before = g_news.load();
    bool processed = false;
    {
      const std::optional<cv::Mat> out = pipeline.process_frame();
      processed = out.has_value();
    }
    const long used = g_news.load() - before;
    EXPECT_TRUE(processed);
    return used;
  }

  FakeClock clock{1000.0};
  SilentLog log;  // debug lines off
  SilentSink input;
  SilentPlatform platform;
  HeadlessRail rail;
  FrameQueue queue{2};
  std::unique_ptr<FingerDetector> detector;
  GestureActions actions;
  std::unique_ptr<GestureRecogniser> act, deact;
  Activation activation;
  FramePipeline pipeline;
};

struct ModeCase {
  const char* name;
  std::string mode, axis;
  FingerFlags fingers;
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c) {
  return os << c.name;
}

class ScriptedFrames : public ::testing::TestWithParam<ModeCase> {};

// Each mode with a pose that keeps its gesture engaged (or, for swipes, the
// hand held): a held zoom, a held pan, scrolling on and stepping, the swipe
// trails filling and ageing on both axes.
TEST_P(ScriptedFrames, AllocateOnlyTheTextBuffers) {
  const ModeCase& c = GetParam();
  Engine engine(c.mode, c.axis, std::make_unique<SteadyLandmarker>(),
                std::make_unique<SteadyDetector>(c.fingers));
  const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  // Long enough to switch scrolling on (a three-second thumb hold) and for
  // every trail and window to reach its steady length.
  for (int i = 0; i < 90; ++i) engine.frame(image);
  if (c.mode == "scroll") {
    static_cast<SteadyDetector&>(*engine.detector).flags = {1, 1, 1, 1, 1};
    for (int i = 0; i < 10; ++i) engine.frame(image);
  }
  const long per_text = text_allocations();
  long used = 0;
  for (int i = 0; i < 30; ++i) used += engine.frame(image);
  EXPECT_EQ(used, 30 * kTextsPerFrame * per_text);
  EXPECT_FALSE(engine.pipeline.tracking.search_mode);
  EXPECT_TRUE(engine.activation.state.controller_active);
  EXPECT_EQ(engine.log.debug_lines, 0);
  if (c.mode == "navigate") {
    EXPECT_TRUE(engine.actions.zoom.active || engine.actions.pan.active);
  } else if (c.mode == "scroll") {
    EXPECT_TRUE(engine.actions.scroll.active);
  } else {
    EXPECT_GE(engine.actions.swipe.trail.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScriptedFrames,
    ::testing::Values(ModeCase{"zoom_held", "navigate", "horizontal", {1, 1, 0, 0, 0}},
                      ModeCase{"pan_held", "navigate", "horizontal", {0, 0, 0, 0, 0}},
                      ModeCase{"scrolling", "scroll", "horizontal", {1, 0, 0, 0, 0}},
                      ModeCase{"swipe_sideways", "swipe", "horizontal", {1, 1, 1, 1, 1}},
                      ModeCase{"swipe_vertical", "swipe", "vertical", {1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<ModeCase>& param) { return std::string(param.param.name); });

// An open palm held on a plain background, 640 x 480, as the capture thread
// hands it over: the tracker labels the photo a right hand as it is.
cv::Mat palm_frame() {
  const cv::Mat photo = cv::imread(std::string(GESTRIX_FIXTURES) + "/open_palm__hagrid_palm.jpg");
  EXPECT_FALSE(photo.empty());
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(360, 360));
  scaled.copyTo(frame(cv::Rect(140, 60, 360, 360)));
  return frame;
}

// Allocations of one warmed-up tracking frame of the tracker alone, as the
// engine's two hand models run it.
long tracker_frame_allocations(const cv::Mat& bgr) {
  handtrack::Options o;
  o.model_complexity = 0;
  o.max_num_hands = 1;
  handtrack::Hands hands(o);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  std::vector<handtrack::Hand> out;
  for (int i = 0; i < 3; ++i) hands.process(rgb, out);
  EXPECT_EQ(out.size(), 1u);
  const long before = g_news.load();
  hands.process(rgb, out);
  return g_news.load() - before;
}

TEST(TrackerFrames, AddNothingToTheTrackersOwnAllocations) {
  ::setenv("GESTRIX_MODELS_DIR", GESTRIX_MODELS_DIR, 0);
  const cv::Mat image = palm_frame();
  const long per_text = text_allocations();
  const long per_tracker_frame = tracker_frame_allocations(image);
  const HandtrackModels paired = make_handtrack_models();
  struct Case {
    const char* name;
    std::unique_ptr<HandLandmarker> landmarker;
    std::unique_ptr<FingerDetector> detector;
    long tracker_frames;  // tracker frames an engine frame runs
  };
  Case cases[] = {
      // Two independent trackers both follow the hand.
      {"independent", make_handtrack_landmarker(tracking_options()),
       make_handtrack_detector(0.5, 0.7, 1), 2},
      // The engine's pair: the detector answers from the landmark model.
      {"paired", paired.make_landmarker(tracking_options()), paired.make_detector(0.5, 0.7, 1), 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine("swipe", "horizontal", std::move(c.landmarker), std::move(c.detector));
    for (int i = 0; i < 10; ++i) engine.frame(image);
    long used = 0;
    for (int i = 0; i < 5; ++i) used += engine.frame(image);
    EXPECT_EQ(used, 5 * (kTextsPerFrame * per_text + c.tracker_frames * per_tracker_frame));
    EXPECT_FALSE(engine.pipeline.tracking.search_mode);
    EXPECT_TRUE(engine.pipeline.tracking.right_hand_detected);
    EXPECT_EQ(engine.rail.hand(), "\u270b");  // the finger detector found it too
    EXPECT_EQ(engine.log.debug_lines, 0);
  }
}

}  // namespace
}  // namespace gestrix
