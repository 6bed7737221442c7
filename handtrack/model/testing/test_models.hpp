#pragma once

// Small TFLite models built in code, for tests: one operator or a few, with
// the object API that flatc generates from our schema subset. Tests may edit
// `model` directly to make it hostile before finish().

#include <cstdint>
#include <string>
#include <vector>

#include "handtrack/model/tflite_reader.hpp"
#include "handtrack/model/tflite_subset_generated.h"

namespace handtrack::testing {

namespace fb = handtrack::tflite::fb;

class TinyModel {
 public:
  TinyModel();

  // A float32 tensor that an operator computes or the caller feeds.
  int tensor(const std::string& name, std::vector<int> shape);
  int constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values);
  int int_constant(const std::string& name, std::vector<int> shape,
                   const std::vector<std::int32_t>& values);
  // Stored as float16 and widened by a DEQUANTIZE operator, as the converter
  // writes weights; returns the float32 tensor.
  int half_constant(const std::string& name, std::vector<int> shape,
                    const std::vector<float>& values);

  // Adds an operator; `options` is any *OptionsT of the schema, or nothing.
  void op(tflite::OpCode code, std::vector<int> inputs, std::vector<int> outputs);
  template <typename Options>
  void op(tflite::OpCode code, std::vector<int> inputs, std::vector<int> outputs, Options options) {
    op(code, std::move(inputs), std::move(outputs));
    model.subgraphs[0]->operators.back()->builtin_options.Set(std::move(options));
  }

  void inputs(std::vector<int> indices) { model.subgraphs[0]->inputs = std::move(indices); }
  void outputs(std::vector<int> indices) { model.subgraphs[0]->outputs = std::move(indices); }

  fb::SubGraphT& graph() { return *model.subgraphs[0]; }
  std::vector<std::uint8_t> finish() const;

  fb::ModelT model;

 private:
  int add_tensor(const std::string& name, std::vector<int> shape, fb::TensorType type,
                 std::vector<std::uint8_t> data);
};

// Option helpers with TFLite's usual values.
fb::Conv2DOptionsT conv_options(
    int stride, fb::Padding padding = fb::Padding::SAME,
    fb::ActivationFunctionType activation = fb::ActivationFunctionType::NONE);
fb::DepthwiseConv2DOptionsT depthwise_options(
    int stride, fb::Padding padding = fb::Padding::SAME,
    fb::ActivationFunctionType activation = fb::ActivationFunctionType::NONE);
fb::Pool2DOptionsT pool_options(int size, int stride, fb::Padding padding = fb::Padding::SAME);

// A few small models that together use every operator we run, in the
// patterns of the hand models; seeds for the fuzzer.
std::vector<std::vector<std::uint8_t>> sample_models();

// Deterministic pseudo-random values in [lo, hi).
std::vector<float> random_values(std::size_t count, std::uint32_t seed, float lo = -1.0f,
                                 float hi = 1.0f);

}  // namespace handtrack::testing
