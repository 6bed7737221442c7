// Model answers passed from one tracker to another that runs the same models
// over the same frame (the engine's landmark model and its finger detector
// both follow the user's hand). The first tracker keeps what each of its
// models answered on the frame it is processing; the second, when it builds
// a model input that is bit for bit the one kept for the same model file,
// takes that answer instead of running the model again. A model's answer is
// a function of its input alone, so each answer taken is exact by
// construction: a crop of other pixels, or of another region, is simply run.
//
// Two trackers that started following a hand on different frames ask for
// regions a fraction of a pixel apart for ever, so the second also forgets
// its hands when the first did (a mode switch gives the first a fresh start),
// at its next frame: both then start from the same palm detection on the
// same frame and ask for the same regions from there on.
//
// A crop's answer is also matched before the crop is made: the same crop
// arguments on an image whose pixels within the crop's reach equal those the
// keeper cropped give the same model input, so the second tracker need not
// sample it again.
//
// Both trackers use it from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <span>
#include <string>
#include <vector>

#include "handtrack/pipeline/image_crop.hpp"

namespace handtrack {

class Model;

class FrameShare {
 public:
  // The keeping tracker starts every frame with this: answers of earlier
  // frames are never handed out. The frame's answers are kept only when the
  // reading tracker looked at the frame before itself: one that is answered
  // otherwise for a while (the engine's finger detector outside its masking
  // window) costs the keeper no copies, and the first frame it looks at
  // again it runs its models itself.
  void begin_frame() {
    used_ = 0;
    starts_before_frame_ = starts_;
    keeping_ = reader_looked_;
    reader_looked_ = false;
  }
  // The reading tracker looks at a frame itself.
  void reader_looks() { reader_looked_ = true; }

  // Keeps |model|'s answer to |input| (read from the model's outputs), when
  // this frame's answers are kept.
  void keep(const std::string& model_file, std::span<const float> input, const Model& model);

  // The answer kept for the same model file and an equal input (its
  // outputs, in the model's order), or nullptr.
  const std::vector<std::vector<float>>* recall(const std::string& model_file,
                                                std::span<const float> input) const;

  // What crop_to_tensor made the input of the answer kept last from: its
  // arguments and a copy of the image's pixels within the crop's reach.
  void keep_crop_source(const CropArgs& crop, const cv::Mat& image);

  // The answer kept for the same model file to the same crop of an image
  // equal to `image` within the crop's reach, or nullptr.
  const std::vector<std::vector<float>>* recall_crop(const std::string& model_file,
                                                     const CropArgs& crop,
                                                     const cv::Mat& image) const;

  // The keeping tracker forgot its hands.
  void started_afresh() { ++starts_; }
  // How often it had started afresh before its current frame.
  long fresh_starts() const { return starts_before_frame_; }

  // Answers handed out since construction: for benchmarks and tests.
  long recalled() const { return recalled_; }

 private:
  struct Answer {
    std::string model_file;
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    // For an answer to a crop (cropped true): where the crop came from.
    bool cropped = false;
    CropArgs crop;
    int cols = 0, rows = 0, type = 0;
    cv::Rect region;
    std::vector<unsigned char> pixels;  // the region, row after row
  };
  bool same_pixels(const Answer& a, const cv::Mat& image) const;

  // Reused from frame to frame: a steady frame allocates nothing.
  std::vector<Answer> answers_;
  std::size_t used_ = 0;
  mutable long recalled_ = 0;
  long starts_ = 0, starts_before_frame_ = 0;
  bool keeping_ = false, reader_looked_ = false;
};

}  // namespace handtrack
