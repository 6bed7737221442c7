#include "handtrack/pipeline/image_crop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "handtrack/pipeline/geometry.hpp"

namespace handtrack {
namespace {

// A colour pattern with slopes up to 24 levels a pixel: a crop off by half a
// pixel differs by about 12 levels, while OpenCV's 1/32-pixel interpolation
// steps stay well under one.
cv::Mat smooth_image(int w, int h) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(
          static_cast<uchar>(x * 255 / (w - 1)), static_cast<uchar>(y * 255 / (h - 1)),
          static_cast<uchar>(127 + 120 * std::sin(x * 0.2) * std::cos(y * 0.15)));
    }
  }
  return img;
}

std::vector<float> crop(const cv::Mat& img, const std::array<float, 6>& m, int size,
                        Border border) {
  std::vector<float> out(static_cast<std::size_t>(size * size * 3), -1.0f);
  crop_to_tensor(img, m, size, size, border, out);
  return out;
}

TEST(CropToTensor, MatchesOpenCvWarpAffine) {
  const cv::Mat img = smooth_image(320, 240);
  for (Border border : {Border::kZero, Border::kReplicate}) {
    // A turned region reaching past the image's left edge.
    const PixelRoi roi{40, 120, 150, 150, 0.6f};
    const auto m = crop_matrix(roi, 64, 64);
    const std::vector<float> ours = crop(img, m, 64, border);
    cv::Mat expected;
    const cv::Mat mm = (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    cv::warpAffine(img, expected, mm, cv::Size(64, 64), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   border == Border::kZero ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE);
    int outside = 0;
    for (int v = 0; v < 64; ++v) {
      for (int u = 0; u < 64; ++u) {
        const cv::Vec3b e = expected.at<cv::Vec3b>(v, u);
        for (int c = 0; c < 3; ++c) {
          const float got = ours[static_cast<std::size_t>((v * 64 + u) * 3 + c)];
          // Where a tap falls outside, the edge jumps by up to 255 levels and
          // OpenCV's coarse weights show; elsewhere the two must agree closely.
          const auto fu = static_cast<float>(u), fv = static_cast<float>(v);
          const float x = m[0] * fu + m[1] * fv + m[2], y = m[3] * fu + m[4] * fv + m[5];
          const bool inside = x >= 0 && y >= 0 && x < 319 && y < 239;
          ASSERT_NEAR(got * 255.0f, e[c], inside ? 1.5f : 6.0f) << u << "," << v << "," << c;
        }
        if (e == cv::Vec3b(0, 0, 0)) ++outside;
      }
    }
    if (border == Border::kZero) {
      EXPECT_GT(outside, 100);
    }
  }
}

TEST(CropToTensor, IdentityCopiesPixelsAsUnitFloats) {
  cv::Mat img(2, 3, CV_8UC3);
  for (int i = 0; i < 18; ++i) img.data[i] = static_cast<uchar>(i * 15);
  const std::array<float, 6> identity = {1, 0, 0, 0, 1, 0};
  std::vector<float> out(18);
  crop_to_tensor(img, identity, 3, 2, Border::kZero, out);
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(out[i], static_cast<float>(i * 15) / 255.0f) << i;
}

TEST(CropToTensor, HonoursRowPaddingOfTheSourceAndAbsurdRegions) {
  cv::Mat big(10, 10, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat view = big(cv::Rect(2, 2, 5, 5));  // rows longer than the view
  const std::array<float, 6> shift = {1, 0, 0.5f, 0, 1, 0.5f};
  std::vector<float> out(4 * 4 * 3);
  crop_to_tensor(view, shift, 4, 4, Border::kZero, out);
  EXPECT_NEAR(out[0] * 255, 10, 1e-3);
  EXPECT_NEAR(out[47] * 255, 30, 1e-3);
  const std::array<float, 6> absurd = {1e30f, 0, NAN, 0, 1, 0};
  crop_to_tensor(view, absurd, 4, 4, Border::kReplicate, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace handtrack
