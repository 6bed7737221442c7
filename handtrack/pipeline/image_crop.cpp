#include "handtrack/pipeline/image_crop.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace handtrack {

void crop_to_tensor(const cv::Mat& rgb, const std::array<float, 6>& m, int out_width,
                    int out_height, Border border, std::span<float> out, cv::Mat& scratch) {
  if (out.size() < static_cast<std::size_t>(out_width) * out_height * 3) {
    throw std::invalid_argument("crop_to_tensor: output too small");
  }
  scratch.create(out_height, out_width, CV_8UC3);
  cv::Mat tensor(out_height, out_width, CV_32FC3, out.data());
  for (float v : m) {
    if (!std::isfinite(v)) {  // no sensible region: black rather than garbage
      tensor.setTo(cv::Scalar::all(0));
      return;
    }
  }
  // A 2 x 3 header over doubles on the stack: no allocation.
  double md[6] = {m[0], m[1], m[2], m[3], m[4], m[5]};
  const cv::Mat matrix(2, 3, CV_64F, md);
  // Crops this small run on the calling thread (OpenCV splits only larger ones).
  cv::warpAffine(rgb, scratch, matrix, scratch.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 border == Border::kZero ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE,
                 cv::Scalar::all(0));
  scratch.convertTo(tensor, CV_32F, 1.0 / 255.0);
}

}  // namespace handtrack
