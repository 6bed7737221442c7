#include "engine/tracking/opencv_preview.hpp"

#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <stdexcept>

namespace gestrix {
namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

void OpenCvPreview::create(const std::string& name, int width, int height) {
  // OpenCV's window toolkit aborts the whole process without a display:
  // refuse with an error the main loop can report instead.
  if (!has_display()) throw std::runtime_error("cannot open the preview window: no display");
  cv::namedWindow(name, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO);
  created_ = true;
  cv::resizeWindow(name, width, height);
  cv::setWindowProperty(name, cv::WND_PROP_TOPMOST, 1);
}

void OpenCvPreview::show(const std::string& name, const cv::Mat& image) {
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
