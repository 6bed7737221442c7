#pragma once

// A TFLite model run on XNNPACK. The graph is translated once at load;
// invoke() then only runs it, on buffers the model owns, without allocating.
//
//   Model m = Model::load("resources/models/hand_landmark_full.tflite");
//   std::copy(rgb.begin(), rgb.end(), m.input(0).begin());  // [1,224,224,3], 0..1
//   m.invoke();
//   m.output(0);  // "Identity": 21 x (x, y, z) in pixels of the 224 crop
//
// A model is used by one thread at a time; separate models may run on
// separate threads. The span of an input or output stays valid for the
// model's life, moves included.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "handtrack/model/model_error.hpp"

namespace handtrack {

class Model {
 public:
  // Reads and translates a .tflite file. num_threads 1 runs on the caller's
  // thread; more uses a thread pool, which stalls when cores are busy.
  static Model load(const std::string& path, int num_threads = 1);  // throws ModelError
  // The same from a model image in memory (copied as needed).
  static Model from_bytes(std::span<const std::uint8_t> bytes, int num_threads = 1);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  std::size_t input_count() const;
  std::size_t output_count() const;
  std::span<float> input(std::size_t i);               // NHWC float32, owned by the model
  std::span<const float> output(std::size_t i) const;  // in the model's output order
  const std::vector<int>& input_shape(std::size_t i) const;
  const std::vector<int>& output_shape(std::size_t i) const;
  const std::string& input_name(std::size_t i) const;
  const std::string& output_name(std::size_t i) const;  // "Identity", "Identity_1", ...
  void invoke();                                        // no allocation

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace handtrack
