// The reader and planner against broken and hostile files: every one must be
// refused with ModelError and a message that says what is wrong.

#include "handtrack/model/tflite_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "handtrack/model/fp16.hpp"
#include "handtrack/model/graph_plan.hpp"
#include "handtrack/model/model.hpp"
#include "handtrack/model/testing/test_models.hpp"

namespace handtrack {
namespace {

using testing::TinyModel;
using tflite::OpCode;
namespace fb = testing::fb;

std::string model_path(const std::string& name) {
  return std::string(GESTRIX_MODELS_DIR) + "/" + name;
}

// Reader and planner together: what Model::from_bytes does before XNNPACK.
void check_bytes(const std::vector<std::uint8_t>& bytes) {
  const tflite::Graph graph = tflite::read_graph(bytes);
  detail::make_plan(graph);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e.what();
  }
  return "(no error)";
}

// x [1,4,4,2] -> CONV_2D 3x3 (float16 weights) -> y [1,4,4,3] -> LOGISTIC -> z
struct Baseline {
  TinyModel m;
  int x, w, b, y, z;
  Baseline() {
    x = m.tensor("x", {1, 4, 4, 2});
    w = m.half_constant("w", {3, 3, 3, 2}, testing::random_values(54, 1));
    b = m.constant("b", {3}, {0.1f, 0.2f, 0.3f});
    y = m.tensor("y", {1, 4, 4, 3});
    m.op(OpCode::kConv2d, {x, w, b}, {y}, testing::conv_options(1));
    z = m.tensor("z", {1, 4, 4, 3});
    m.op(OpCode::kLogistic, {y}, {z});
    m.inputs({x});
    m.outputs({z});
  }
  fb::OperatorT& conv() { return *m.graph().operators[1]; }  // operator 0 is the DEQUANTIZE
  fb::TensorT& tensor(int i) { return *m.graph().tensors[static_cast<std::size_t>(i)]; }
};

TEST(ReaderTest, BaselineLoadsAndRuns) {
  Baseline base;
  const auto bytes = base.m.finish();
  EXPECT_NO_THROW(check_bytes(bytes));
  Model model = Model::from_bytes(bytes);
  EXPECT_EQ(model.input_shape(0), (std::vector<int>{1, 4, 4, 2}));
  EXPECT_EQ(model.output_name(0), "z");
  model.invoke();
}

struct HostileCase {
  std::string name;
  std::function<void(Baseline&)> edit;
  std::string message;  // a part of the error
};

class HostileModelTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileModelTest, IsRejectedWithAClearError) {
  Baseline base;
  GetParam().edit(base);
  const auto bytes = base.m.finish();
  const std::string error = error_of([&] { check_bytes(bytes); });
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  // Model::from_bytes goes through the same checks.
  EXPECT_THROW(Model::from_bytes(bytes), ModelError);
}

const HostileCase kHostileCases[] = {
    {"Version", [](Baseline& b) { b.m.model.version = 2; }, "unsupported format version 2"},
    {"NoSubgraph", [](Baseline& b) { b.m.model.subgraphs.clear(); }, "no subgraph"},
    {"TensorBufferOutOfRange", [](Baseline& b) { b.tensor(b.y).buffer = 999; },
     "refers to buffer 999"},
    {"OperatorInputOutOfRange", [](Baseline& b) { b.conv().inputs[0] = 1000; },
     "refers to tensor 1000"},
    {"OperatorInputNegative", [](Baseline& b) { b.conv().inputs[0] = -7; }, "refers to tensor -7"},
    {"OperatorOutputOmitted", [](Baseline& b) { b.conv().outputs[0] = -1; }, "refers to tensor -1"},
    {"GraphInputOutOfRange", [](Baseline& b) { b.m.inputs({40}); },
     "graph input list refers to tensor 40"},
    {"GraphOutputOutOfRange", [](Baseline& b) { b.m.outputs({-2}); },
     "graph output list refers to tensor -2"},
    {"OpcodeIndexOutOfRange", [](Baseline& b) { b.conv().opcode_index = 77; },
     "unknown operator code"},
    {"ZeroDimension",
     [](Baseline& b) {
       b.tensor(b.x).shape = {1, 0, 4, 2};
     },
     "has a dimension of 0"},
    {"NegativeDimension",
     [](Baseline& b) {
       b.tensor(b.y).shape = {1, -4, 4, 3};
     },
     "has a dimension of -4"},
    {"HugeShape",
     [](Baseline& b) {
       b.tensor(b.y).shape = {1, 1 << 20, 1 << 20, 3};
     },
     "is too large"},
    {"SevenDimensions", [](Baseline& b) { b.tensor(b.x).shape = {1, 1, 1, 1, 4, 4, 2}; },
     "more than 6"},
    {"ShortConstant", [](Baseline& b) { b.m.model.buffers[b.tensor(b.b).buffer]->data.resize(8); },
     "holds 8 bytes, its shape needs 12"},
    {"LongConstant", [](Baseline& b) { b.m.model.buffers[b.tensor(b.b).buffer]->data.resize(400); },
     "holds 400 bytes"},
    {"ExternalBufferData",
     [](Baseline& b) { b.m.model.buffers[b.tensor(b.b).buffer]->offset = 64; },
     "keeps its data outside the flatbuffer"},
    {"SparseTensor", [](Baseline& b) { b.tensor(b.b).sparsity = std::make_unique<fb::OpaqueT>(); },
     "is sparse"},
    {"UnknownTensorType", [](Baseline& b) { b.tensor(b.y).type = static_cast<fb::TensorType>(42); },
     "unknown type"},
    {"WrongDeclaredShape",
     [](Baseline& b) {
       b.tensor(b.y).shape = {1, 4, 4, 5};
     },
     "declared [1,4,4,5]"},
    {"ReadBeforeWrite",
     [](Baseline& b) { std::swap(b.m.graph().operators[1], b.m.graph().operators[2]); },
     "is read before any operator computes it"},
    {"ComputedTwice", [](Baseline& b) { b.m.graph().operators[2]->outputs = {b.y}; }, "already"},
    {"WritesTheInput", [](Baseline& b) { b.conv().outputs = {b.x}; }, "already"},
    {"WritesAConstant", [](Baseline& b) { b.conv().outputs = {b.b}; }, "already"},
    {"OutputNotComputed", [](Baseline& b) { b.m.outputs({b.x}); }, "is not computed by the graph"},
    {"OutputListedTwice",
     [](Baseline& b) {
       b.m.outputs({b.z, b.z});
     },
     "listed twice"},
    {"InputIsAConstant", [](Baseline& b) { b.m.inputs({b.b}); },
     "graph input tensor 3 'b' is a constant"},
    {"InputListedTwice",
     [](Baseline& b) {
       b.m.inputs({b.x, b.x});
     },
     "is listed twice"},
    {"UnsupportedOperator",
     [](Baseline& b) { b.m.model.operator_codes[b.conv().opcode_index]->builtin_code = 18; },
     "builtin operator 18"},
    {"CustomOperator",
     [](Baseline& b) {
       auto& code = *b.m.model.operator_codes[b.conv().opcode_index];
       code.builtin_code = 32;
       code.deprecated_builtin_code = 32;
       code.custom_code = "Convolution2DTransposeBias";
     },
     "CUSTOM"},
    {"OptionsOfAnotherOperator",
     [](Baseline& b) { b.conv().builtin_options.Set(testing::pool_options(2, 2)); },
     "carries options of another operator"},
    {"ZeroStride", [](Baseline& b) { b.conv().builtin_options.Set(testing::conv_options(0)); },
     "stride"},
    {"UnknownPadding",
     [](Baseline& b) {
       b.conv().builtin_options.Set(testing::conv_options(1, static_cast<fb::Padding>(9)));
     },
     "unknown padding"},
    {"TanhActivation",
     [](Baseline& b) {
       b.conv().builtin_options.Set(
           testing::conv_options(1, fb::Padding::SAME, fb::ActivationFunctionType::TANH));
     },
     "fused activation"},
    {"WrongFilterDepth",
     [](Baseline& b) {
       // Weights for 1 input channel on a 2-channel input.
       b.tensor(b.w).shape = {6, 3, 3, 1};
       b.tensor(b.w - 1).shape = {6, 3, 3, 1};
     },
     "grouped convolution"},
    {"FilterIsNotConstant", [](Baseline& b) { b.conv().inputs[1] = b.x; }, "must be a constant"},
    {"MissingInput", [](Baseline& b) { b.conv().inputs = {b.x}; }, "takes 2 to 3 inputs, has 1"},
    {"BiasOfWrongSize",
     [](Baseline& b) {
       b.tensor(b.b).shape = {2};
       b.m.model.buffers[b.tensor(b.b).buffer]->data.resize(8);
     },
     "bias size"},
    {"DequantizeOfAnActivation", [](Baseline& b) { b.m.graph().operators[0]->inputs = {b.x}; },
     "only float16 constants"},
    {"KernelLargerThanValidInput",
     [](Baseline& b) {
       b.conv().builtin_options.Set(testing::conv_options(1, fb::Padding::VALID));
     },
     "declared [1,4,4,3] but computes [1,2,2,3]"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileModelTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ReaderTest, GraphShapesAndOperandsAreChecked) {
  // Operators of the palm and landmark models with bad operands.
  const auto expect_error = [](TinyModel& m, const std::string& message) {
    const std::string error = error_of([&] { check_bytes(m.finish()); });
    EXPECT_NE(error.find(message), std::string::npos) << error;
  };
  {
    TinyModel m;
    const int x = m.tensor("x", {1, 2, 2, 3});
    const int pads = m.int_constant("pads", {4, 2}, {0, 0, 0, -1, 0, 0, 0, 0});
    const int y = m.tensor("y", {1, 2, 1, 3});
    m.op(OpCode::kPad, {x, pads}, {y});
    m.inputs({x});
    m.outputs({y});
    expect_error(m, "padding out of range");
  }
  {
    TinyModel m;
    const int x = m.tensor("x", {1, 2, 2, 3});
    const int shape = m.int_constant("shape", {2}, {5, -1});
    const int y = m.tensor("y", {5, 2});
    m.op(OpCode::kReshape, {x, shape}, {y});
    m.inputs({x});
    m.outputs({y});
    expect_error(m, "does not divide");
  }
  {
    TinyModel m;
    const int x = m.tensor("x", {1, 2, 2, 3});
    const int alpha = m.constant("alpha", {2, 2, 3}, std::vector<float>(12, 0.1f));
    const int y = m.tensor("y", {1, 2, 2, 3});
    m.op(OpCode::kPrelu, {x, alpha}, {y});
    m.inputs({x});
    m.outputs({y});
    expect_error(m, "only a per-channel slope");
  }
  {
    TinyModel m;
    const int x = m.tensor("x", {1, 2, 2, 3});
    const int axes = m.int_constant("axes", {1}, {3});
    const int y = m.tensor("y", {1, 2, 2});
    m.op(OpCode::kMean, {x, axes}, {y});
    m.inputs({x});
    m.outputs({y});
    expect_error(m, "only a mean over height and width");
  }
  {
    TinyModel m;
    const int a = m.tensor("a", {1, 2, 3});
    const int b = m.tensor("b", {1, 4, 3});
    const int y = m.tensor("y", {1, 2, 3});
    m.op(OpCode::kAdd, {a, b}, {y});
    m.inputs({a, b});
    m.outputs({y});
    expect_error(m, "do not broadcast");
  }
  {
    // Each tensor is allowed, all of them together are not.
    TinyModel m;
    const int a = m.tensor("a", {1, 4096, 4096, 3});
    const int b = m.tensor("b", {1, 4096, 4096, 3});
    const int y = m.tensor("y", {1, 4096, 4096, 3});
    m.op(OpCode::kAdd, {a, b}, {y});
    m.inputs({a, b});
    m.outputs({y});
    expect_error(m, "tensors need too much memory");
  }
  {
    TinyModel m;
    const int a = m.tensor("a", {});
    const int y = m.tensor("y", {});
    m.op(OpCode::kLogistic, {a}, {y});
    m.inputs({a});
    m.outputs({y});
    expect_error(m, "is a scalar");
  }
  {
    // A concatenation feeding another operator would need the graph split.
    TinyModel m;
    const int a = m.tensor("a", {1, 2});
    const int b = m.tensor("b", {1, 2});
    const int ab = m.tensor("ab", {1, 4});
    fb::ConcatenationOptionsT axis;
    axis.axis = 1;
    m.op(OpCode::kConcatenation, {a, b}, {ab}, axis);
    const int y = m.tensor("y", {1, 4});
    m.op(OpCode::kLogistic, {ab}, {y});
    m.inputs({a, b});
    m.outputs({y});
    expect_error(m, "reads the output of a CONCATENATION");
  }
  {
    TinyModel m;
    const int x = m.tensor("x", {1, 2, 2, 3});
    const int size = m.int_constant("size", {2}, {4, 4});
    const int y = m.tensor("y", {1, 4, 4, 3});
    fb::ResizeBilinearOptionsT both;
    both.align_corners = true;
    both.half_pixel_centers = true;
    m.op(OpCode::kResizeBilinear, {x, size}, {y}, both);
    m.inputs({x});
    m.outputs({y});
    expect_error(m, "exclude each other");
  }
}

// --- damaged files ----------------------------------------------------------

class RealModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes = tflite::read_model_file(model_path("palm_detection_lite.tflite"));
  }
  std::vector<std::uint8_t> bytes;
};

TEST_F(RealModelFile, WrongIdentifier) {
  std::memcpy(bytes.data() + 4, "TFL2", 4);
  EXPECT_NE(error_of([&] { check_bytes(bytes); }).find("no TFL3 identifier"), std::string::npos);
}

TEST_F(RealModelFile, RootOffsetPastTheEnd) {
  const std::uint32_t past = static_cast<std::uint32_t>(bytes.size()) + 64;
  std::memcpy(bytes.data(), &past, 4);
  EXPECT_NE(error_of([&] { check_bytes(bytes); }).find("corrupted flatbuffer"), std::string::npos);
}

TEST_F(RealModelFile, EveryTruncationIsRejected) {
  const std::size_t cuts[] = {0,
                              3,
                              8,
                              20,
                              100,
                              1000,
                              4096,
                              bytes.size() / 3,
                              bytes.size() / 2,
                              bytes.size() - 16,
                              bytes.size() - 1};
  for (std::size_t cut : cuts) {
    const std::vector<std::uint8_t> head(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(check_bytes(head), ModelError) << "cut at " << cut;
  }
}

TEST_F(RealModelFile, BitFlipsAreRejectedOrHarmless) {
  // The flatbuffer's tables and vectors of the hand models sit in the first
  // and last few kilobytes; flips there hit offsets, sizes and indices. Each
  // damaged file must either still read (a flipped weight is a valid model)
  // or be refused with ModelError; anything else fails the test.
  std::mt19937 rng(7);
  const std::size_t region = 8192;
  int rejected = 0;
  for (int i = 0; i < 600; ++i) {
    std::vector<std::uint8_t> damaged = bytes;
    std::size_t at = rng() % region;
    if (i % 2) at = damaged.size() - 1 - at;
    damaged[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    try {
      check_bytes(damaged);
    } catch (const ModelError&) {
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 0);
}

TEST(ReaderFileTest, MissingFile) {
  const std::string error = error_of([] { Model::load("no/such/model.tflite"); });
  EXPECT_NE(error.find("no/such/model.tflite"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ReaderFileTest, Directory) {
  const std::string error = error_of([] { Model::load(GESTRIX_MODELS_DIR); });
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(ReaderFileTest, EmptyAndTextFiles) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("handtrack_reader_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "empty.tflite").string();
  const std::string text = (dir / "text.tflite").string();
  std::ofstream(empty).close();
  std::ofstream(text) << "this is not a model, just a few words of text";
  EXPECT_NE(error_of([&] { Model::load(empty); }).find("too short"), std::string::npos);
  EXPECT_NE(error_of([&] { Model::load(text); }).find("no TFL3 identifier"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Fp16Test, EveryHalfWidensExactly) {
  for (std::uint32_t bits = 0; bits < 0x10000u; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    _Float16 reference;
    std::memcpy(&reference, &h, 2);
    const float want = static_cast<float>(reference);
    const float got = detail::half_to_float(h);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << bits;
    } else {
      ASSERT_EQ(std::memcmp(&want, &got, 4), 0) << std::hex << bits;
    }
  }
}

}  // namespace
}  // namespace handtrack
