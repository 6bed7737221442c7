// The camera preview as an OpenCV window.
#pragma once

#include <functional>
#include <memory>

#include "engine/adapters/qt_platform.hpp"
#include "engine/core/ports.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// OpenCV as the engine runs it, set once before its first window, worker or
// camera: no worker threads of its own (they wake for every small call of a
// frame and cost more than they save), and a preview drawn without OpenGL (a
// plain picture needs none, and Qt's X11 GL integration loads a software
// renderer of tens of megabytes) unless the user chose otherwise.
void configure_opencv_for_engine();

// Logged once when the preview's toolkit turns out not to be the Qt 5 that
// keep_toolkit_windows_from_focus hooks into.
inline constexpr const char* kPreviewToolkitWarning =
    "Preview window toolkit is not Qt 5: its window may take the keyboard";

// On Linux the window repaints only while OpenCV's event pump runs, so
// pump() polls it once per shown frame. A window the window manager closed
// comes back with the next frame, as it was made: the preview only shows the
// camera, and stopping is the rail's.
//
// The preview never takes the keyboard from the application in front, where
// the engine's synthetic keys must go: each of its windows says so before the
// toolkit maps it (keep_toolkit_windows_from_focus).
//
// The first window starts Qt on X11 (choose_preview_platform), in this
// process only: QT_QPA_PLATFORM says so while Qt starts and is put back
// afterwards, for the programs the host starts. Where no window can be made
// (no X server, no loadable platform plugin), create() throws before Qt
// would end the process.
class OpenCvPreview : public Preview {
 public:
  // `toolkit_is_qt` tells, once the first window is made, whether the
  // toolkit that made it is Qt 5.
  explicit OpenCvPreview(std::shared_ptr<Log> log,
                         std::function<bool()> toolkit_is_qt = qt_application_exists);
  void create(const std::string& name, int width, int height) override;
  void show(const std::string& name, const cv::Mat& image) override;
  void move(const std::string& name, int x, int y) override;
  void pump() override;
  void destroy_all() override;

 private:
  std::shared_ptr<Log> log_;
  std::function<bool()> toolkit_is_qt_;
  bool created_ = false;
  bool toolkit_checked_ = false;
  int width_ = 0, height_ = 0;
};

}  // namespace gestrix
