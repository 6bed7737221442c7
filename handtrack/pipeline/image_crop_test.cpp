#include "handtrack/pipeline/image_crop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "handtrack/pipeline/geometry.hpp"

namespace handtrack {
namespace {

// Red = x, green = y: bilinear sampling of a linear image is exact, so each
// crop pixel tells where in the image it was read.
cv::Mat coordinate_image() {
  cv::Mat img(200, 250, CV_8UC3);
  for (int y = 0; y < img.rows; ++y) {
    for (int x = 0; x < img.cols; ++x) {
      img.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), static_cast<uchar>(77));
    }
  }
  return img;
}

TEST(CropToTensor, ReadsEachCropPixelAtItsImagePoint) {
  const cv::Mat img = coordinate_image();
  const PixelRoi roi{120, 90, 80, 80, 0.5f};  // turned, well inside
  const auto m = crop_matrix(roi, 32, 32);
  std::vector<float> out(32 * 32 * 3);
  cv::Mat scratch;
  crop_to_tensor(img, m, 32, 32, Border::kReplicate, out, scratch);
  for (int v = 0; v < 32; ++v) {
    for (int u = 0; u < 32; ++u) {
      const auto fu = static_cast<float>(u), fv = static_cast<float>(v);
      const float x = m[0] * fu + m[1] * fv + m[2];
      const float y = m[3] * fu + m[4] * fv + m[5];
      const float* p = &out[static_cast<std::size_t>((v * 32 + u) * 3)];
      // 8-bit rounding and 1/32-pixel weights: within 0.6 of a level.
      ASSERT_NEAR(p[0] * 255, x, 0.6) << u << "," << v;
      ASSERT_NEAR(p[1] * 255, y, 0.6) << u << "," << v;
      ASSERT_NEAR(p[2] * 255, 77, 1e-3);
    }
  }
}

TEST(CropToTensor, BordersBlackOrRepeated) {
  const cv::Mat img = coordinate_image();
  // The crop's left half lies left of the image.
  const std::array<float, 6> m = {1, 0, -8, 0, 1, 50};
  std::vector<float> out(16 * 4 * 3);
  cv::Mat scratch;
  crop_to_tensor(img, m, 16, 4, Border::kZero, out, scratch);
  EXPECT_EQ(out[0], 0.0f);                  // x = -8: black
  EXPECT_NEAR(out[3 * 12] * 255, 4, 1e-3);  // x = 4: inside
  crop_to_tensor(img, m, 16, 4, Border::kReplicate, out, scratch);
  EXPECT_NEAR(out[0] * 255, 0, 1e-3);  // column 0 repeated
  EXPECT_NEAR(out[1] * 255, 50, 1e-3);
  EXPECT_NEAR(out[2] * 255, 77, 1e-3);
}

TEST(CropToTensor, IdentityCopiesPixelsAsUnitFloats) {
  cv::Mat img(2, 3, CV_8UC3);
  for (int i = 0; i < 18; ++i) img.data[i] = static_cast<uchar>(i * 15);
  const std::array<float, 6> identity = {1, 0, 0, 0, 1, 0};
  std::vector<float> out(18);
  cv::Mat scratch;
  crop_to_tensor(img, identity, 3, 2, Border::kZero, out, scratch);
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(out[i], static_cast<float>(i * 15) / 255.0f) << i;
}

TEST(CropToTensor, RowPaddingOfTheSourceAndAbsurdRegions) {
  cv::Mat big(10, 10, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat view = big(cv::Rect(2, 2, 5, 5));  // rows longer than the view
  const std::array<float, 6> shift = {1, 0, 0.5f, 0, 1, 0.5f};
  std::vector<float> out(4 * 4 * 3, -1.0f);
  cv::Mat scratch;
  crop_to_tensor(view, shift, 4, 4, Border::kZero, out, scratch);
  EXPECT_NEAR(out[0] * 255, 10, 1e-3);
  EXPECT_NEAR(out[47] * 255, 30, 1e-3);
  const std::array<float, 6> absurd = {1e30f, 0, NAN, 0, 1, 0};
  crop_to_tensor(view, absurd, 4, 4, Border::kReplicate, out, scratch);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  std::vector<float> small(10);
  EXPECT_THROW(crop_to_tensor(view, shift, 4, 4, Border::kZero, small, scratch),
               std::invalid_argument);
}

TEST(LetterboxToTensor, SamplesAsTheLetterboxCrop) {
  // 640 x 480 and 640 x 360 fill whole pixels of 192 x 192 (a resize does
  // them); 590 x 480 does not (the warp does). All must read the same points.
  for (cv::Size size :
       {cv::Size(640, 480), cv::Size(640, 360), cv::Size(590, 480), cv::Size(300, 640)}) {
    cv::Mat img(size, CV_8UC3);
    for (int y = 0; y < img.rows; ++y) {
      for (int x = 0; x < img.cols; ++x) {
        img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x / 3), static_cast<uchar>(y / 3),
                                            static_cast<uchar>((x + y) % 256 < 128 ? 30 : 220));
      }
    }
    PixelRoi roi = to_pixels(NormRect{}, img.cols, img.rows);
    letterbox_padding(roi, 192, 192);
    std::vector<float> expected(192 * 192 * 3), got(192 * 192 * 3);
    cv::Mat scratch;
    crop_to_tensor(img, crop_matrix(roi, 192, 192), 192, 192, Border::kZero, expected, scratch);
    letterbox_to_tensor(img, 192, 192, got, scratch);
    double worst = 0, sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double d = std::abs(got[i] - expected[i]) * 255;
      worst = std::max(worst, d);
      sum += d;
    }
    // The smooth channels agree to rounding; the stripes' edges to the
    // interpolators' weight steps (1/32 pixel for the warp).
    EXPECT_LT(sum / static_cast<double>(got.size()), 0.3) << size.width << "x" << size.height;
    EXPECT_LT(worst, 12.0) << size.width << "x" << size.height;
    EXPECT_EQ(got[0], expected[0])
        << size.width << "x" << size.height;  // corners: padding or image alike
  }
}

// Outside the region the crop never reads: scrambling every pixel there
// changes no crop pixel, for crops inside, across the edges and wholly
// outside the image, turned, shrunk and enlarged, with either border.
TEST(CropSourceRegion, CropsReadNothingOutsideIt) {
  cv::Mat img(120, 160, CV_8UC3);
  cv::randu(img, 0, 256);
  struct Case {
    const char* name;
    PixelRoi roi;
    int size;
  };
  const Case cases[] = {
      {"inside, turned", {80, 60, 50, 40, 0.7f}, 24},
      {"enlarged (fewer image pixels than crop pixels)", {50, 50, 6, 6, -0.3f}, 32},
      {"shrunk", {80, 60, 150, 110, 0.0f}, 16},
      {"across the top left corner", {5, 3, 40, 40, 2.5f}, 24},
      {"across the bottom right corner", {158, 118, 30, 50, -1.2f}, 24},
      {"left of the image", {-60, 60, 30, 30, 0.4f}, 16},
      {"below the image", {80, 400, 30, 30, 0.0f}, 16},
      {"the whole image, upright", {80, 60, 160, 120, 0.0f}, 64},
  };
  for (const Case& c : cases) {
    const auto m = crop_matrix(c.roi, c.size, c.size);
    const cv::Rect region = crop_source_region(m, c.size, c.size, img.cols, img.rows);
    ASSERT_FALSE(region.empty()) << c.name;
    ASSERT_EQ(region, region & cv::Rect(0, 0, img.cols, img.rows)) << c.name;
    cv::Mat scrambled(img.size(), CV_8UC3);
    cv::randu(scrambled, 0, 256);
    img(region).copyTo(scrambled(region));
    for (Border border : {Border::kZero, Border::kReplicate}) {
      std::vector<float> a(static_cast<std::size_t>(c.size * c.size * 3));
      std::vector<float> b(a.size());
      cv::Mat scratch;
      crop_to_tensor(img, m, c.size, c.size, border, a, scratch);
      crop_to_tensor(scrambled, m, c.size, c.size, border, b, scratch);
      EXPECT_EQ(a, b) << c.name;
    }
    // The region is tight enough to pay: a small crop does not claim the image.
    if (c.roi.width < 60) {
      EXPECT_LT(region.area(), img.cols * img.rows / 2) << c.name;
    }
  }
  // No bound where the sampler's coordinates overflow, nor without a region.
  EXPECT_TRUE(crop_source_region({1e9f, 0, 0, 0, 1, 0}, 8, 8, 160, 120).empty());
  EXPECT_TRUE(crop_source_region({1, 0, NAN, 0, 1, 0}, 8, 8, 160, 120).empty());
  EXPECT_TRUE(crop_source_region({1, 0, 0, 0, 1, 0}, 8, 8, 0, 0).empty());
}

}  // namespace
}  // namespace handtrack
