#include "handtrack/pipeline/frame_share.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/geometry.hpp"
#include "handtrack/pipeline/image_crop.hpp"

namespace handtrack {
namespace {

const std::string kLandmarkFile = std::string(GESTRIX_MODELS_DIR) + "/hand_landmark_lite.tflite";

// A crop's answer is handed out for the same crop of equal pixels within its
// reach, and for nothing else.
TEST(FrameShare, ACropIsAnsweredOnlyForTheSameCropOfTheSamePixels) {
  Model model = Model::load(kLandmarkFile);
  cv::Mat image(480, 640, CV_8UC3);
  cv::randu(image, 0, 256);
  const CropArgs crop{crop_matrix(PixelRoi{300, 200, 180, 160, 0.4f}, 224, 224), 224, 224,
                      Border::kReplicate};
  cv::Mat scratch;
  crop_to_tensor(image, crop.m, crop.width, crop.height, crop.border, model.input(0), scratch);
  model.invoke();
  FrameShare share;
  share.reader_looks();  // the frame before
  share.begin_frame();
  share.keep(kLandmarkFile, model.input(0), model);
  share.keep_crop_source(crop, image);
  const cv::Rect region = crop_source_region(crop.m, 224, 224, image.cols, image.rows);
  ASSERT_FALSE(region.empty());

  struct Case {
    const char* name;
    std::function<void(cv::Mat&, CropArgs&, std::string&)> change;
    bool answered;
  };
  const Case cases[] = {
      {"an equal image in other memory", [](cv::Mat&, CropArgs&, std::string&) {}, true},
      {"a pixel changed outside the crop's reach",
       [&](cv::Mat& im, CropArgs&, std::string&) {
         im.at<cv::Vec3b>(region.y, region.x - 1)[0] ^= 1;
       },
       true},
      {"a pixel changed at the edge of its reach",
       [&](cv::Mat& im, CropArgs&, std::string&) {
         im.at<cv::Vec3b>(region.br().y - 1, region.br().x - 1)[2] ^= 1;
       },
       false},
      {"the matrix one step off",
       [](cv::Mat&, CropArgs& c, std::string&) { c.m[2] = std::nextafter(c.m[2], 1e9f); }, false},
      {"the other border", [](cv::Mat&, CropArgs& c, std::string&) { c.border = Border::kZero; },
       false},
      {"another model file", [](cv::Mat&, CropArgs&, std::string& f) { f += ".other"; }, false},
      {"an image of another size",
       [](cv::Mat& im, CropArgs&, std::string&) { im = im(cv::Rect(0, 0, 639, 480)).clone(); },
       false},
  };
  for (const Case& c : cases) {
    cv::Mat other = image.clone();
    CropArgs args = crop;
    std::string file = kLandmarkFile;
    c.change(other, args, file);
    const auto* answer = share.recall_crop(file, args, other);
    ASSERT_EQ(answer != nullptr, c.answered) << c.name;
    if (answer == nullptr) continue;
    ASSERT_EQ(answer->size(), model.output_count());
    for (std::size_t i = 0; i < answer->size(); ++i) {
      const auto out = model.output(i);
      EXPECT_EQ((*answer)[i], std::vector<float>(out.begin(), out.end())) << c.name;
    }
  }
  EXPECT_EQ(share.recalled(), 2);
  // Answers of an earlier frame are never handed out.
  share.begin_frame();
  EXPECT_EQ(share.recall_crop(kLandmarkFile, crop, image), nullptr);
}

// A frame's answers are kept only when the reader looked at the frame before
// itself: after a frame it was answered otherwise, nothing is kept (it runs
// its models itself), and the frame after one it looked at is kept again.
TEST(FrameShare, KeepsAFramesAnswersOnlyWhenTheReaderLookedAtTheFrameBefore) {
  Model model = Model::load(kLandmarkFile);
  cv::randu(cv::Mat(1, static_cast<int>(model.input(0).size()), CV_32F, model.input(0).data()),
            0.0f, 1.0f);
  model.invoke();
  FrameShare share;
  struct Frame {
    bool reader_looked_before;
    bool kept;
  };
  for (const Frame f : {Frame{false, false}, Frame{true, true}, Frame{false, false},
                        Frame{true, true}, Frame{true, true}}) {
    if (f.reader_looked_before) share.reader_looks();
    share.begin_frame();
    share.keep(kLandmarkFile, model.input(0), model);
    EXPECT_EQ(share.recall(kLandmarkFile, model.input(0)) != nullptr, f.kept);
  }
}

}  // namespace
}  // namespace handtrack
