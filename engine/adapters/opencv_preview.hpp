// The camera preview as an OpenCV window.
#pragma once

#include "engine/tracking/ports.hpp"

namespace gestrix {

// OpenCV as the engine runs it, set once before its first window, worker or
// camera: no worker threads of its own (they wake for every small call of a
// frame and cost more than they save), and a preview drawn without OpenGL (a
// plain picture needs none, and Qt's X11 GL integration loads a software
// renderer of tens of megabytes) unless the user chose otherwise.
void configure_opencv_for_engine();

// On Linux the window repaints only while OpenCV's event pump runs, so
// pump() polls it once per shown frame. A window the window manager closed
// comes back with the next frame, as it was made: the preview only shows the
// camera, and stopping is the rail's.
//
// The preview never takes the keyboard from the application in front, where
// the engine's synthetic keys must go: each of its windows says so before the
// toolkit maps it (keep_toolkit_windows_from_focus).
class OpenCvPreview : public Preview {
 public:
  void create(const std::string& name, int width, int height) override;
  void show(const std::string& name, const cv::Mat& image) override;
  void move(const std::string& name, int x, int y) override;
  void pump() override;
  void destroy_all() override;

 private:
  bool created_ = false;
  int width_ = 0, height_ = 0;
};

}  // namespace gestrix
