#include "handtrack/pipeline/image_crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>

#include "handtrack/pipeline/geometry.hpp"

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

bool CropArgs::same(const CropArgs& o) const {
  return std::memcmp(m.data(), o.m.data(), sizeof m) == 0 && width == o.width &&
         height == o.height && border == o.border;
}

cv::Rect crop_source_region(const std::array<float, 6>& m, int out_width, int out_height, int cols,
                            int rows) {
  if (cols < 1 || rows < 1) return {};
  // OpenCV holds coordinates in 1/1024 pixel in an int: far beyond this it
  // overflows and may read anywhere.
  constexpr double kFarthest = 1 << 16;
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (int corner = 0; corner < 4; ++corner) {
    // An affine map takes its extremes over the crop at the crop's corners.
    const double u = (corner & 1) != 0 ? out_width - 1 : 0;
    const double v = (corner & 2) != 0 ? out_height - 1 : 0;
    const double p[2] = {m[0] * u + m[1] * v + m[2], m[3] * u + m[4] * v + m[5]};
    for (int k = 0; k < 2; ++k) {
      if (!(std::abs(p[k]) < kFarthest)) return {};
      lo[k] = corner == 0 ? p[k] : std::min(lo[k], p[k]);
      hi[k] = corner == 0 ? p[k] : std::max(hi[k], p[k]);
    }
  }
  // Bilinear reads the pixel at and after each point; two pixels either way
  // cover the sampler's rounding. Points outside read the edge (replicate)
  // or nothing (zero border): clamped, they stay inside the image.
  const auto span = [](double low, double high, int size) {
    const int first = std::clamp(static_cast<int>(std::floor(low)) - 2, 0, size - 1);
    const int end = std::clamp(static_cast<int>(std::floor(high)) + 3, first + 1, size);
    return std::pair{first, end};
  };
  const auto [x0, x1] = span(lo[0], hi[0], cols);
  const auto [y0, y1] = span(lo[1], hi[1], rows);
  return {x0, y0, x1 - x0, y1 - y0};
}

void letterbox_to_tensor(const cv::Mat& rgb, int out_width, int out_height, std::span<float> out,
                         cv::Mat& scratch) {
  PixelRoi roi = to_pixels(NormRect{}, rgb.cols, rgb.rows);
  const Padding pad = letterbox_padding(roi, out_width, out_height);
  const double x0 = out_width * static_cast<double>(pad.left);
  const double y0 = out_height * static_cast<double>(pad.top);
  const double inner_w = out_width - 2 * x0;
  const double inner_h = out_height - 2 * y0;
  auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-3; };
  if (!(whole(x0) && whole(y0) && whole(inner_w) && whole(inner_h)) || inner_w < 1 || inner_h < 1) {
    crop_to_tensor(rgb, crop_matrix(roi, out_width, out_height), out_width, out_height,
                   Border::kZero, out, scratch);
    return;
  }
  if (out.size() < static_cast<std::size_t>(out_width) * out_height * 3) {
    throw std::invalid_argument("letterbox_to_tensor: output too small");
  }
  scratch.create(out_height, out_width, CV_8UC3);
  scratch.setTo(cv::Scalar::all(0));
  const cv::Rect inner(static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)),
                       static_cast<int>(std::lround(inner_w)),
                       static_cast<int>(std::lround(inner_h)));
  // Bilinear at ((i + 0.5) * scale - 0.5): the same points crop_matrix reads.
  cv::Mat target = scratch(inner);
  cv::resize(rgb, target, inner.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat tensor(out_height, out_width, CV_32FC3, out.data());
  scratch.convertTo(tensor, CV_32F, 1.0 / 255.0);
}

}  // namespace handtrack
