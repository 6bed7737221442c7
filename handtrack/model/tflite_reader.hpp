#pragma once

// Reads a TFLite flatbuffer into plain C++ values. Everything the rest of the
// runtime uses is checked here: the flatbuffer itself (offsets, vector sizes,
// strings) by flatbuffers' verifier, then tensor, buffer and operator indices,
// shapes and constant data sizes by us. Nothing is trusted after this point
// except what these structs say.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "handtrack/model/model_error.hpp"
#include "handtrack/model/page_buffer.hpp"

namespace handtrack::tflite {

// Largest model file we accept; the hand models are 2-6 MB.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;
// Largest tensor, in elements, and largest rank (XNNPACK's own limit).
inline constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 26;
inline constexpr std::size_t kMaxRank = 6;

enum class TensorType : std::int8_t {
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUInt8 = 3,
  kInt64 = 4,
  kString = 5,
  kBool = 6,
  kInt16 = 7,
  kComplex64 = 8,
  kInt8 = 9,
  kFloat64 = 10,
};

// Builtin operator codes of the TFLite format that we know by name.
enum class OpCode : std::int32_t {
  kAdd = 0,
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kFullyConnected = 9,
  kLogistic = 14,
  kMaxPool2d = 17,
  kReshape = 22,
  kResizeBilinear = 23,
  kCustom = 32,
  kPad = 34,
  kMean = 40,
  kPrelu = 54,
};

enum class Padding : std::int8_t { kSame = 0, kValid = 1 };

enum class Activation : std::int8_t {
  kNone = 0,
  kRelu = 1,
  kReluN1To1 = 2,
  kRelu6 = 3,
  kTanh = 4,
  kSignBit = 5,
};

// Options of every operator we run, flattened. Fields an operator does not
// have keep their TFLite defaults.
struct OpOptions {
  Padding padding = Padding::kSame;
  int stride_w = 0;
  int stride_h = 0;
  int dilation_w = 1;
  int dilation_h = 1;
  int filter_w = 0;
  int filter_h = 0;
  int depth_multiplier = 0;
  Activation activation = Activation::kNone;
  int axis = 0;
  bool keep_dims = false;
  bool keep_num_dims = false;
  int weights_format = 0;
  bool align_corners = false;
  bool half_pixel_centers = false;
  std::vector<int> new_shape;
  bool has_new_shape = false;
};

struct Tensor {
  std::string name;
  TensorType type = TensorType::kFloat32;
  std::vector<int> shape;     // every dimension >= 1
  std::int64_t elements = 1;  // product of shape
  // Constant contents, exactly elements * element size bytes; empty when the
  // tensor is computed or fed. Points into the file image.
  std::span<const std::uint8_t> data;
  bool is_constant() const { return !data.empty(); }
};

struct Operator {
  std::int32_t code = 0;     // builtin code; compare with OpCode
  std::vector<int> inputs;   // tensor indices; -1 marks an omitted optional input
  std::vector<int> outputs;  // tensor indices
  OpOptions options;
  OpCode op() const { return static_cast<OpCode>(code); }
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Size in bytes of one element, or 0 for types without a fixed size.
std::size_t element_size(TensorType type);

// Name of a builtin operator code for messages ("CONV_2D", "builtin 123").
std::string op_name(std::int32_t code);

// Parses a model image. The returned graph's constant data points into
// `bytes`, which must outlive it. Throws ModelError.
Graph read_graph(std::span<const std::uint8_t> bytes);

// Reads a whole model file into pages of its own, which go back to the
// system when the buffer is dropped. Throws ModelError (missing, not a
// regular file, unreadable, too large).
detail::PageBuffer read_model_pages(const std::string& path);

// The same as a vector, for tools and tests.
std::vector<std::uint8_t> read_model_file(const std::string& path);

}  // namespace handtrack::tflite
