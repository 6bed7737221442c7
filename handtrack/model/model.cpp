#include "handtrack/model/model.hpp"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "handtrack/model/fp16.hpp"
#include "handtrack/model/graph_plan.hpp"
#include "handtrack/model/tflite_reader.hpp"

namespace handtrack {
namespace {

using detail::Plan;
using detail::Step;
using detail::StepKind;
using detail::ValueKind;

constexpr std::size_t kSlackFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);

void check(xnn_status status, const std::string& what) {
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK rejected " + what + " (status " + std::to_string(static_cast<int>(status)) + ")");
  }
}

void initialize_xnnpack() {
  static const xnn_status status = xnn_initialize(nullptr);
  if (status == xnn_status_unsupported_hardware) throw ModelError("XNNPACK does not support this CPU");
  check(status, "initialization");
}

struct SubgraphDeleter {
  void operator()(xnn_subgraph* s) const { xnn_delete_subgraph(s); }
};
struct RuntimeDeleter {
  void operator()(xnn_runtime* r) const { xnn_delete_runtime(r); }
};
struct PoolDeleter {
  void operator()(pthreadpool* p) const { pthreadpool_destroy(p); }
};

// A tensor buffer of ours, with the slack XNNPACK may read past the end.
struct Buffer {
  std::vector<float> storage;
  std::size_t size = 0;
  void resize(std::size_t elements) {
    size = elements;
    storage.assign(elements + kSlackFloats, 0.0f);
  }
  float* data() { return storage.data(); }
  const float* data() const { return storage.data(); }
};

struct Port {
  std::string name;
  std::vector<int> shape;
  Buffer buffer;
};

// Copies one concatenation input into its slices of the output, for inputs
// that XNNPACK cannot write in place.
struct SliceCopy {
  const float* source = nullptr;
  float* target = nullptr;
  std::size_t outer = 0;         // repetitions
  std::size_t chunk = 0;         // floats per repetition
  std::size_t target_step = 0;   // floats between repetitions in the output
};

// Everything a loaded model owns.
struct ModelState {
  // Declaration order is destruction order reversed: the runtime goes first,
  // then the pool it uses, then the data it may point at.
  std::vector<std::vector<float>> constants;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Buffer> scratch;  // moving a Buffer keeps its storage in place
  std::vector<SliceCopy> copies;
  std::unique_ptr<pthreadpool, PoolDeleter> pool;
  std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
};

class Builder {
 public:
  Builder(const tflite::Graph& graph, const Plan& plan, ModelState& impl)
      : graph_(graph), plan_(plan), impl_(impl), ids_(plan.values.size(), XNN_INVALID_VALUE_ID) {}

  std::unique_ptr<xnn_subgraph, SubgraphDeleter> build() {
    plan_externals();
    xnn_subgraph_t raw = nullptr;
    check(xnn_create_subgraph(static_cast<std::uint32_t>(externals_.size()), 0, &raw), "the subgraph");
    subgraph_.reset(raw);
    for (std::size_t i = 0; i < externals_.size(); ++i) {
      const External& e = externals_[i];
      const auto& dims = plan_.values[static_cast<std::size_t>(e.value)].dims;
      std::uint32_t id = XNN_INVALID_VALUE_ID;
      check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, dims.size(), dims.data(), nullptr,
                                    static_cast<std::uint32_t>(i), e.flags, &id),
            "external tensor " + std::to_string(e.value));
      ids_[static_cast<std::size_t>(e.value)] = id;
    }
    for (const Step& step : plan_.steps) define_step(step);
    return std::move(subgraph_);
  }

  std::vector<xnn_external_value> external_values() const {
    std::vector<xnn_external_value> out;
    for (std::size_t i = 0; i < externals_.size(); ++i) {
      out.push_back({static_cast<std::uint32_t>(i), externals_[i].data});
    }
    return out;
  }

 private:
  struct External {
    int value = -1;
    std::uint32_t flags = 0;
    float* data = nullptr;
  };

  const std::vector<std::size_t>& dims(int value) const { return plan_.values[static_cast<std::size_t>(value)].dims; }

  static std::size_t count(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
    std::size_t n = 1;
    for (std::size_t d = from; d < to; ++d) n *= dims[d];
    return n;
  }

  // Graph inputs and outputs live in buffers of ours. So do concatenations:
  // each input writes straight into its slice of the output buffer when the
  // slices are contiguous, and is copied there after the run otherwise.
  void plan_externals() {
    for (int index : plan_.inputs) {
      Port port{graph_.tensors[static_cast<std::size_t>(index)].name,
                graph_.tensors[static_cast<std::size_t>(index)].shape, {}};
      port.buffer.resize(plan_.values[static_cast<std::size_t>(index)].elements);
      impl_.inputs.push_back(std::move(port));
    }
    for (int index : plan_.outputs) {
      Port port{graph_.tensors[static_cast<std::size_t>(index)].name,
                graph_.tensors[static_cast<std::size_t>(index)].shape, {}};
      port.buffer.resize(plan_.values[static_cast<std::size_t>(index)].elements);
      impl_.outputs.push_back(std::move(port));
    }
    // Vectors are filled; pointers into them are now stable.
    for (std::size_t i = 0; i < plan_.inputs.size(); ++i) {
      add_external(plan_.inputs[i], XNN_VALUE_FLAG_EXTERNAL_INPUT, impl_.inputs[i].buffer.data());
    }
    std::map<int, int> concat_reads;
    for (const auto& concat : plan_.concats) {
      for (int index : concat.inputs) ++concat_reads[index];
    }
    for (std::size_t i = 0; i < plan_.outputs.size(); ++i) {
      if (!plan_.values[static_cast<std::size_t>(plan_.outputs[i])].from_concat) {
        add_external(plan_.outputs[i], XNN_VALUE_FLAG_EXTERNAL_OUTPUT, impl_.outputs[i].buffer.data());
      }
    }
    for (const auto& concat : plan_.concats) {
      const auto output_at = std::find(plan_.outputs.begin(), plan_.outputs.end(), concat.output);
      float* target = impl_.outputs[static_cast<std::size_t>(output_at - plan_.outputs.begin())].buffer.data();
      const auto& out_dims = dims(concat.output);
      const std::size_t outer = count(out_dims, 0, concat.axis);
      const std::size_t target_step = count(out_dims, concat.axis, out_dims.size());
      std::size_t offset = 0;
      for (int index : concat.inputs) {
        const auto& in_dims = dims(index);
        const std::size_t chunk = count(in_dims, concat.axis, in_dims.size());
        if (outer == 1 && writable_in_place(index, concat_reads)) {
          add_external(index, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, target + offset);
        } else {
          impl_.copies.push_back({source_for(index), target + offset, outer, chunk, target_step});
        }
        offset += chunk;
      }
    }
  }

  bool writable_in_place(int index, const std::map<int, int>& concat_reads) const {
    const auto& v = plan_.values[static_cast<std::size_t>(index)];
    return v.kind == ValueKind::kComputed && concat_reads.at(index) == 1 && !is_external(index);
  }

  // Where a concatenation input that is not written in place can be read.
  const float* source_for(int index) {
    for (std::size_t i = 0; i < plan_.inputs.size(); ++i) {
      if (plan_.inputs[i] == index) return impl_.inputs[i].buffer.data();
    }
    for (const External& e : externals_) {
      if (e.value == index) return e.data;
    }
    impl_.scratch.emplace_back();
    impl_.scratch.back().resize(plan_.values[static_cast<std::size_t>(index)].elements);
    add_external(index, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, impl_.scratch.back().data());
    return impl_.scratch.back().data();
  }

  bool is_external(int index) const {
    return std::any_of(externals_.begin(), externals_.end(), [&](const External& e) { return e.value == index; });
  }

  void add_external(int value, std::uint32_t flags, float* data) {
    externals_.push_back({value, flags, data});
  }

  // An activation: external values are defined up front, the rest on first use.
  std::uint32_t value_id(int value) {
    std::uint32_t& id = ids_[static_cast<std::size_t>(value)];
    if (id == XNN_INVALID_VALUE_ID) {
      const auto& d = dims(value);
      check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, d.size(), d.data(), nullptr,
                                    XNN_INVALID_VALUE_ID, 0, &id),
            "tensor " + std::to_string(value));
    }
    return id;
  }

  // Constant float data, widened from float16 once per source tensor.
  const float* constant_data(int value) {
    const auto& v = plan_.values[static_cast<std::size_t>(value)];
    const auto found = constant_cache_.find(v.source);
    if (found != constant_cache_.end()) return found->second;
    const tflite::Tensor& source = graph_.tensors[static_cast<std::size_t>(v.source)];
    std::vector<float> data(v.elements + kSlackFloats, 0.0f);
    if (v.from_fp16) {
      for (std::size_t i = 0; i < v.elements; ++i) {
        std::uint16_t half = 0;
        std::memcpy(&half, source.data.data() + 2 * i, sizeof half);
        data[i] = detail::half_to_float(half);
      }
    } else {
      std::memcpy(data.data(), source.data.data(), v.elements * sizeof(float));
    }
    impl_.constants.push_back(std::move(data));
    const float* pointer = impl_.constants.back().data();
    constant_cache_.emplace(v.source, pointer);
    return pointer;
  }

  // A constant as one operator reads it; the same data may be defined with
  // other dimensions for another operator.
  std::uint32_t constant_id(int value, const std::vector<std::size_t>& as_dims) {
    std::uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, as_dims.size(), as_dims.data(),
                                  constant_data(value), XNN_INVALID_VALUE_ID, 0, &id),
          "constant tensor " + std::to_string(value));
    return id;
  }

  std::uint32_t bias_id(const Step& step) {
    if (step.bias >= 0) return constant_id(step.bias, {step.output_channels});
    // XNNPACK's convolutions want a bias; an absent one is zeros.
    impl_.constants.emplace_back(step.output_channels + kSlackFloats, 0.0f);
    std::uint32_t id = XNN_INVALID_VALUE_ID;
    const std::size_t d = step.output_channels;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, 1, &d, impl_.constants.back().data(),
                                  XNN_INVALID_VALUE_ID, 0, &id),
          "zero bias");
    return id;
  }

  std::uint32_t operand_id(int value) {
    if (plan_.values[static_cast<std::size_t>(value)].kind == ValueKind::kConstant) {
      return constant_id(value, dims(value));
    }
    return value_id(value);
  }

  void define_step(const Step& s) {
    xnn_subgraph_t g = subgraph_.get();
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    const std::string what = "the operator computing tensor " + std::to_string(s.output);
    switch (s.kind) {
      case StepKind::kConv: {
        const std::uint32_t in = value_id(s.input);
        const std::uint32_t filter = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias = bias_id(s);
        check(xnn_define_convolution_2d(g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom), u(s.pad_left),
                                        u(s.kernel_h), u(s.kernel_w), u(s.stride_h), u(s.stride_w), u(s.dilation_h),
                                        u(s.dilation_w), 1, s.input_channels, s.output_channels, s.out_min,
                                        s.out_max, in, filter, bias, value_id(s.output), 0),
              what);
        return;
      }
      case StepKind::kDepthwise: {
        const std::uint32_t in = value_id(s.input);
        const std::uint32_t filter = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias = bias_id(s);
        check(xnn_define_depthwise_convolution_2d(
                  g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom), u(s.pad_left), u(s.kernel_h), u(s.kernel_w),
                  u(s.stride_h), u(s.stride_w), u(s.dilation_h), u(s.dilation_w),
                  static_cast<std::uint32_t>(s.depth_multiplier), s.input_channels, s.out_min, s.out_max, in, filter,
                  bias, value_id(s.output), 0),
              what);
        return;
      }
      case StepKind::kMaxPool:
        check(xnn_define_max_pooling_2d(g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom), u(s.pad_left),
                                        u(s.kernel_h), u(s.kernel_w), u(s.stride_h), u(s.stride_w), 1, 1, s.out_min,
                                        s.out_max, value_id(s.input), value_id(s.output), 0),
              what);
        return;
      case StepKind::kAdd: {
        const std::uint32_t a = operand_id(s.input);
        const std::uint32_t b = operand_id(s.input2);
        check(xnn_define_add2(g, s.out_min, s.out_max, a, b, value_id(s.output), 0), what);
        return;
      }
      case StepKind::kPrelu: {
        const std::uint32_t in = value_id(s.input);
        const std::uint32_t slope = constant_id(s.input2, {dims(s.input).back()});
        check(xnn_define_prelu(g, in, slope, value_id(s.output), 0), what);
        return;
      }
      case StepKind::kPad: {
        std::size_t pre[XNN_MAX_TENSOR_DIMS] = {};
        std::size_t post[XNN_MAX_TENSOR_DIMS] = {};
        std::copy(s.pre_pad.begin(), s.pre_pad.end(), pre);
        std::copy(s.post_pad.begin(), s.post_pad.end(), post);
        check(xnn_define_static_constant_pad(g, pre, post, 0.0f, value_id(s.input), value_id(s.output), 0), what);
        return;
      }
      case StepKind::kResize: {
        std::uint32_t flags = 0;
        if (s.align_corners) {
          flags = XNN_FLAG_ALIGN_CORNERS;
        } else if (!s.half_pixel_centers) {
          flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        }
        check(xnn_define_static_resize_bilinear_2d(g, s.new_h, s.new_w, value_id(s.input), value_id(s.output),
                                                   flags),
              what);
        return;
      }
      case StepKind::kMean:
        check(xnn_define_global_average_pooling_2d(g, s.out_min, s.out_max, value_id(s.input), value_id(s.output),
                                                   0),
              what);
        return;
      case StepKind::kFullyConnected: {
        const std::uint32_t in = value_id(s.input);
        const std::uint32_t weights = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias =
            s.bias >= 0 ? constant_id(s.bias, {s.output_channels}) : XNN_INVALID_VALUE_ID;
        check(xnn_define_fully_connected(g, s.out_min, s.out_max, in, weights, bias, value_id(s.output),
                                         s.reshape_2d ? XNN_FLAG_TENSORFLOW_RESHAPE_2D : 0),
              what);
        return;
      }
      case StepKind::kLogistic:
        check(xnn_define_sigmoid(g, value_id(s.input), value_id(s.output), 0), what);
        return;
      case StepKind::kReshape:
        check(xnn_define_static_reshape(g, s.new_shape.size(), s.new_shape.data(), value_id(s.input),
                                        value_id(s.output), 0),
              what);
        return;
    }
  }

  const tflite::Graph& graph_;
  const Plan& plan_;
  ModelState& impl_;
  std::vector<std::uint32_t> ids_;
  std::vector<External> externals_;
  std::map<int, const float*> constant_cache_;
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph_;
};

}  // namespace

struct Model::Impl : ModelState {};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Model Model::from_bytes(std::span<const std::uint8_t> bytes, int num_threads) {
  if (num_threads < 1) throw ModelError("num_threads must be at least 1");
  initialize_xnnpack();
  // The flatbuffer wants its own alignment; a copy of ours guarantees it.
  const std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
  const tflite::Graph graph = tflite::read_graph(image);
  const Plan plan = detail::make_plan(graph);

  auto impl = std::make_unique<Impl>();
  Builder builder(graph, plan, *impl);
  const auto subgraph = builder.build();
  if (num_threads > 1) {
    impl->pool.reset(pthreadpool_create(static_cast<std::size_t>(num_threads)));
    if (!impl->pool) throw ModelError("cannot create a pool of " + std::to_string(num_threads) + " threads");
  }
  xnn_runtime_t runtime = nullptr;
  check(xnn_create_runtime_v2(subgraph.get(), impl->pool.get(), 0, &runtime), "the graph");
  impl->runtime.reset(runtime);
  const auto externals = builder.external_values();
  check(xnn_setup_runtime(impl->runtime.get(), externals.size(), externals.data()), "the graph's buffers");
  return Model(std::move(impl));
}

Model Model::load(const std::string& path, int num_threads) {
  try {
    const std::vector<std::uint8_t> bytes = tflite::read_model_file(path);
    return from_bytes(bytes, num_threads);
  } catch (const ModelError& e) {
    const std::string message = e.what();
    if (message.find(path) != std::string::npos) throw;
    throw ModelError("cannot load model '" + path + "': " + message);
  }
}

std::size_t Model::input_count() const { return impl_->inputs.size(); }
std::size_t Model::output_count() const { return impl_->outputs.size(); }

std::span<float> Model::input(std::size_t i) {
  Buffer& b = impl_->inputs.at(i).buffer;
  return {b.data(), b.size};
}

std::span<const float> Model::output(std::size_t i) const {
  const Buffer& b = impl_->outputs.at(i).buffer;
  return {b.data(), b.size};
}

const std::vector<int>& Model::input_shape(std::size_t i) const { return impl_->inputs.at(i).shape; }
const std::vector<int>& Model::output_shape(std::size_t i) const { return impl_->outputs.at(i).shape; }
const std::string& Model::input_name(std::size_t i) const { return impl_->inputs.at(i).name; }
const std::string& Model::output_name(std::size_t i) const { return impl_->outputs.at(i).name; }

void Model::invoke() {
  const xnn_status status = xnn_invoke_runtime(impl_->runtime.get());
  if (status != xnn_status_success) check(status, "the run");
  for (const SliceCopy& c : impl_->copies) {
    for (std::size_t o = 0; o < c.outer; ++o) {
      std::memcpy(c.target + o * c.target_step, c.source + o * c.chunk, c.chunk * sizeof(float));
    }
  }
}

}  // namespace handtrack
