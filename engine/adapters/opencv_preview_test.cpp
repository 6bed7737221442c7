// The preview without an X server: a clear error where OpenCV's window
// toolkit would end the process, and a working window where the toolkit
// draws off screen (as the engine's tests run it). The focus on a real X
// server is checked by the display tests.
#include "engine/adapters/opencv_preview.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/testing/fakes.hpp"

namespace gestrix {
namespace {

constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Sets the display variables for one test and restores them afterwards.
class DisplayVariables {
 public:
  DisplayVariables(const char* display, const char* qpa) {
    for (int i = 0; i < 3; ++i) {
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
      unsetenv(kNames[i]);
    }
    if (display != nullptr) setenv("DISPLAY", display, 1);
    if (qpa != nullptr) setenv("QT_QPA_PLATFORM", qpa, 1);
  }
  ~DisplayVariables() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  DisplayVariables(const DisplayVariables&) = delete;
  DisplayVariables& operator=(const DisplayVariables&) = delete;

 private:
  std::optional<std::string> saved_[3];
};

// A display number nothing listens on.
constexpr const char* kNowhere = ":64998";

struct NoDisplayCase {
  const char* label;
  const char* display;        // nullptr: unset
  const char* qpa = nullptr;  // QT_QPA_PLATFORM; nullptr: unset
};

class PreviewWithoutDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(PreviewWithoutDisplay, CreateRefusesWithAClearError) {
  DisplayVariables env(GetParam().display, GetParam().qpa);
  OpenCvPreview preview(std::make_shared<gestrix::testing::RecordingLog>());
  try {
    preview.create("Hand Gesture Controller", 320, 240);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open the preview window: no display");
  }
  preview.destroy_all();  // nothing to close, nothing breaks
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewWithoutDisplay,
                         ::testing::Values(NoDisplayCase{"unset", nullptr},
                                           NoDisplayCase{"empty", ""},
                                           NoDisplayCase{"nowhere", kNowhere},
                                           // A desktop's setting for its other
                                           // programs: the preview is X11's.
                                           NoDisplayCase{"wayland", nullptr, "wayland"},
                                           NoDisplayCase{"wayland_nowhere", kNowhere, "wayland"},
                                           NoDisplayCase{"made_up", nullptr, "nosuchplatform"},
                                           NoDisplayCase{"xcb_options", kNowhere, "xcb:nograb"}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

class PreviewOffscreen : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(PreviewOffscreen, ShowsFramesWithoutAnyXServer) {
  DisplayVariables env(GetParam().display, "offscreen");
  auto log = std::make_shared<gestrix::testing::RecordingLog>();
  OpenCvPreview preview(log);
  preview.create("Hand Gesture Controller", 320, 240);
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
  for (int i = 0; i < 3; ++i) {
    preview.show("Hand Gesture Controller", frame);
    preview.move("Hand Gesture Controller", 100, 0);
    preview.pump();
  }
  preview.destroy_all();
  // The toolkit is Qt 5 here: nothing to warn of.
  EXPECT_TRUE(log->written().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewOffscreen,
                         ::testing::Values(NoDisplayCase{"no_x", nullptr},
                                           NoDisplayCase{"x_nowhere", kNowhere}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

// The focus protection hooks into Qt 5: a preview drawn by another toolkit
// says so, once, rather than taking the keyboard silently.
TEST(PreviewToolkit, AnotherToolkitThanQt5IsLoggedOnceAsAWarning) {
  DisplayVariables env(nullptr, "offscreen");
  auto log = std::make_shared<gestrix::testing::RecordingLog>();
  int asked = 0;
  OpenCvPreview preview(log, [&asked] {
    ++asked;
    return false;
  });
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
  for (int i = 0; i < 2; ++i) {
    // Made again, as after the window manager closed it.
    preview.create("Hand Gesture Controller", 320, 240);
    preview.show("Hand Gesture Controller", frame);
    preview.pump();
  }
  preview.destroy_all();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], (gestrix::testing::LogLine{LogLevel::kWarning,
                                                      "Preview window toolkit is not Qt 5: its "
                                                      "window may take the keyboard"}));
}

}  // namespace
}  // namespace gestrix
