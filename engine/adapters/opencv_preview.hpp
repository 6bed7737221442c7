// The camera preview as an OpenCV window.
#pragma once

#include <memory>

#include "engine/tracking/ports.hpp"

namespace osbackend {
class FocusGuard;
}

namespace gestrix {

// On Linux the window repaints only while OpenCV's event pump runs, so
// pump() polls it once per shown frame.
//
// The preview never takes the keyboard focus from the application in front,
// where the engine's synthetic keys must go. OpenCV maps its windows at once,
// with no way to say so first, so on X the window's hints are set as soon as
// it exists and, should the window manager have focused it already (or on a
// later showing), the focus is handed back.
class OpenCvPreview : public Preview {
 public:
  OpenCvPreview();
  ~OpenCvPreview() override;

  void create(const std::string& name, int width, int height) override;
  void show(const std::string& name, const cv::Mat& image) override;
  void move(const std::string& name, int x, int y) override;
  void pump() override;
  void destroy_all() override;

 private:
  void keep_focus_away();

  bool created_ = false;
  // Only on X (none without an X display, or once it went away).
  std::unique_ptr<osbackend::FocusGuard> focus_guard_;
};

}  // namespace gestrix
