#include "handtrack/model/testing/test_models.hpp"

#include <cstring>
#include <random>

namespace handtrack::testing {

TinyModel::TinyModel() {
  model.version = 3;
  model.description = "test model";
  model.buffers.push_back(std::make_unique<fb::BufferT>());  // buffer 0: empty, by convention
  model.subgraphs.push_back(std::make_unique<fb::SubGraphT>());
}

int TinyModel::add_tensor(const std::string& name, std::vector<int> shape, fb::TensorType type,
                          std::vector<std::uint8_t> data) {
  auto t = std::make_unique<fb::TensorT>();
  t->name = name;
  t->shape = std::move(shape);
  t->type = type;
  auto buffer = std::make_unique<fb::BufferT>();
  buffer->data = std::move(data);
  model.buffers.push_back(std::move(buffer));
  t->buffer = static_cast<std::uint32_t>(model.buffers.size() - 1);
  graph().tensors.push_back(std::move(t));
  return static_cast<int>(graph().tensors.size() - 1);
}

int TinyModel::tensor(const std::string& name, std::vector<int> shape) {
  return add_tensor(name, std::move(shape), fb::TensorType::FLOAT32, {});
}

int TinyModel::constant(const std::string& name, std::vector<int> shape,
                        const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return add_tensor(name, std::move(shape), fb::TensorType::FLOAT32, std::move(bytes));
}

int TinyModel::int_constant(const std::string& name, std::vector<int> shape,
                            const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(std::int32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return add_tensor(name, std::move(shape), fb::TensorType::INT32, std::move(bytes));
}

int TinyModel::half_constant(const std::string& name, std::vector<int> shape,
                             const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const _Float16 h = static_cast<_Float16>(values[i]);
    std::memcpy(bytes.data() + 2 * i, &h, 2);
  }
  const int half = add_tensor(name + "_fp16", shape, fb::TensorType::FLOAT16, std::move(bytes));
  const int wide = tensor(name, std::move(shape));
  op(tflite::OpCode::kDequantize, {half}, {wide});
  return wide;
}

void TinyModel::op(tflite::OpCode code, std::vector<int> inputs, std::vector<int> outputs) {
  const auto wanted = static_cast<std::int32_t>(code);
  std::uint32_t index = 0;
  while (index < model.operator_codes.size() && model.operator_codes[index]->builtin_code != wanted)
    ++index;
  if (index == model.operator_codes.size()) {
    auto c = std::make_unique<fb::OperatorCodeT>();
    c->builtin_code = wanted;
    c->deprecated_builtin_code = static_cast<std::int8_t>(wanted < 127 ? wanted : 127);
    model.operator_codes.push_back(std::move(c));
  }
  auto o = std::make_unique<fb::OperatorT>();
  o->opcode_index = index;
  o->inputs = std::move(inputs);
  o->outputs = std::move(outputs);
  graph().operators.push_back(std::move(o));
}

std::vector<std::uint8_t> TinyModel::finish() const {
  flatbuffers::FlatBufferBuilder builder;
  fb::FinishModelBuffer(builder, fb::Model::Pack(builder, &model));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

fb::Conv2DOptionsT conv_options(int stride, fb::Padding padding,
                                fb::ActivationFunctionType activation) {
  fb::Conv2DOptionsT o;
  o.stride_w = o.stride_h = stride;
  o.padding = padding;
  o.fused_activation_function = activation;
  return o;
}

fb::DepthwiseConv2DOptionsT depthwise_options(int stride, fb::Padding padding,
                                              fb::ActivationFunctionType activation) {
  fb::DepthwiseConv2DOptionsT o;
  o.stride_w = o.stride_h = stride;
  o.padding = padding;
  o.depth_multiplier = 1;
  o.fused_activation_function = activation;
  return o;
}

fb::Pool2DOptionsT pool_options(int size, int stride, fb::Padding padding) {
  fb::Pool2DOptionsT o;
  o.filter_width = o.filter_height = size;
  o.stride_w = o.stride_h = stride;
  o.padding = padding;
  return o;
}

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(count);
  for (float& v : out) v = dist(rng);
  return out;
}

std::vector<std::vector<std::uint8_t>> sample_models() {
  using tflite::OpCode;
  std::vector<std::vector<std::uint8_t>> out;
  {
    // Landmark-like: conv, depthwise, residual add, mean, heads.
    TinyModel m;
    const int x = m.tensor("input_1", {1, 8, 8, 3});
    const int w = m.half_constant("w", {4, 3, 3, 3}, random_values(108, 1));
    const int b = m.half_constant("b", {4}, random_values(4, 2));
    const int c = m.tensor("c", {1, 4, 4, 4});
    m.op(OpCode::kConv2d, {x, w, b}, {c},
         conv_options(2, fb::Padding::SAME, fb::ActivationFunctionType::RELU6));
    const int dw = m.half_constant("dw", {1, 3, 3, 4}, random_values(36, 3));
    const int db = m.half_constant("db", {4}, random_values(4, 4));
    const int d = m.tensor("d", {1, 4, 4, 4});
    m.op(OpCode::kDepthwiseConv2d, {c, dw, db}, {d}, depthwise_options(1));
    const int r = m.tensor("r", {1, 4, 4, 4});
    m.op(OpCode::kAdd, {c, d}, {r}, fb::AddOptionsT{});
    const int axes = m.int_constant("axes", {2}, {1, 2});
    const int mean = m.tensor("mean", {1, 4});
    m.op(OpCode::kMean, {r, axes}, {mean}, fb::ReducerOptionsT{});
    const int fw = m.half_constant("fw", {6, 4}, random_values(24, 5));
    const int fb_ = m.half_constant("fb", {6}, random_values(6, 6));
    const int landmarks = m.tensor("Identity", {1, 6});
    m.op(OpCode::kFullyConnected, {mean, fw, fb_}, {landmarks}, fb::FullyConnectedOptionsT{});
    const int pw = m.half_constant("pw", {1, 4}, random_values(4, 7));
    const int logit = m.tensor("logit", {1, 1});
    m.op(OpCode::kFullyConnected, {mean, pw}, {logit}, fb::FullyConnectedOptionsT{});
    const int presence = m.tensor("Identity_1", {1, 1});
    m.op(OpCode::kLogistic, {logit}, {presence});
    m.inputs({x});
    m.outputs({landmarks, presence});
    out.push_back(m.finish());
  }
  {
    // Palm-like: prelu, max pool, channel pad, resize, reshape, concat.
    TinyModel m;
    const int x = m.tensor("input_1", {1, 8, 8, 2});
    const int slope = m.half_constant("slope", {1, 1, 2}, {0.1f, 0.2f});
    const int p = m.tensor("p", {1, 8, 8, 2});
    m.op(OpCode::kPrelu, {x, slope}, {p});
    const int pool = m.tensor("pool", {1, 4, 4, 2});
    m.op(OpCode::kMaxPool2d, {p}, {pool}, pool_options(2, 2));
    const int pads = m.int_constant("pads", {4, 2}, {0, 0, 0, 0, 0, 0, 0, 2});
    const int wide = m.tensor("wide", {1, 4, 4, 4});
    m.op(OpCode::kPad, {pool, pads}, {wide}, fb::PadOptionsT{});
    const int size = m.int_constant("size", {2}, {8, 8});
    const int up = m.tensor("up", {1, 8, 8, 4});
    fb::ResizeBilinearOptionsT resize;
    resize.half_pixel_centers = true;
    m.op(OpCode::kResizeBilinear, {wide, size}, {up}, resize);
    const int s1 = m.int_constant("s1", {3}, {1, 128, 2});
    const int s2 = m.int_constant("s2", {3}, {1, 32, 2});
    const int r1 = m.tensor("r1", {1, 128, 2});
    const int r2 = m.tensor("r2", {1, 32, 2});
    m.op(OpCode::kReshape, {up, s1}, {r1});
    m.op(OpCode::kReshape, {wide, s2}, {r2});
    const int boxes = m.tensor("Identity", {1, 160, 2});
    fb::ConcatenationOptionsT axis;
    axis.axis = 1;
    m.op(OpCode::kConcatenation, {r1, r2}, {boxes}, axis);
    m.inputs({x});
    m.outputs({boxes});
    out.push_back(m.finish());
  }
  return out;
}

}  // namespace handtrack::testing
