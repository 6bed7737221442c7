#include "handtrack/model/test_models.hpp"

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

int TinyModel::constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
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

int TinyModel::half_constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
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
  while (index < model.operator_codes.size() && model.operator_codes[index]->builtin_code != wanted) ++index;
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

fb::Conv2DOptionsT conv_options(int stride, fb::Padding padding, fb::ActivationFunctionType activation) {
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

}  // namespace handtrack::testing
