#include "engine/adapters/opencv_preview.hpp"

#include <cstdlib>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
#include <stdexcept>

#include "engine/adapters/qt_no_focus.hpp"
#include "osbackend/x11_connection.hpp"

namespace gestrix {
namespace {

bool is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool has_display() {
  return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM");
}

// With only X for the toolkit, whether an X server answers: the toolkit
// would end the process otherwise.
bool x_server_answers() {
  if (is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM")) return true;
  try {
    osbackend::default_connection()->use([](osbackend::XDisplay&) {});
    return true;
  } catch (const osbackend::DisplayUnavailable&) {
    return false;
  }
}

}  // namespace

void configure_opencv_for_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::setNumThreads(1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);  // a value the user set stays
  });
}

void OpenCvPreview::create(const std::string& name, int width, int height) {
  // OpenCV's window toolkit aborts the whole process without a display:
  // refuse with an error the main loop can report instead.
  if (!has_display() || !x_server_answers()) {
    throw std::runtime_error("cannot open the preview window: no display");
  }
  width_ = width;
  height_ = height;
  // Before the toolkit makes the window, which it maps at once.
  keep_toolkit_windows_from_focus(name);
  // The plain window, without the toolkit's pan and zoom bar.
  cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
  created_ = true;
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
