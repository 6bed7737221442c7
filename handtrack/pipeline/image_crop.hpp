// Sampling an image region into a model's input tensor, the one image
// operation of the pipeline. As MediaPipe's CPU path does it: a bilinear
// affine warp on 8-bit RGB, then one conversion to floats in 0..1, written
// straight into the model's input.
#pragma once

#include <array>
#include <opencv2/core/mat.hpp>
#include <span>

namespace handtrack {

enum class Border {
  kZero,       // outside the image reads black (the palm detector's letterbox)
  kReplicate,  // outside the image repeats the edge (the landmark crop)
};

// A crop as crop_to_tensor makes it: matrix, size, border.
struct CropArgs {
  std::array<float, 6> m{};
  int width = 0, height = 0;
  Border border = Border::kZero;
  // Bitwise, as the sampler reads them.
  bool same(const CropArgs& o) const;
};

// Fills `out` (out_height x out_width x 3 floats, RGB in 0..1) by bilinear
// sampling of `rgb` (CV_8UC3) at image point M * (u, v, 1) for each output
// pixel (u, v); pixel centres sit at integer coordinates, as in OpenCV.
// `scratch` holds the 8-bit crop and is reused between calls, so a frame
// allocates nothing once it has its size.
void crop_to_tensor(const cv::Mat& rgb, const std::array<float, 6>& m, int out_width,
                    int out_height, Border border, std::span<float> out, cv::Mat& scratch);

// The pixels of a cols x rows image that crop_to_tensor may read for `m`
// and that crop size (either border), with a margin for the sampler's
// fixed-point rounding: two images equal there give the same crop. Empty when
// no such bound is given (a matrix not finite, or one reaching so far out that
// the sampler's coordinates overflow).
cv::Rect crop_source_region(const std::array<float, 6>& m, int out_width, int out_height, int cols,
                            int rows);

// The whole image into `out`, scaled to fit with its aspect ratio kept,
// centred, the rest black: the palm detector's letterbox. Samples exactly as
// crop_to_tensor with the letterboxed region does; when the scaled image
// covers whole output pixels (as 4:3 and 16:9 frames do) a separable resize
// does it faster.
void letterbox_to_tensor(const cv::Mat& rgb, int out_width, int out_height, std::span<float> out,
                         cv::Mat& scratch);

}  // namespace handtrack
