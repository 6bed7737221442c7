#include "engine/adapters/opencv_preview.hpp"

#include <cstdlib>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/adapters/qt_no_focus.hpp"
#include "osbackend/x11_connection.hpp"

namespace gestrix {
namespace {

constexpr const char* kQtPlatformVariable = "QT_QPA_PLATFORM";

bool is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Whether an X server answers on $DISPLAY: the toolkit would end the process
// otherwise.
bool x_server_answers() {
  if (!is_set("DISPLAY")) return false;
  try {
    osbackend::default_connection()->use([](osbackend::XDisplay&) {});
    return true;
  } catch (const osbackend::DisplayUnavailable&) {
    return false;
  }
}

// An environment variable set for one scope, then put back as it was. Here
// it replaces a value the user set (unset already means X11 to this Qt),
// which leaves the environment's list in place for threads that read it
// meanwhile.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (!value) return;
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value->c_str(), 1);
    set_ = true;
  }
  ~ScopedVariable() {
    if (!set_) return;
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
  bool set_ = false;
};

// What QT_QPA_PLATFORM must say while the first window starts the toolkit,
// once it is known that the window can be made.
std::optional<std::string> prepare_toolkit() {
  // Another toolkit than Qt 5 draws on X11 (the engine's display) as it is.
  const bool qt5 = opencv_windows_use_qt5();
  const PreviewPlatform platform = qt5 ? choose_preview_platform(std::getenv(kQtPlatformVariable))
                                       : PreviewPlatform{"xcb", std::nullopt};
  if (platform.name == "xcb" && !x_server_answers()) {
    throw std::runtime_error("cannot open the preview window: no display");
  }
  if (qt5) {
    if (const auto problem = qt_platform_plugin_problem(platform.name)) {
      throw std::runtime_error("cannot open the preview window: " + *problem);
    }
  }
  return platform.value;
}

}  // namespace

void configure_opencv_for_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::setNumThreads(1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);  // a value the user set stays
  });
}

OpenCvPreview::OpenCvPreview(std::shared_ptr<Log> log, std::function<bool()> toolkit_is_qt)
    : log_(std::move(log)), toolkit_is_qt_(std::move(toolkit_is_qt)) {}

void OpenCvPreview::create(const std::string& name, int width, int height) {
  // Once Qt runs, its platform is settled (and working); before, the first
  // window starts it, and Qt would end the process where it cannot.
  const std::optional<std::string> platform =
      qt_application_exists() ? std::nullopt : prepare_toolkit();
  width_ = width;
  height_ = height;
  // Before the toolkit makes the window, which it maps at once.
  keep_toolkit_windows_from_focus(name);
  {
    const ScopedVariable starting(kQtPlatformVariable, platform);
    // The plain window, without the toolkit's pan and zoom bar.
    cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
  }
  created_ = true;
  if (!toolkit_checked_) {
    toolkit_checked_ = true;
    if (!toolkit_is_qt_()) log_->warning(kPreviewToolkitWarning);
  }
  cv::resizeWindow(name, width, height);
  cv::setWindowProperty(name, cv::WND_PROP_TOPMOST, 1);
}

void OpenCvPreview::show(const std::string& name, const cv::Mat& image) {
  // Closed by the window manager, the window is gone from the toolkit, whose
  // imshow would make a default one: it comes back as it was made instead.
  if (created_ && cv::getWindowProperty(name, cv::WND_PROP_AUTOSIZE) < 0) {
    create(name, width_, height_);
  }
  cv::imshow(name, image);
}

void OpenCvPreview::move(const std::string& name, int x, int y) {
  cv::moveWindow(name, x, y);
}

void OpenCvPreview::pump() {
  cv::pollKey();
}

void OpenCvPreview::destroy_all() {
  if (created_) cv::destroyAllWindows();
}

}  // namespace gestrix
