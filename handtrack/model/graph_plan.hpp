#pragma once

// Checks a TFLite graph against the operators we run and works out, once,
// everything the XNNPACK translation needs: output shapes (compared with the
// shapes the file declares), TFLite's padding, activation ranges, which
// tensors are constants and where their values come from. A graph that passes
// here can be translated without further checks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handtrack/model/tflite_reader.hpp"

namespace handtrack::detail {

// Output size and padding of one spatial axis under TFLite's rules.
struct AxisWindow {
  int out = 0;
  int pad_before = 0;
  int pad_after = 0;
};

// SAME: out = ceil(in / stride), pad_total = max((out - 1) * stride + k - in, 0)
// with the odd pixel after (bottom/right); VALID: no padding. `kernel` is
// before dilation. Throws ModelError for sizes that give no output.
AxisWindow axis_window(int in, int kernel, int stride, int dilation, tflite::Padding padding);

enum class ValueKind : std::uint8_t { kUnused, kInput, kConstant, kComputed };

struct Value {
  ValueKind kind = ValueKind::kUnused;
  std::vector<std::size_t> dims;  // as XNNPACK sees it; may differ from the TFLite shape
  std::size_t elements = 0;
  int source = -1;         // constants: the tensor whose file data holds the values
  bool from_fp16 = false;  // constants: source data is float16 behind a DEQUANTIZE
  bool from_concat = false;
};

enum class StepKind : std::uint8_t {
  kConv,
  kDepthwise,
  kMaxPool,
  kAdd,
  kPrelu,
  kPad,
  kResize,
  kMean,
  kFullyConnected,
  kLogistic,
  kReshape,
};

struct Step {
  StepKind kind = StepKind::kConv;
  int input = -1;
  int input2 = -1;  // ADD's second operand, PRELU's slope, the filter of a conv or FC
  int bias = -1;
  int output = -1;
  int kernel_h = 0, kernel_w = 0;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  std::size_t input_channels = 0, output_channels = 0, depth_multiplier = 1;
  float out_min = 0, out_max = 0;
  std::vector<std::size_t> pre_pad, post_pad;  // PAD, per dimension
  std::size_t new_h = 0, new_w = 0;            // RESIZE_BILINEAR
  bool align_corners = false, half_pixel_centers = false;
  bool reshape_2d = false;             // FULLY_CONNECTED flattens its input
  std::vector<std::size_t> new_shape;  // RESHAPE
};

// CONCATENATION, done outside XNNPACK: its output is a graph output that no
// operator reads.
struct Concat {
  int output = -1;
  std::size_t axis = 0;
  std::vector<int> inputs;
};

struct Plan {
  // One per tensor, then any values of our own (indices past the tensors).
  std::vector<Value> values;
  std::vector<Step> steps;
  std::vector<Concat> concats;
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Throws ModelError naming the operator and tensor at fault.
Plan make_plan(const tflite::Graph& graph);

}  // namespace handtrack::detail
