// The camera preview as an OpenCV window.
#pragma once

#include "engine/tracking/ports.hpp"

namespace gestrix {

// On Linux the window repaints only while OpenCV's event pump runs, so
// pump() polls it once per shown frame.
class OpenCvPreview : public Preview {
 public:
  void create(const std::string& name, int width, int height) override;
  void show(const std::string& name, const cv::Mat& image) override;
  void move(const std::string& name, int x, int y) override;
  void pump() override;
  void destroy_all() override;

 private:
  bool created_ = false;
};

}  // namespace gestrix
