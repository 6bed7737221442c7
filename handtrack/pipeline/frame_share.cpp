#include "handtrack/pipeline/frame_share.hpp"

#include <algorithm>
#include <cstring>

#include "handtrack/model/model.hpp"

namespace handtrack {

void FrameShare::keep(const std::string& model_file, std::span<const float> input,
                      const Model& model) {
  if (!keeping_) return;
  if (used_ == answers_.size()) answers_.emplace_back();
  Answer& a = answers_[used_++];
  a.model_file.assign(model_file);
  a.input.assign(input.begin(), input.end());
  a.cropped = false;
  a.outputs.resize(model.output_count());
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    const std::span<const float> out = model.output(i);
    a.outputs[i].assign(out.begin(), out.end());
  }
}

const std::vector<std::vector<float>>* FrameShare::recall(const std::string& model_file,
                                                          std::span<const float> input) const {
  for (std::size_t k = 0; k < used_; ++k) {
    const Answer& a = answers_[k];
    // Bitwise, not by value: the model sees bits.
    if (a.model_file == model_file && a.input.size() == input.size() &&
        std::memcmp(a.input.data(), input.data(), input.size_bytes()) == 0) {
      ++recalled_;
      return &a.outputs;
    }
  }
  return nullptr;
}

void FrameShare::keep_crop_source(const CropArgs& crop, const cv::Mat& image) {
  if (used_ == 0) return;
  Answer& a = answers_[used_ - 1];
  a.cropped = false;
  const cv::Rect region =
      crop_source_region(crop.m, crop.width, crop.height, image.cols, image.rows);
  if (region.empty() || image.dims != 2) return;
  const std::size_t row_bytes = static_cast<std::size_t>(region.width) * image.elemSize();
  // Room for a whole image once: a moving region allocates nothing later.
  a.pixels.reserve(image.total() * image.elemSize());
  a.pixels.resize(row_bytes * static_cast<std::size_t>(region.height));
  for (int y = 0; y < region.height; ++y) {
    std::memcpy(a.pixels.data() + row_bytes * static_cast<std::size_t>(y),
                image.ptr(region.y + y, region.x), row_bytes);
  }
  a.cropped = true;
  a.crop = crop;
  a.cols = image.cols;
  a.rows = image.rows;
  a.type = image.type();
  a.region = region;
}

bool FrameShare::same_pixels(const Answer& a, const cv::Mat& image) const {
  if (image.cols != a.cols || image.rows != a.rows || image.type() != a.type || image.dims != 2) {
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(a.region.width) * image.elemSize();
  for (int y = 0; y < a.region.height; ++y) {
    if (std::memcmp(a.pixels.data() + row_bytes * static_cast<std::size_t>(y),
                    image.ptr(a.region.y + y, a.region.x), row_bytes) != 0) {
      return false;
    }
  }
  return true;
}

const std::vector<std::vector<float>>* FrameShare::recall_crop(const std::string& model_file,
                                                               const CropArgs& crop,
                                                               const cv::Mat& image) const {
  for (std::size_t k = 0; k < used_; ++k) {
    const Answer& a = answers_[k];
    // Same arguments give the same region; equal pixels there, the same crop.
    if (a.cropped && a.model_file == model_file && a.crop.same(crop) && same_pixels(a, image)) {
      ++recalled_;
      return &a.outputs;
    }
  }
  return nullptr;
}

}  // namespace handtrack
