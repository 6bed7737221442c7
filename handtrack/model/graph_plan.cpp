#include "handtrack/model/graph_plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace handtrack::detail {
namespace {

using tflite::Activation;
using tflite::Graph;
using tflite::OpCode;
using tflite::Operator;
using tflite::Tensor;
using tflite::TensorType;

// Geometry parameters beyond this are hostile, not models.
constexpr int kMaxWindow = 1 << 12;
constexpr int kMaxPadding = 1 << 16;
// Inputs and computed tensors together, in elements (512 MB of float32).
constexpr std::int64_t kMaxComputedElements = std::int64_t{1} << 27;

[[noreturn]] void fail(const std::string& message) {
  throw ModelError("invalid model: " + message);
}

[[noreturn]] void unsupported(const std::string& message) {
  throw ModelError("unsupported model: " + message);
}

std::string shape_text(const std::vector<std::size_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

std::vector<std::size_t> to_dims(const std::vector<int>& shape) {
  return std::vector<std::size_t>(shape.begin(), shape.end());
}

class Planner {
 public:
  explicit Planner(const Graph& graph) : graph_(graph) {
    plan_.values.resize(graph.tensors.size());
    for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
      const Tensor& t = graph.tensors[i];
      Value& v = plan_.values[i];
      v.dims = to_dims(t.shape);
      v.elements = static_cast<std::size_t>(t.elements);
      if (t.is_constant()) {
        v.kind = ValueKind::kConstant;
        v.source = static_cast<int>(i);
      }
    }
  }

  Plan run() {
    plan_inputs();
    for (std::size_t i = 0; i < graph_.operators.size(); ++i) {
      op_index_ = i;
      plan_operator(graph_.operators[i]);
    }
    plan_outputs();
    collapse_means();
    return std::move(plan_);
  }

 private:
  const Tensor& tensor(int index) const { return graph_.tensors[static_cast<std::size_t>(index)]; }
  Value& value(int index) { return plan_.values[static_cast<std::size_t>(index)]; }

  std::string where() const {
    return "operator " + std::to_string(op_index_) + " (" +
           tflite::op_name(graph_.operators[op_index_].code) + ")";
  }
  std::string label(int index) const {
    const std::string& name = tensor(index).name;
    return "tensor " + std::to_string(index) + (name.empty() ? "" : " '" + name + "'");
  }
  [[noreturn]] void op_fail(const std::string& message) const { fail(where() + ": " + message); }

  void plan_inputs() {
    for (int index : graph_.inputs) {
      Value& v = value(index);
      if (v.kind == ValueKind::kConstant) fail("graph input " + label(index) + " is a constant");
      if (v.kind == ValueKind::kInput) fail("graph input " + label(index) + " is listed twice");
      if (tensor(index).type != TensorType::kFloat32)
        fail("graph input " + label(index) + " is not float32");
      if (v.dims.empty()) unsupported("graph input " + label(index) + " is a scalar");
      count_memory(v);
      v.kind = ValueKind::kInput;
      plan_.inputs.push_back(index);
    }
  }

  void plan_outputs() {
    for (int index : graph_.outputs) {
      const Value& v = value(index);
      if (v.kind != ValueKind::kComputed)
        fail("graph output " + label(index) + " is not computed by the graph");
      if (std::find(plan_.outputs.begin(), plan_.outputs.end(), index) != plan_.outputs.end()) {
        fail("graph output " + label(index) + " is listed twice");
      }
      plan_.outputs.push_back(index);
    }
    for (const Concat& concat : plan_.concats) {
      if (std::find(plan_.outputs.begin(), plan_.outputs.end(), concat.output) ==
          plan_.outputs.end()) {
        unsupported("CONCATENATION into " + label(concat.output) + ", which is not a graph output");
      }
    }
  }

  // --- operand checks -----------------------------------------------------

  const std::vector<int>& arity(const Operator& op, std::size_t min_inputs,
                                std::size_t max_inputs) const {
    if (op.inputs.size() < min_inputs || op.inputs.size() > max_inputs) {
      op_fail("takes " + std::to_string(min_inputs) +
              (min_inputs == max_inputs ? "" : " to " + std::to_string(max_inputs)) +
              " inputs, has " + std::to_string(op.inputs.size()));
    }
    if (op.outputs.size() != 1)
      op_fail("must have one output, has " + std::to_string(op.outputs.size()));
    for (std::size_t i = 0; i < min_inputs; ++i) {
      if (op.inputs[i] < 0) op_fail("input " + std::to_string(i) + " is missing");
    }
    return op.inputs;
  }

  // A float32 tensor that is ready when this operator runs: fed, computed by
  // an earlier operator, or constant (when allowed).
  int activation_input(int index, bool allow_constant = false) {
    const Value& v = value(index);
    if (v.kind == ValueKind::kUnused)
      op_fail(label(index) + " is read before any operator computes it");
    if (v.kind == ValueKind::kConstant && !allow_constant)
      op_fail(label(index) + " is a constant here");
    if (v.from_concat) unsupported(where() + ": reads the output of a CONCATENATION");
    if (tensor(index).type != TensorType::kFloat32) op_fail(label(index) + " is not float32");
    return index;
  }

  int float_constant(int index) {
    const Value& v = value(index);
    if (v.kind != ValueKind::kConstant) op_fail(label(index) + " must be a constant");
    if (!v.from_fp16 && tensor(index).type != TensorType::kFloat32) {
      op_fail(label(index) + " must be float32 or float16 behind DEQUANTIZE");
    }
    return index;
  }

  std::vector<std::int32_t> int_constant(int index) const {
    const Tensor& t = tensor(index);
    if (!t.is_constant() || t.type != TensorType::kInt32)
      op_fail(label(index) + " must be an int32 constant");
    std::vector<std::int32_t> out(static_cast<std::size_t>(t.elements));
    std::memcpy(out.data(), t.data.data(), out.size() * sizeof(std::int32_t));
    return out;
  }

  void expect_rank(int index, std::size_t rank) const {
    if (plan_.values[static_cast<std::size_t>(index)].dims.size() != rank) {
      op_fail(label(index) + " must have " + std::to_string(rank) + " dimensions");
    }
  }

  // The operator's single output: a float32 tensor not yet computed, whose
  // declared shape must be what the operator produces.
  int define_output(const Operator& op, const std::vector<std::size_t>& dims) {
    const int index = op.outputs[0];
    Value& v = value(index);
    if (v.kind != ValueKind::kUnused)
      op_fail("output " + label(index) + " is already fed, constant or computed");
    if (tensor(index).type != TensorType::kFloat32)
      op_fail("output " + label(index) + " is not float32");
    if (v.dims != dims) {
      op_fail("output " + label(index) + " is declared " + shape_text(v.dims) + " but computes " +
              shape_text(dims));
    }
    if (v.dims.empty()) unsupported(where() + ": scalar output " + label(index));
    count_memory(v);
    v.kind = ValueKind::kComputed;
    return index;
  }

  // Inputs and computed tensors together are bounded; a small file must not
  // ask for gigabytes.
  void count_memory(const Value& v) {
    computed_elements_ += static_cast<std::int64_t>(v.elements);
    if (computed_elements_ > kMaxComputedElements) fail("tensors need too much memory");
  }

  void activation_range(Activation activation, Step& step) const {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    switch (activation) {
      case Activation::kNone:
        step.out_min = -kInf;
        step.out_max = kInf;
        return;
      case Activation::kRelu:
        step.out_min = 0.0f;
        step.out_max = kInf;
        return;
      case Activation::kReluN1To1:
        step.out_min = -1.0f;
        step.out_max = 1.0f;
        return;
      case Activation::kRelu6:
        step.out_min = 0.0f;
        step.out_max = 6.0f;
        return;
      default:
        break;
    }
    unsupported(where() + ": fused activation " + std::to_string(static_cast<int>(activation)));
  }

  void window_params(const tflite::OpOptions& o) const {
    if (o.padding != tflite::Padding::kSame && o.padding != tflite::Padding::kValid)
      op_fail("unknown padding");
    if (o.stride_h < 1 || o.stride_w < 1 || o.stride_h > kMaxWindow || o.stride_w > kMaxWindow) {
      op_fail("stride must be 1.." + std::to_string(kMaxWindow));
    }
    if (o.dilation_h < 1 || o.dilation_w < 1 || o.dilation_h > kMaxWindow ||
        o.dilation_w > kMaxWindow) {
      op_fail("dilation must be 1.." + std::to_string(kMaxWindow));
    }
  }

  AxisWindow window(int in, int kernel, int stride, int dilation, tflite::Padding padding) const {
    try {
      return axis_window(in, kernel, stride, dilation, padding);
    } catch (const ModelError& e) {
      op_fail(e.what());
    }
  }

  // --- operators ----------------------------------------------------------

  void plan_operator(const Operator& op) {
    switch (op.op()) {
      case OpCode::kDequantize:
        return plan_dequantize(op);
      case OpCode::kConv2d:
        return plan_conv(op, false);
      case OpCode::kDepthwiseConv2d:
        return plan_conv(op, true);
      case OpCode::kMaxPool2d:
        return plan_max_pool(op);
      case OpCode::kAdd:
        return plan_add(op);
      case OpCode::kPrelu:
        return plan_prelu(op);
      case OpCode::kPad:
        return plan_pad(op);
      case OpCode::kResizeBilinear:
        return plan_resize(op);
      case OpCode::kMean:
        return plan_mean(op);
      case OpCode::kFullyConnected:
        return plan_fully_connected(op);
      case OpCode::kLogistic:
        return plan_logistic(op);
      case OpCode::kReshape:
        return plan_reshape(op);
      case OpCode::kConcatenation:
        return plan_concat(op);
      default:
        break;
    }
    unsupported("operator " + std::to_string(op_index_) + " is " + tflite::op_name(op.code) +
                ", which this runtime does not run");
  }

  // Weights are stored as float16 and widened by DEQUANTIZE; we widen them
  // once at load instead.
  void plan_dequantize(const Operator& op) {
    arity(op, 1, 1);
    const int in = op.inputs[0];
    const int out = op.outputs[0];
    const Tensor& t = tensor(in);
    if (!t.is_constant() || t.type != TensorType::kFloat16)
      unsupported(where() + ": only float16 constants");
    Value& v = value(out);
    if (v.kind != ValueKind::kUnused)
      op_fail("output " + label(out) + " is already fed, constant or computed");
    if (tensor(out).type != TensorType::kFloat32)
      op_fail("output " + label(out) + " is not float32");
    if (tensor(out).shape != t.shape) op_fail("output shape differs from its input's");
    v.kind = ValueKind::kConstant;
    v.source = in;
    v.from_fp16 = true;
  }

  void plan_conv(const Operator& op, bool depthwise) {
    arity(op, 2, 3);
    const auto& o = op.options;
    window_params(o);
    Step step;
    step.kind = depthwise ? StepKind::kDepthwise : StepKind::kConv;
    step.input = activation_input(op.inputs[0]);
    step.input2 = float_constant(op.inputs[1]);
    expect_rank(step.input, 4);
    expect_rank(step.input2, 4);
    const auto& in = value(step.input).dims;
    const auto& filter = value(step.input2).dims;
    if (filter[1] > kMaxWindow || filter[2] > kMaxWindow) op_fail("kernel is too large");
    step.kernel_h = static_cast<int>(filter[1]);
    step.kernel_w = static_cast<int>(filter[2]);
    step.input_channels = in[3];
    if (depthwise) {
      step.output_channels = filter[3];
      if (filter[0] != 1) op_fail("depthwise filter must be [1,H,W,C]");
      if (step.output_channels % in[3] != 0)
        op_fail("output channels are not a multiple of input channels");
      step.depth_multiplier = step.output_channels / in[3];
      if (o.depth_multiplier != 0 &&
          static_cast<std::size_t>(o.depth_multiplier) != step.depth_multiplier) {
        op_fail("depth multiplier differs from the filter's shape");
      }
    } else {
      step.output_channels = filter[0];
      if (filter[3] != in[3]) {
        unsupported(where() + ": filter depth " + std::to_string(filter[3]) + " for " +
                    std::to_string(in[3]) + " input channels (grouped convolution)");
      }
    }
    if (op.inputs.size() == 3 && op.inputs[2] >= 0) {
      step.bias = float_constant(op.inputs[2]);
      if (value(step.bias).elements != step.output_channels)
        op_fail("bias size differs from output channels");
    }
    const AxisWindow y =
        window(static_cast<int>(in[1]), step.kernel_h, o.stride_h, o.dilation_h, o.padding);
    const AxisWindow x =
        window(static_cast<int>(in[2]), step.kernel_w, o.stride_w, o.dilation_w, o.padding);
    step.stride_h = o.stride_h;
    step.stride_w = o.stride_w;
    step.dilation_h = o.dilation_h;
    step.dilation_w = o.dilation_w;
    step.pad_top = y.pad_before;
    step.pad_bottom = y.pad_after;
    step.pad_left = x.pad_before;
    step.pad_right = x.pad_after;
    activation_range(o.activation, step);
    step.output = define_output(op, {in[0], static_cast<std::size_t>(y.out),
                                     static_cast<std::size_t>(x.out), step.output_channels});
    plan_.steps.push_back(std::move(step));
  }

  void plan_max_pool(const Operator& op) {
    arity(op, 1, 1);
    const auto& o = op.options;
    window_params(o);
    if (o.filter_h < 1 || o.filter_w < 1 || o.filter_h > kMaxWindow || o.filter_w > kMaxWindow) {
      op_fail("pool size must be 1.." + std::to_string(kMaxWindow));
    }
    Step step;
    step.kind = StepKind::kMaxPool;
    step.input = activation_input(op.inputs[0]);
    expect_rank(step.input, 4);
    const auto& in = value(step.input).dims;
    const AxisWindow y = window(static_cast<int>(in[1]), o.filter_h, o.stride_h, 1, o.padding);
    const AxisWindow x = window(static_cast<int>(in[2]), o.filter_w, o.stride_w, 1, o.padding);
    step.kernel_h = o.filter_h;
    step.kernel_w = o.filter_w;
    step.stride_h = o.stride_h;
    step.stride_w = o.stride_w;
    step.pad_top = y.pad_before;
    step.pad_bottom = y.pad_after;
    step.pad_left = x.pad_before;
    step.pad_right = x.pad_after;
    activation_range(o.activation, step);
    step.output = define_output(
        op, {in[0], static_cast<std::size_t>(y.out), static_cast<std::size_t>(x.out), in[3]});
    plan_.steps.push_back(std::move(step));
  }

  void plan_add(const Operator& op) {
    arity(op, 2, 2);
    Step step;
    step.kind = StepKind::kAdd;
    step.input = activation_input(op.inputs[0], true);
    step.input2 = activation_input(op.inputs[1], true);
    const bool first_constant = value(step.input).kind == ValueKind::kConstant;
    const bool second_constant = value(step.input2).kind == ValueKind::kConstant;
    if (first_constant && second_constant) unsupported(where() + ": both operands are constants");
    if (first_constant) float_constant(step.input);
    if (second_constant) float_constant(step.input2);
    // Numpy broadcasting, aligned at the last dimension.
    const auto& a = value(step.input).dims;
    const auto& b = value(step.input2).dims;
    std::vector<std::size_t> out(std::max(a.size(), b.size()), 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
      const std::size_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
      if (da != db && da != 1 && db != 1) op_fail("operand shapes do not broadcast");
      out[out.size() - 1 - i] = std::max(da, db);
    }
    activation_range(op.options.activation, step);
    step.output = define_output(op, out);
    plan_.steps.push_back(std::move(step));
  }

  void plan_prelu(const Operator& op) {
    arity(op, 2, 2);
    Step step;
    step.kind = StepKind::kPrelu;
    step.input = activation_input(op.inputs[0]);
    step.input2 = float_constant(op.inputs[1]);
    expect_rank(step.input, 4);
    const auto in = value(step.input).dims;
    const Value& slope = value(step.input2);
    // One slope per channel: [C], [1,1,C] or [1,1,1,C].
    if (slope.dims.empty() || slope.dims.size() > 4 || slope.dims.back() != in[3] ||
        slope.elements != in[3]) {
      unsupported(where() + ": only a per-channel slope");
    }
    step.output = define_output(op, in);
    plan_.steps.push_back(std::move(step));
  }

  void plan_pad(const Operator& op) {
    arity(op, 2, 2);
    Step step;
    step.kind = StepKind::kPad;
    step.input = activation_input(op.inputs[0]);
    const auto in = value(step.input).dims;
    const auto& shape = tensor(op.inputs[1]).shape;
    if (shape.size() != 2 || static_cast<std::size_t>(shape[0]) != in.size() || shape[1] != 2) {
      op_fail("paddings must be [rank, 2]");
    }
    const auto pads = int_constant(op.inputs[1]);
    std::vector<std::size_t> out = in;
    for (std::size_t d = 0; d < in.size(); ++d) {
      const std::int32_t before = pads[2 * d];
      const std::int32_t after = pads[2 * d + 1];
      if (before < 0 || after < 0 || before > kMaxPadding || after > kMaxPadding)
        op_fail("padding out of range");
      step.pre_pad.push_back(static_cast<std::size_t>(before));
      step.post_pad.push_back(static_cast<std::size_t>(after));
      out[d] += static_cast<std::size_t>(before) + static_cast<std::size_t>(after);
    }
    step.output = define_output(op, out);
    plan_.steps.push_back(std::move(step));
  }

  void plan_resize(const Operator& op) {
    arity(op, 2, 2);
    Step step;
    step.kind = StepKind::kResize;
    step.input = activation_input(op.inputs[0]);
    expect_rank(step.input, 4);
    const auto in = value(step.input).dims;
    const auto size = int_constant(op.inputs[1]);
    if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > kMaxPadding ||
        size[1] > kMaxPadding) {
      op_fail("size must be two positive values");
    }
    if (op.options.align_corners && op.options.half_pixel_centers) {
      op_fail("align_corners and half_pixel_centers exclude each other");
    }
    step.new_h = static_cast<std::size_t>(size[0]);
    step.new_w = static_cast<std::size_t>(size[1]);
    step.align_corners = op.options.align_corners;
    step.half_pixel_centers = op.options.half_pixel_centers;
    step.output = define_output(op, {in[0], step.new_h, step.new_w, in[3]});
    plan_.steps.push_back(std::move(step));
  }

  // MEAN over height and width is a global average pool.
  void plan_mean(const Operator& op) {
    arity(op, 2, 2);
    Step step;
    step.kind = StepKind::kMean;
    step.input = activation_input(op.inputs[0]);
    expect_rank(step.input, 4);
    const auto in = value(step.input).dims;
    auto axes = int_constant(op.inputs[1]);
    for (auto& axis : axes) {
      if (axis < -4 || axis > 3) op_fail("axis out of range");
      if (axis < 0) axis += 4;
    }
    std::sort(axes.begin(), axes.end());
    if (axes != std::vector<std::int32_t>{1, 2})
      unsupported(where() + ": only a mean over height and width");
    activation_range(Activation::kNone, step);
    if (op.options.keep_dims) {
      step.output = define_output(op, {in[0], 1, 1, in[3]});
    } else {
      step.output = define_output(op, {in[0], in[3]});
    }
    plan_.steps.push_back(std::move(step));
  }

  void plan_fully_connected(const Operator& op) {
    arity(op, 2, 3);
    const auto& o = op.options;
    if (o.weights_format != 0) unsupported(where() + ": shuffled weights");
    Step step;
    step.kind = StepKind::kFullyConnected;
    step.input = activation_input(op.inputs[0]);
    step.input2 = float_constant(op.inputs[1]);
    expect_rank(step.input2, 2);
    const auto& weights = value(step.input2).dims;
    step.output_channels = weights[0];
    step.input_channels = weights[1];
    const auto& in_shape = tensor(step.input).shape;
    const std::size_t in_elements = value(step.input).elements;
    if (in_elements % step.input_channels != 0)
      op_fail("input size is not a multiple of the weights' depth");
    if (op.inputs.size() == 3 && op.inputs[2] >= 0) {
      step.bias = float_constant(op.inputs[2]);
      if (value(step.bias).elements != step.output_channels)
        op_fail("bias size differs from output channels");
    }
    std::vector<std::size_t> out;
    if (o.keep_num_dims) {
      if (in_shape.empty() || static_cast<std::size_t>(in_shape.back()) != step.input_channels) {
        op_fail("keep_num_dims needs the input's last dimension to match the weights");
      }
      out = to_dims(in_shape);
      out.back() = step.output_channels;
    } else {
      out = {in_elements / step.input_channels, step.output_channels};
    }
    step.reshape_2d = out.size() == 2;
    activation_range(o.activation, step);
    step.output = define_output(op, out);
    plan_.steps.push_back(std::move(step));
  }

  void plan_logistic(const Operator& op) {
    arity(op, 1, 1);
    Step step;
    step.kind = StepKind::kLogistic;
    step.input = activation_input(op.inputs[0]);
    step.output = define_output(op, value(step.input).dims);
    plan_.steps.push_back(std::move(step));
  }

  void plan_reshape(const Operator& op) {
    arity(op, 1, 2);
    Step step;
    step.kind = StepKind::kReshape;
    step.input = activation_input(op.inputs[0]);
    std::vector<std::int32_t> shape;
    if (op.inputs.size() == 2 && op.inputs[1] >= 0) {
      if (tensor(op.inputs[1]).shape.size() > 1) op_fail("shape must be a vector");
      shape = int_constant(op.inputs[1]);
    } else if (op.options.has_new_shape) {
      shape = op.options.new_shape;
    } else {
      shape.assign(tensor(op.outputs[0]).shape.begin(), tensor(op.outputs[0]).shape.end());
    }
    if (shape.size() > tflite::kMaxRank) op_fail("shape has too many dimensions");
    const std::size_t in_elements = value(step.input).elements;
    std::size_t known = 1;
    int wildcard = -1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == -1 && wildcard < 0) {
        wildcard = static_cast<int>(i);
      } else if (shape[i] < 1) {
        op_fail("shape has a dimension of " + std::to_string(shape[i]));
      } else {
        known *= static_cast<std::size_t>(shape[i]);
        if (known > in_elements) op_fail("shape holds more elements than the input");
      }
    }
    std::vector<std::size_t> out(shape.begin(), shape.end());
    if (wildcard >= 0) {
      if (in_elements % known != 0) op_fail("shape does not divide the input");
      out[static_cast<std::size_t>(wildcard)] = in_elements / known;
    } else if (known != in_elements) {
      op_fail("shape holds a different number of elements than the input");
    }
    step.new_shape = out;
    step.output = define_output(op, out);
    plan_.steps.push_back(std::move(step));
  }

  void plan_concat(const Operator& op) {
    if (op.inputs.empty() || op.outputs.size() != 1) op_fail("needs inputs and one output");
    if (op.options.activation != Activation::kNone) unsupported(where() + ": fused activation");
    Concat concat;
    if (op.inputs[0] < 0) op_fail("an input is missing");
    const auto first = value(activation_input(op.inputs[0])).dims;
    const int rank = static_cast<int>(first.size());
    int axis = op.options.axis;
    if (axis < -rank || axis >= rank) op_fail("axis out of range");
    if (axis < 0) axis += rank;
    concat.axis = static_cast<std::size_t>(axis);
    std::vector<std::size_t> out = first;
    out[concat.axis] = 0;
    for (int index : op.inputs) {
      if (index < 0) op_fail("an input is missing");
      activation_input(index);
      const auto& dims = value(index).dims;
      if (dims.size() != first.size()) op_fail("inputs differ in rank");
      for (std::size_t d = 0; d < dims.size(); ++d) {
        if (d != concat.axis && dims[d] != first[d]) op_fail("inputs differ outside the axis");
      }
      out[concat.axis] += dims[concat.axis];
      concat.inputs.push_back(index);
    }
    concat.output = define_output(op, out);
    value(concat.output).from_concat = true;
    plan_.concats.push_back(std::move(concat));
  }

  // A MEAN without keep_dims produces [N, C] where XNNPACK's pool writes
  // [N, 1, 1, C]. Fully connected layers and reshapes read either; anything
  // else gets a reshape of our own in between.
  void collapse_means() {
    std::vector<Step> steps;
    steps.reserve(plan_.steps.size());
    for (Step& step : plan_.steps) {
      if (step.kind != StepKind::kMean) {
        steps.push_back(std::move(step));
        continue;
      }
      const int out = step.output;
      Value& v = value(out);
      if (v.dims.size() == 4) {
        steps.push_back(std::move(step));
        continue;
      }
      const std::vector<std::size_t> pooled = {v.dims[0], 1, 1, v.dims[1]};
      bool only_flatteners =
          std::find(plan_.outputs.begin(), plan_.outputs.end(), out) == plan_.outputs.end();
      for (const Concat& concat : plan_.concats) {
        if (std::find(concat.inputs.begin(), concat.inputs.end(), out) != concat.inputs.end()) {
          only_flatteners = false;
        }
      }
      for (const Step& reader : plan_.steps) {
        const bool reads = reader.input == out || reader.input2 == out;
        if (reads && reader.kind != StepKind::kFullyConnected &&
            reader.kind != StepKind::kReshape) {
          only_flatteners = false;
        }
      }
      if (only_flatteners) {
        v.dims = pooled;
        steps.push_back(std::move(step));
        continue;
      }
      Value pooled_value;
      pooled_value.kind = ValueKind::kComputed;
      pooled_value.dims = pooled;
      pooled_value.elements = v.elements;
      plan_.values.push_back(std::move(pooled_value));
      const int pooled_index = static_cast<int>(plan_.values.size() - 1);
      Step reshape;
      reshape.kind = StepKind::kReshape;
      reshape.input = pooled_index;
      reshape.output = out;
      reshape.new_shape = plan_.values[static_cast<std::size_t>(out)].dims;
      step.output = pooled_index;
      steps.push_back(std::move(step));
      steps.push_back(std::move(reshape));
    }
    plan_.steps = std::move(steps);
  }

  const Graph& graph_;
  Plan plan_;
  std::size_t op_index_ = 0;
  std::int64_t computed_elements_ = 0;
};

}  // namespace

AxisWindow axis_window(int in, int kernel, int stride, int dilation, tflite::Padding padding) {
  if (in < 1 || kernel < 1 || stride < 1 || dilation < 1)
    throw ModelError("window parameters must be positive");
  const std::int64_t effective = std::int64_t{kernel - 1} * dilation + 1;
  AxisWindow w;
  if (padding == tflite::Padding::kSame) {
    const std::int64_t out = (std::int64_t{in} + stride - 1) / stride;
    const std::int64_t total = std::max<std::int64_t>((out - 1) * stride + effective - in, 0);
    w.out = static_cast<int>(out);
    w.pad_before = static_cast<int>(total / 2);
    w.pad_after = static_cast<int>(total - total / 2);
  } else {
    if (effective > in)
      throw ModelError("window of " + std::to_string(effective) + " exceeds input of " +
                       std::to_string(in));
    w.out = static_cast<int>((in - effective) / stride + 1);
  }
  return w;
}

Plan make_plan(const tflite::Graph& graph) {
  return Planner(graph).run();
}

}  // namespace handtrack::detail
