#include "handtrack/model/tflite_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "handtrack/model/tflite_subset_generated.h"

namespace handtrack::tflite {
namespace {

namespace fb = handtrack::tflite::fb;

// Format version written by every TFLite converter since 2018.
constexpr std::uint32_t kSchemaVersion = 3;
// Operator tables and tensors we accept in one graph; the hand models have
// about 300 tensors.
constexpr std::size_t kMaxTensors = 1u << 16;
constexpr std::size_t kMaxOperators = 1u << 16;
constexpr std::size_t kMaxOperands = 1u << 10;

[[noreturn]] void fail(const std::string& message) {
  throw ModelError("invalid model: " + message);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<int> read_indices(const flatbuffers::Vector<std::int32_t>* values,
                              std::size_t tensor_count, bool allow_omitted,
                              const std::string& what) {
  std::vector<int> out;
  if (values == nullptr) return out;
  if (values->size() > kMaxOperands) fail(what + " lists too many tensors");
  out.reserve(values->size());
  for (std::int32_t value : *values) {
    const bool omitted = allow_omitted && value == -1;
    if (!omitted && (value < 0 || static_cast<std::size_t>(value) >= tensor_count)) {
      fail(what + " refers to tensor " + std::to_string(value) + " of " +
           std::to_string(tensor_count));
    }
    out.push_back(value);
  }
  return out;
}

template <typename T>
const T* options_as(const fb::Operator& op, fb::BuiltinOptions type, const std::string& what) {
  if (op.builtin_options_type() == fb::BuiltinOptions::NONE) return nullptr;
  if (op.builtin_options_type() != type) fail(what + " carries options of another operator");
  const auto* options = static_cast<const T*>(op.builtin_options());
  if (options == nullptr) fail(what + " has an options type but no options");
  return options;
}

OpOptions read_options(const fb::Operator& op, std::int32_t code, const std::string& what) {
  OpOptions out;
  switch (static_cast<OpCode>(code)) {
    case OpCode::kConv2d:
      if (const auto* o =
              options_as<fb::Conv2DOptions>(op, fb::BuiltinOptions::Conv2DOptions, what)) {
        out.padding = static_cast<Padding>(o->padding());
        out.stride_w = o->stride_w();
        out.stride_h = o->stride_h();
        out.dilation_w = o->dilation_w_factor();
        out.dilation_h = o->dilation_h_factor();
        out.activation = static_cast<Activation>(o->fused_activation_function());
      }
      break;
    case OpCode::kDepthwiseConv2d:
      if (const auto* o = options_as<fb::DepthwiseConv2DOptions>(
              op, fb::BuiltinOptions::DepthwiseConv2DOptions, what)) {
        out.padding = static_cast<Padding>(o->padding());
        out.stride_w = o->stride_w();
        out.stride_h = o->stride_h();
        out.depth_multiplier = o->depth_multiplier();
        out.dilation_w = o->dilation_w_factor();
        out.dilation_h = o->dilation_h_factor();
        out.activation = static_cast<Activation>(o->fused_activation_function());
      }
      break;
    case OpCode::kMaxPool2d:
      if (const auto* o =
              options_as<fb::Pool2DOptions>(op, fb::BuiltinOptions::Pool2DOptions, what)) {
        out.padding = static_cast<Padding>(o->padding());
        out.stride_w = o->stride_w();
        out.stride_h = o->stride_h();
        out.filter_w = o->filter_width();
        out.filter_h = o->filter_height();
        out.activation = static_cast<Activation>(o->fused_activation_function());
      }
      break;
    case OpCode::kFullyConnected:
      if (const auto* o = options_as<fb::FullyConnectedOptions>(
              op, fb::BuiltinOptions::FullyConnectedOptions, what)) {
        out.activation = static_cast<Activation>(o->fused_activation_function());
        out.weights_format = o->weights_format();
        out.keep_num_dims = o->keep_num_dims();
      }
      break;
    case OpCode::kConcatenation:
      if (const auto* o = options_as<fb::ConcatenationOptions>(
              op, fb::BuiltinOptions::ConcatenationOptions, what)) {
        out.axis = o->axis();
        out.activation = static_cast<Activation>(o->fused_activation_function());
      }
      break;
    case OpCode::kAdd:
      if (const auto* o = options_as<fb::AddOptions>(op, fb::BuiltinOptions::AddOptions, what)) {
        out.activation = static_cast<Activation>(o->fused_activation_function());
      }
      break;
    case OpCode::kResizeBilinear:
      if (const auto* o = options_as<fb::ResizeBilinearOptions>(
              op, fb::BuiltinOptions::ResizeBilinearOptions, what)) {
        out.align_corners = o->align_corners();
        out.half_pixel_centers = o->half_pixel_centers();
      }
      break;
    case OpCode::kReshape:
      if (const auto* o =
              options_as<fb::ReshapeOptions>(op, fb::BuiltinOptions::ReshapeOptions, what)) {
        if (const auto* shape = o->new_shape()) {
          if (shape->size() > kMaxRank) fail(what + " has a new shape of too many dimensions");
          out.new_shape.assign(shape->begin(), shape->end());
          out.has_new_shape = true;
        }
      }
      break;
    case OpCode::kPad:
      options_as<fb::PadOptions>(op, fb::BuiltinOptions::PadOptions, what);
      break;
    case OpCode::kMean:
      if (const auto* o =
              options_as<fb::ReducerOptions>(op, fb::BuiltinOptions::ReducerOptions, what)) {
        out.keep_dims = o->keep_dims();
      }
      break;
    default:
      // Operators without options of ours (DEQUANTIZE, LOGISTIC, PRELU) or
      // ones the runtime rejects later by name.
      break;
  }
  return out;
}

}  // namespace

std::size_t element_size(TensorType type) {
  switch (type) {
    case TensorType::kFloat32:
    case TensorType::kInt32:
      return 4;
    case TensorType::kFloat16:
    case TensorType::kInt16:
      return 2;
    case TensorType::kUInt8:
    case TensorType::kInt8:
    case TensorType::kBool:
      return 1;
    case TensorType::kInt64:
    case TensorType::kFloat64:
    case TensorType::kComplex64:
      return 8;
    case TensorType::kString:
      return 0;
  }
  return 0;
}

std::string op_name(std::int32_t code) {
  switch (static_cast<OpCode>(code)) {
    case OpCode::kAdd:
      return "ADD";
    case OpCode::kConcatenation:
      return "CONCATENATION";
    case OpCode::kConv2d:
      return "CONV_2D";
    case OpCode::kDepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case OpCode::kDequantize:
      return "DEQUANTIZE";
    case OpCode::kFullyConnected:
      return "FULLY_CONNECTED";
    case OpCode::kLogistic:
      return "LOGISTIC";
    case OpCode::kMaxPool2d:
      return "MAX_POOL_2D";
    case OpCode::kReshape:
      return "RESHAPE";
    case OpCode::kResizeBilinear:
      return "RESIZE_BILINEAR";
    case OpCode::kCustom:
      return "CUSTOM";
    case OpCode::kPad:
      return "PAD";
    case OpCode::kMean:
      return "MEAN";
    case OpCode::kPrelu:
      return "PRELU";
  }
  return "builtin operator " + std::to_string(code);
}

Graph read_graph(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) fail("file is too short to be a TFLite model");
  if (bytes.size() > kMaxFileBytes)
    fail("file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB");
  if (!flatbuffers::BufferHasIdentifier(bytes.data(), fb::ModelIdentifier())) {
    fail("not a TFLite model (no TFL3 identifier)");
  }
  flatbuffers::Verifier::Options verifier_options;
  verifier_options.max_depth = 16;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), verifier_options);
  if (!fb::VerifyModelBuffer(verifier))
    fail("corrupted flatbuffer (offsets or sizes out of range)");

  const fb::Model& model = *fb::GetModel(bytes.data());
  if (model.version() != kSchemaVersion) {
    fail("unsupported format version " + std::to_string(model.version()));
  }
  const auto* subgraphs = model.subgraphs();
  if (subgraphs == nullptr || subgraphs->size() == 0) fail("no subgraph");
  const fb::SubGraph* subgraph = subgraphs->Get(0);
  if (subgraph == nullptr) fail("missing subgraph");
  const auto* buffers = model.buffers();
  const std::size_t buffer_count = buffers ? buffers->size() : 0;
  const auto* codes = model.operator_codes();
  const std::size_t code_count = codes ? codes->size() : 0;

  Graph graph;
  const auto* tensors = subgraph->tensors();
  const std::size_t tensor_count = tensors ? tensors->size() : 0;
  if (tensor_count > kMaxTensors) fail("too many tensors");
  graph.tensors.reserve(tensor_count);
  for (std::size_t i = 0; i < tensor_count; ++i) {
    const fb::Tensor* t = tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (t == nullptr) fail("missing tensor " + std::to_string(i));
    Tensor tensor;
    if (t->name()) tensor.name = t->name()->str();
    const std::string what =
        "tensor " + std::to_string(i) + (tensor.name.empty() ? "" : " '" + tensor.name + "'");
    const auto type = static_cast<std::int8_t>(t->type());
    if (type < 0 || type > static_cast<std::int8_t>(TensorType::kFloat64))
      fail(what + " has an unknown type");
    tensor.type = static_cast<TensorType>(type);
    if (t->shape()) {
      if (t->shape()->size() > kMaxRank) fail(what + " has more than 6 dimensions");
      for (std::int32_t dim : *t->shape()) {
        if (dim < 1) fail(what + " has a dimension of " + std::to_string(dim));
        if (dim > kMaxTensorElements / tensor.elements) fail(what + " is too large");
        tensor.elements *= dim;
        tensor.shape.push_back(dim);
      }
    }
    if (t->sparsity() != nullptr) fail(what + " is sparse, which is not supported");
    if (t->buffer() >= buffer_count && t->buffer() != 0) {
      fail(what + " refers to buffer " + std::to_string(t->buffer()) + " of " +
           std::to_string(buffer_count));
    }
    if (t->buffer() < buffer_count) {
      const fb::Buffer* buffer = buffers->Get(t->buffer());
      if (buffer == nullptr) fail("missing buffer " + std::to_string(t->buffer()));
      if (buffer->offset() != 0 || buffer->size() != 0)
        fail(what + " keeps its data outside the flatbuffer");
      if (buffer->data() != nullptr && buffer->data()->size() != 0) {
        const std::size_t unit = element_size(tensor.type);
        if (unit == 0) fail(what + " holds data of a type without a fixed size");
        const std::size_t expected = static_cast<std::size_t>(tensor.elements) * unit;
        if (buffer->data()->size() != expected) {
          fail(what + " holds " + std::to_string(buffer->data()->size()) +
               " bytes, its shape needs " + std::to_string(expected));
        }
        tensor.data = std::span<const std::uint8_t>(buffer->data()->data(), buffer->data()->size());
      }
    }
    graph.tensors.push_back(std::move(tensor));
  }

  graph.inputs = read_indices(subgraph->inputs(), tensor_count, false, "graph input list");
  graph.outputs = read_indices(subgraph->outputs(), tensor_count, false, "graph output list");

  const auto* operators = subgraph->operators();
  const std::size_t operator_count = operators ? operators->size() : 0;
  if (operator_count > kMaxOperators) fail("too many operators");
  graph.operators.reserve(operator_count);
  for (std::size_t i = 0; i < operator_count; ++i) {
    const fb::Operator* o = operators->Get(static_cast<flatbuffers::uoffset_t>(i));
    const std::string what = "operator " + std::to_string(i);
    if (o == nullptr) fail("missing " + what);
    if (o->opcode_index() >= code_count) fail(what + " refers to an unknown operator code");
    const fb::OperatorCode* code = codes->Get(o->opcode_index());
    if (code == nullptr) fail(what + " has a missing operator code");
    Operator op;
    // Codes below 127 are stored in the old byte field too; newer codes only
    // in the wide one. The larger of the two is the real one.
    op.code = std::max<std::int32_t>(code->deprecated_builtin_code(), code->builtin_code());
    const std::string label = what + " (" + op_name(op.code) + ")";
    op.inputs = read_indices(o->inputs(), tensor_count, true, label);
    op.outputs = read_indices(o->outputs(), tensor_count, false, label);
    op.options = read_options(*o, op.code, label);
    graph.operators.push_back(std::move(op));
  }
  return graph;
}

detail::PageBuffer read_model_pages(const std::string& path) {
  // Never blocks: a FIFO or a device would wait for a writer for ever, and
  // is refused below as any file that is not a regular one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    throw ModelError("cannot open model file '" + path + "': " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw ModelError("cannot read model file '" + path + "': " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw ModelError("model file '" + path + "' is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
    throw ModelError("model file '" + path + "' is larger than " +
                     std::to_string(kMaxFileBytes >> 20) + " MB");
  }
  // Read, not mapped: a file cut short while mapped would kill us with SIGBUS.
  detail::PageBuffer bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ModelError("cannot read model file '" + path + "': " + std::strerror(errno));
    if (got == 0) throw ModelError("model file '" + path + "' shrank while being read");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::vector<std::uint8_t> read_model_file(const std::string& path) {
  const detail::PageBuffer pages = read_model_pages(path);
  const auto* first = pages.as<const std::uint8_t>();
  return std::vector<std::uint8_t>(first, first + pages.size());
}

}  // namespace handtrack::tflite
