#include "handtrack/model/model.hpp"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "handtrack/model/fp16.hpp"
#include "handtrack/model/graph_plan.hpp"
#include "handtrack/model/page_buffer.hpp"
#include "handtrack/model/tflite_reader.hpp"

namespace handtrack {
namespace {

using detail::PageBuffer;
using detail::Plan;
using detail::Step;
using detail::StepKind;
using detail::ValueKind;

// XNNPACK may read up to XNN_EXTRA_BYTES past the end of a tensor (never
// write there); every buffer we hand it has that much slack.
constexpr std::size_t kSlackFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
// Activations in the arena start on cache lines.
constexpr std::size_t kAlignFloats = 16;

void check(xnn_status status, const std::string& what) {
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK rejected " + what + " (status " +
                     std::to_string(static_cast<int>(status)) + ")");
  }
}

void initialize_xnnpack() {
  static const xnn_status status = xnn_initialize(nullptr);
  if (status == xnn_status_unsupported_hardware)
    throw ModelError("XNNPACK does not support this CPU");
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

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// A tensor buffer of ours, with slack.
struct Buffer {
  std::vector<float> storage;  // moving a Buffer keeps its storage in place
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
  std::size_t outer = 0;        // repetitions
  std::size_t chunk = 0;        // floats per repetition
  std::size_t target_step = 0;  // floats between repetitions in the output
};

// Everything a loaded model owns. Declaration order is destruction order
// reversed: the runtime goes first, then the pool it uses, then the memory
// it points at.
struct ModelState {
  PageBuffer kept_constants;  // constants XNNPACK reads at run time
  PageBuffer arena;           // intermediate activations, placed by lifetime
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<Buffer> scratch;
  std::vector<SliceCopy> copies;
  std::unique_ptr<pthreadpool, PoolDeleter> pool;
  std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
};

class Builder {
 public:
  Builder(const tflite::Graph& graph, const Plan& plan, ModelState& state)
      : graph_(graph), plan_(plan), state_(state) {}

  // Defines the subgraph. Weights that XNNPACK packs into its own buffers
  // when the runtime is created go to transient_constants(), which may be
  // dropped once it exists.
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> build() {
    place_constants();
    place_externals();
    xnn_subgraph_t raw = nullptr;
    check(xnn_create_subgraph(static_cast<std::uint32_t>(externals_.size()), 0, &raw),
          "the subgraph");
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
    subgraph_ = subgraph.get();
    ids_.assign(plan_.values.size(), XNN_INVALID_VALUE_ID);
    for (std::size_t i = 0; i < externals_.size(); ++i) {
      const External& e = externals_[i];
      const auto& d = dims(e.value);
      std::uint32_t id = XNN_INVALID_VALUE_ID;
      check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, d.size(), d.data(), nullptr,
                                    static_cast<std::uint32_t>(i), e.flags, &id),
            "tensor " + std::to_string(e.value));
      ids_[static_cast<std::size_t>(e.value)] = id;
    }
    for (const Step& step : plan_.steps) define_step(step);
    return subgraph;
  }

  PageBuffer& transient_constants() { return transient_; }

  std::vector<xnn_external_value> external_values() const {
    std::vector<xnn_external_value> out;
    out.reserve(externals_.size());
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
  struct ConstantSlot {
    bool kept = false;
    std::size_t offset = 0;  // in floats, in its block
  };

  const std::vector<std::size_t>& dims(int value) const {
    return plan_.values[static_cast<std::size_t>(value)].dims;
  }
  const detail::Value& value(int index) const {
    return plan_.values[static_cast<std::size_t>(index)];
  }

  static std::size_t count(const std::vector<std::size_t>& d, std::size_t from, std::size_t to) {
    std::size_t n = 1;
    for (std::size_t i = from; i < to; ++i) n *= d[i];
    return n;
  }

  // --- constants ----------------------------------------------------------

  // Convolution, fully connected and PReLU weights are packed by XNNPACK at
  // runtime creation (overwriting them afterwards changes no output, and the
  // tests run on freed pages); other readers of a constant, such as an ADD
  // operand, are pointed at our copy at run time and keep it.
  void place_constants() {
    std::map<int, bool> kept_by_source;
    const auto use = [&](int index, bool packed) {
      if (index < 0 || value(index).kind != ValueKind::kConstant) return;
      bool& kept = kept_by_source[value(index).source];
      kept = kept || !packed;
    };
    std::size_t zero_bias = 0;
    for (const Step& s : plan_.steps) {
      const bool packs = s.kind == StepKind::kConv || s.kind == StepKind::kDepthwise ||
                         s.kind == StepKind::kFullyConnected || s.kind == StepKind::kPrelu;
      use(s.input, packs);
      use(s.input2, packs);
      use(s.bias, packs);
      if ((s.kind == StepKind::kConv || s.kind == StepKind::kDepthwise) && s.bias < 0) {
        zero_bias = std::max(zero_bias, s.output_channels);
      }
    }
    std::size_t sizes[2] = {0, 0};  // transient, kept
    for (const auto& [source, kept] : kept_by_source) {
      const std::size_t elements =
          static_cast<std::size_t>(graph_.tensors[static_cast<std::size_t>(source)].elements);
      slots_[source] = {kept, sizes[kept]};
      sizes[kept] += round_up(elements + kSlackFloats, kAlignFloats);
    }
    zero_bias_offset_ = sizes[0];
    sizes[0] += round_up(zero_bias + kSlackFloats, kAlignFloats);
    transient_ = PageBuffer(sizes[0] * sizeof(float));
    state_.kept_constants = PageBuffer(sizes[1] * sizeof(float));
    for (const auto& [source, slot] : slots_) {
      const tflite::Tensor& t = graph_.tensors[static_cast<std::size_t>(source)];
      float* out = block(slot.kept) + slot.offset;
      if (t.type == tflite::TensorType::kFloat16) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(t.elements); ++i) {
          std::uint16_t half = 0;
          std::memcpy(&half, t.data.data() + 2 * i, sizeof half);
          out[i] = detail::half_to_float(half);
        }
      } else {
        std::memcpy(out, t.data.data(), static_cast<std::size_t>(t.elements) * sizeof(float));
      }
    }
  }

  float* block(bool kept) const {
    return kept ? state_.kept_constants.as<float>() : transient_.as<float>();
  }

  // --- activations --------------------------------------------------------

  // Graph inputs and outputs live in buffers of ours. So do concatenations:
  // each input writes straight into its slice of the output buffer when the
  // slices are contiguous, and is copied there after the run otherwise.
  // Everything else goes to one arena, where tensors whose lifetimes do not
  // overlap share memory.
  void place_externals() {
    for (int index : plan_.inputs) state_.inputs.push_back(make_port(index));
    for (int index : plan_.outputs) state_.outputs.push_back(make_port(index));
    for (std::size_t i = 0; i < plan_.inputs.size(); ++i) {
      add_external(plan_.inputs[i], XNN_VALUE_FLAG_EXTERNAL_INPUT, state_.inputs[i].buffer.data());
    }
    for (std::size_t i = 0; i < plan_.outputs.size(); ++i) {
      if (!value(plan_.outputs[i]).from_concat) {
        add_external(plan_.outputs[i], XNN_VALUE_FLAG_EXTERNAL_OUTPUT,
                     state_.outputs[i].buffer.data());
      }
    }
    place_concats();
    place_arena();
  }

  Port make_port(int index) const {
    const tflite::Tensor& t = graph_.tensors[static_cast<std::size_t>(index)];
    Port port{t.name, t.shape, {}};
    port.buffer.resize(value(index).elements);
    return port;
  }

  void place_concats() {
    std::map<int, int> concat_reads;
    for (const auto& concat : plan_.concats) {
      for (int index : concat.inputs) ++concat_reads[index];
    }
    for (const auto& concat : plan_.concats) {
      const auto at = std::find(plan_.outputs.begin(), plan_.outputs.end(), concat.output) -
                      plan_.outputs.begin();
      float* target = state_.outputs[static_cast<std::size_t>(at)].buffer.data();
      const auto& out_dims = dims(concat.output);
      const std::size_t outer = count(out_dims, 0, concat.axis);
      const std::size_t target_step = count(out_dims, concat.axis, out_dims.size());
      std::size_t offset = 0;
      for (int index : concat.inputs) {
        const auto& in_dims = dims(index);
        const std::size_t chunk = count(in_dims, concat.axis, in_dims.size());
        if (outer == 1 && value(index).kind == ValueKind::kComputed && concat_reads[index] == 1 &&
            external_data(index) == nullptr) {
          add_external(index, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, target + offset);
        } else {
          state_.copies.push_back({copy_source(index), target + offset, outer, chunk, target_step});
        }
        offset += chunk;
      }
    }
  }

  // Where a concatenation input that is not written in place can be read
  // after the run.
  const float* copy_source(int index) {
    if (const float* data = external_data(index)) return data;
    state_.scratch.emplace_back();
    state_.scratch.back().resize(value(index).elements);
    add_external(index, XNN_VALUE_FLAG_EXTERNAL_OUTPUT, state_.scratch.back().data());
    return state_.scratch.back().data();
  }

  void place_arena() {
    struct Item {
      int value;
      std::size_t first, last, size, offset;
    };
    std::vector<Item> items;
    std::map<int, std::size_t> item_of;
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      const Step& s = plan_.steps[i];
      for (int read : {s.input, s.input2, s.bias}) {
        const auto found = item_of.find(read);
        if (read >= 0 && found != item_of.end()) items[found->second].last = i;
      }
      if (external_data(s.output) == nullptr && !item_of.contains(s.output)) {
        item_of[s.output] = items.size();
        items.push_back({s.output, i, i, round_up(value(s.output).elements, kAlignFloats), 0});
      }
    }
    // Largest first, each at the lowest offset clear of every placed tensor
    // alive at the same time.
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });
    std::vector<std::size_t> placed;
    std::size_t arena_size = 0;
    for (std::size_t i : order) {
      Item& item = items[i];
      std::vector<std::pair<std::size_t, std::size_t>> busy;
      for (std::size_t j : placed) {
        const Item& other = items[j];
        if (other.first <= item.last && item.first <= other.last)
          busy.emplace_back(other.offset, other.offset + other.size);
      }
      std::sort(busy.begin(), busy.end());
      std::size_t offset = 0;
      for (const auto& [begin, end] : busy) {
        if (offset + item.size <= begin) break;
        offset = std::max(offset, end);
      }
      item.offset = offset;
      arena_size = std::max(arena_size, offset + item.size);
      placed.push_back(i);
    }
    state_.arena = PageBuffer((arena_size + kSlackFloats) * sizeof(float));
    for (const Item& item : items) {
      add_external(item.value, XNN_VALUE_FLAG_EXTERNAL_OUTPUT,
                   state_.arena.as<float>() + item.offset);
    }
  }

  float* external_data(int index) const {
    for (const External& e : externals_) {
      if (e.value == index) return e.data;
    }
    return nullptr;
  }

  void add_external(int index, std::uint32_t flags, float* data) {
    externals_.push_back({index, flags, data});
  }

  // --- nodes --------------------------------------------------------------

  std::uint32_t activation_id(int index) {
    std::uint32_t& id = ids_[static_cast<std::size_t>(index)];
    if (id == XNN_INVALID_VALUE_ID) {
      // Every activation is placed above; this is only a safety net.
      const auto& d = dims(index);
      check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, d.size(), d.data(), nullptr,
                                    XNN_INVALID_VALUE_ID, 0, &id),
            "tensor " + std::to_string(index));
    }
    return id;
  }

  // A constant as one operator reads it; the same data may be defined with
  // other dimensions for another operator.
  std::uint32_t constant_id(int index, const std::vector<std::size_t>& as_dims) {
    const ConstantSlot& slot = slots_.at(value(index).source);
    std::uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, as_dims.size(), as_dims.data(),
                                  block(slot.kept) + slot.offset, XNN_INVALID_VALUE_ID, 0, &id),
          "constant tensor " + std::to_string(index));
    return id;
  }

  std::uint32_t operand_id(int index) {
    return value(index).kind == ValueKind::kConstant ? constant_id(index, dims(index))
                                                     : activation_id(index);
  }

  std::uint32_t bias_id(const Step& s) {
    if (s.bias >= 0) return constant_id(s.bias, {s.output_channels});
    // XNNPACK's convolutions want a bias; an absent one is zeros.
    const std::size_t d = s.output_channels;
    std::uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, 1, &d,
                                  transient_.as<float>() + zero_bias_offset_, XNN_INVALID_VALUE_ID,
                                  0, &id),
          "zero bias");
    return id;
  }

  void define_step(const Step& s) {
    xnn_subgraph_t g = subgraph_;
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    const std::string what = "the operator computing tensor " + std::to_string(s.output);
    switch (s.kind) {
      case StepKind::kConv: {
        const std::uint32_t in = activation_id(s.input);
        const std::uint32_t filter = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias = bias_id(s);
        check(xnn_define_convolution_2d(g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom),
                                        u(s.pad_left), u(s.kernel_h), u(s.kernel_w), u(s.stride_h),
                                        u(s.stride_w), u(s.dilation_h), u(s.dilation_w), 1,
                                        s.input_channels, s.output_channels, s.out_min, s.out_max,
                                        in, filter, bias, activation_id(s.output), 0),
              what);
        return;
      }
      case StepKind::kDepthwise: {
        const std::uint32_t in = activation_id(s.input);
        const std::uint32_t filter = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias = bias_id(s);
        check(xnn_define_depthwise_convolution_2d(
                  g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom), u(s.pad_left), u(s.kernel_h),
                  u(s.kernel_w), u(s.stride_h), u(s.stride_w), u(s.dilation_h), u(s.dilation_w),
                  static_cast<std::uint32_t>(s.depth_multiplier), s.input_channels, s.out_min,
                  s.out_max, in, filter, bias, activation_id(s.output), 0),
              what);
        return;
      }
      case StepKind::kMaxPool:
        check(xnn_define_max_pooling_2d(g, u(s.pad_top), u(s.pad_right), u(s.pad_bottom),
                                        u(s.pad_left), u(s.kernel_h), u(s.kernel_w), u(s.stride_h),
                                        u(s.stride_w), 1, 1, s.out_min, s.out_max,
                                        activation_id(s.input), activation_id(s.output), 0),
              what);
        return;
      case StepKind::kAdd: {
        const std::uint32_t a = operand_id(s.input);
        const std::uint32_t b = operand_id(s.input2);
        check(xnn_define_add2(g, s.out_min, s.out_max, a, b, activation_id(s.output), 0), what);
        return;
      }
      case StepKind::kPrelu: {
        const std::uint32_t in = activation_id(s.input);
        const std::uint32_t slope = constant_id(s.input2, {dims(s.input).back()});
        check(xnn_define_prelu(g, in, slope, activation_id(s.output), 0), what);
        return;
      }
      case StepKind::kPad: {
        std::size_t pre[XNN_MAX_TENSOR_DIMS] = {};
        std::size_t post[XNN_MAX_TENSOR_DIMS] = {};
        std::copy(s.pre_pad.begin(), s.pre_pad.end(), pre);
        std::copy(s.post_pad.begin(), s.post_pad.end(), post);
        check(xnn_define_static_constant_pad(g, pre, post, 0.0f, activation_id(s.input),
                                             activation_id(s.output), 0),
              what);
        return;
      }
      case StepKind::kResize: {
        // Half-pixel centres are XNNPACK's default.
        std::uint32_t flags = 0;
        if (s.align_corners) {
          flags = XNN_FLAG_ALIGN_CORNERS;
        } else if (!s.half_pixel_centers) {
          flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        }
        check(xnn_define_static_resize_bilinear_2d(g, s.new_h, s.new_w, activation_id(s.input),
                                                   activation_id(s.output), flags),
              what);
        return;
      }
      case StepKind::kMean:
        check(xnn_define_global_average_pooling_2d(g, s.out_min, s.out_max, activation_id(s.input),
                                                   activation_id(s.output), 0),
              what);
        return;
      case StepKind::kFullyConnected: {
        const std::uint32_t in = activation_id(s.input);
        const std::uint32_t weights = constant_id(s.input2, dims(s.input2));
        const std::uint32_t bias =
            s.bias >= 0 ? constant_id(s.bias, {s.output_channels}) : XNN_INVALID_VALUE_ID;
        check(xnn_define_fully_connected(g, s.out_min, s.out_max, in, weights, bias,
                                         activation_id(s.output),
                                         s.reshape_2d ? XNN_FLAG_TENSORFLOW_RESHAPE_2D : 0),
              what);
        return;
      }
      case StepKind::kLogistic:
        check(xnn_define_sigmoid(g, activation_id(s.input), activation_id(s.output), 0), what);
        return;
      case StepKind::kReshape:
        check(xnn_define_static_reshape(g, s.new_shape.size(), s.new_shape.data(),
                                        activation_id(s.input), activation_id(s.output), 0),
              what);
        return;
    }
  }

  const tflite::Graph& graph_;
  const Plan& plan_;
  ModelState& state_;
  xnn_subgraph_t subgraph_ = nullptr;
  std::vector<std::uint32_t> ids_;
  std::vector<External> externals_;
  std::map<int, ConstantSlot> slots_;
  PageBuffer transient_;
  std::size_t zero_bias_offset_ = 0;
};

}  // namespace

struct Model::Impl : ModelState {};

namespace {

void build_model(ModelState& state, std::span<const std::uint8_t> image, int num_threads) {
  if (num_threads < 1) throw ModelError("num_threads must be at least 1");
  initialize_xnnpack();
  std::vector<xnn_external_value> externals;
  {
    const tflite::Graph graph = tflite::read_graph(image);
    const Plan plan = detail::make_plan(graph);
    Builder builder(graph, plan, state);
    const auto subgraph = builder.build();
    if (num_threads > 1) {
      state.pool.reset(pthreadpool_create(static_cast<std::size_t>(num_threads)));
      if (!state.pool)
        throw ModelError("cannot create a pool of " + std::to_string(num_threads) + " threads");
    }
    xnn_runtime_t runtime = nullptr;
    check(xnn_create_runtime_v2(subgraph.get(), state.pool.get(), 0, &runtime), "the graph");
    state.runtime.reset(runtime);
    externals = builder.external_values();
    // The builder's transient weights and the subgraph go here; the runtime
    // holds packed copies of what it needs.
  }
  check(xnn_setup_runtime(state.runtime.get(), externals.size(), externals.data()),
        "the graph's buffers");
}

}  // namespace

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Model Model::from_bytes(std::span<const std::uint8_t> bytes, int num_threads) {
  // The flatbuffer wants its own alignment; a page-aligned copy has it.
  PageBuffer image(bytes.size());
  if (!bytes.empty()) std::memcpy(image.data(), bytes.data(), bytes.size());
  auto impl = std::make_unique<Impl>();
  build_model(*impl, {image.as<const std::uint8_t>(), image.size()}, num_threads);
  return Model(std::move(impl));
}

Model Model::load(const std::string& path, int num_threads) {
  try {
    const PageBuffer image = tflite::read_model_pages(path);
    auto impl = std::make_unique<Impl>();
    build_model(*impl, {image.as<const std::uint8_t>(), image.size()}, num_threads);
    return Model(std::move(impl));
  } catch (const ModelError& e) {
    const std::string message = e.what();
    if (message.find(path) != std::string::npos) throw;
    throw ModelError("cannot load model '" + path + "': " + message);
  }
}

std::size_t Model::input_count() const {
  return impl_->inputs.size();
}
std::size_t Model::output_count() const {
  return impl_->outputs.size();
}

std::span<float> Model::input(std::size_t i) {
  Buffer& b = impl_->inputs.at(i).buffer;
  return {b.data(), b.size};
}

std::span<const float> Model::output(std::size_t i) const {
  const Buffer& b = impl_->outputs.at(i).buffer;
  return {b.data(), b.size};
}

const std::vector<int>& Model::input_shape(std::size_t i) const {
  return impl_->inputs.at(i).shape;
}
const std::vector<int>& Model::output_shape(std::size_t i) const {
  return impl_->outputs.at(i).shape;
}
const std::string& Model::input_name(std::size_t i) const {
  return impl_->inputs.at(i).name;
}
const std::string& Model::output_name(std::size_t i) const {
  return impl_->outputs.at(i).name;
}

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
