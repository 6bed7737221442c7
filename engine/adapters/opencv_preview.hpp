// The camera preview as an OpenCV window.
#pragma once

#include <memory>

#include "engine/tracking/ports.hpp"

namespace osbackend {
class FocusGuard;
}

namespace gestrix {

// On Linux the window repaints only while OpenCV's event pump runs, so
// pump() polls it once per shown frame. A window the window manager closed
// comes back with the next frame, as it was made: the preview only shows the
// camera, and stopping is the rail's.
//
// The preview never takes the keyboard focus from the application in front,
// where the engine's synthetic keys must go. OpenCV maps its windows at once,
// with no way to say so first, so on X the window's hints are set as soon as
// it exists and, should the window manager have focused it already (or on a
// later showing), the focus is handed back.
// OpenCV as the engine runs it, set once before its first window, worker or
// camera: no worker threads of its own (they wake for every small call of a
// frame and cost more than they save), and a preview drawn without OpenGL (a
// plain picture needs none, and Qt's X11 GL integration loads a software
// renderer of tens of megabytes) unless the user chose otherwise.
void configure_opencv_for_engine();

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
  int width_ = 0, height_ = 0;
  // Only on X (none without an X display, or once it went away).
  std::unique_ptr<osbackend::FocusGuard> focus_guard_;
};

}  // namespace gestrix
