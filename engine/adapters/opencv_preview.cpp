#include "engine/adapters/opencv_preview.hpp"

#include <cstdlib>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
#include <stdexcept>

#include "osbackend/x11_platform.hpp"

namespace gestrix {
namespace {

bool is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool has_display() {
  return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM");
}

// Made before the window exists, so that it knows the application in front.
std::unique_ptr<osbackend::FocusGuard> make_focus_guard(const std::string& title) {
  if (!is_set("DISPLAY")) return nullptr;
  try {
    return std::make_unique<osbackend::FocusGuard>(title);
  } catch (const osbackend::DisplayUnavailable&) {
    // Nothing but X left to the toolkit, and no X server answers: it would
    // end the process.
    if (!is_set("WAYLAND_DISPLAY") && !is_set("QT_QPA_PLATFORM")) {
      throw std::runtime_error("cannot open the preview window: no display");
    }
    return nullptr;
  } catch (const osbackend::X11Error&) {
    return nullptr;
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

OpenCvPreview::OpenCvPreview() = default;

OpenCvPreview::~OpenCvPreview() = default;

void OpenCvPreview::create(const std::string& name, int width, int height) {
  // OpenCV's window toolkit aborts the whole process without a display:
  // refuse with an error the main loop can report instead.
  if (!has_display()) throw std::runtime_error("cannot open the preview window: no display");
  width_ = width;
  height_ = height;
  focus_guard_ = make_focus_guard(name);
  // The plain window, without the toolkit's pan and zoom bar.
  cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
  created_ = true;
  cv::resizeWindow(name, width, height);
  cv::setWindowProperty(name, cv::WND_PROP_TOPMOST, 1);
  keep_focus_away();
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
  // The toolkit has sent its requests (a window shown again among them).
  keep_focus_away();
}

void OpenCvPreview::destroy_all() {
  if (created_) cv::destroyAllWindows();
  focus_guard_.reset();
}

void OpenCvPreview::keep_focus_away() {
  if (focus_guard_) focus_guard_->keep();
}

}  // namespace gestrix
