#include "handtrack/pipeline/frame_share.hpp"

#include <algorithm>
#include <cstring>

#include "handtrack/model/model.hpp"

namespace handtrack {

void FrameShare::keep(const std::string& model_file, std::span<const float> input,
                      const Model& model) {
  if (used_ == answers_.size()) answers_.emplace_back();
  Answer& a = answers_[used_++];
  a.model_file.assign(model_file);
  a.input.assign(input.begin(), input.end());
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

}  // namespace handtrack
