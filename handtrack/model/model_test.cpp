// XNNPACK's results against the naive reference interpreter: the four hand
// models on a real photo, and small graphs aimed at one rule each (padding,
// broadcasting, resize modes, concatenation paths).

#include "handtrack/model/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "handtrack/model/testing/reference_interpreter.hpp"
#include "handtrack/model/testing/test_models.hpp"
#include "handtrack/model/tflite_reader.hpp"

namespace handtrack {
namespace {

using testing::RefTensor;
using testing::TinyModel;
using tflite::OpCode;
namespace fb = testing::fb;

std::string model_path(const std::string& name) {
  return std::string(GESTRIX_MODELS_DIR) + "/" + name;
}

// A fixture photo as RGB float in [0, 1], squeezed to width x height.
std::vector<float> photo(const std::string& name, int width, int height) {
  const cv::Mat bgr = cv::imread(std::string(GESTRIX_FIXTURES) + "/" + name, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot read fixture " + name);
  cv::Mat rgb, small, floats;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  small.convertTo(floats, CV_32FC3, 1.0 / 255.0);
  return std::vector<float>(floats.ptr<float>(),
                            floats.ptr<float>() + static_cast<std::size_t>(width) * height * 3);
}

// |xnnpack - reference| <= tolerance * max(1, |reference|) on every element.
void expect_close(std::span<const float> got, const RefTensor& want, double tolerance,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.data.size()) << what;
  double worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double err = std::abs(got[i] - want.data[i]) / std::max(1.0, std::abs(want.data[i]));
    if (!(err <= worst)) {
      worst = err;
      worst_at = i;
    }
  }
  EXPECT_LE(worst, tolerance) << what << ": element " << worst_at << " is " << got[worst_at]
                              << ", reference " << want.data[worst_at];
}

// Runs a model image on XNNPACK and on the reference with the same inputs.
void compare_with_reference(const std::vector<std::uint8_t>& bytes,
                            const std::vector<std::vector<float>>& inputs,
                            double tolerance = 1e-5) {
  const tflite::Graph graph = tflite::read_graph(bytes);
  const auto want = testing::run_reference(graph, inputs);
  Model model = Model::from_bytes(bytes);
  ASSERT_EQ(model.input_count(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(model.input(i).size(), inputs[i].size());
    std::copy(inputs[i].begin(), inputs[i].end(), model.input(i).begin());
  }
  model.invoke();
  ASSERT_EQ(model.output_count(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(model.output_shape(i), want[i].shape);
    expect_close(model.output(i), want[i], tolerance, "output " + std::to_string(i));
  }
}

struct HandModelCase {
  std::string file;
  int size;
  std::vector<std::vector<int>> output_shapes;
};

class HandModelTest : public ::testing::TestWithParam<HandModelCase> {};

TEST_P(HandModelTest, MatchesReferenceOnRealPhoto) {
  const HandModelCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = tflite::read_model_file(model_path(c.file));
  const tflite::Graph graph = tflite::read_graph(bytes);
  const std::vector<float> input = photo("open_palm__hagrid_palm.jpg", c.size, c.size);
  const auto want = testing::run_reference(graph, {input});

  Model model = Model::load(model_path(c.file));
  ASSERT_EQ(model.input_count(), 1u);
  EXPECT_EQ(model.input_shape(0), (std::vector<int>{1, c.size, c.size, 3}));
  ASSERT_EQ(model.output_count(), c.output_shapes.size());
  std::copy(input.begin(), input.end(), model.input(0).begin());
  model.invoke();
  for (std::size_t i = 0; i < c.output_shapes.size(); ++i) {
    EXPECT_EQ(model.output_name(i), i == 0 ? "Identity" : "Identity_" + std::to_string(i));
    EXPECT_EQ(model.output_shape(i), c.output_shapes[i]);
    expect_close(model.output(i), want[i], 1e-3, c.file + " " + model.output_name(i));
  }

  // A second run on the same input gives the same answer: no state is kept.
  std::vector<std::vector<float>> first;
  for (std::size_t i = 0; i < model.output_count(); ++i) {
    first.emplace_back(model.output(i).begin(), model.output(i).end());
  }
  model.invoke();
  for (std::size_t i = 0; i < model.output_count(); ++i) {
    EXPECT_TRUE(std::equal(first[i].begin(), first[i].end(), model.output(i).begin())) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandModels, HandModelTest,
    ::testing::Values(
        HandModelCase{"hand_landmark_lite.tflite", 224, {{1, 63}, {1, 1}, {1, 1}, {1, 63}}},
        HandModelCase{"hand_landmark_full.tflite", 224, {{1, 63}, {1, 1}, {1, 1}, {1, 63}}},
        HandModelCase{"palm_detection_lite.tflite", 192, {{1, 2016, 18}, {1, 2016, 1}}},
        HandModelCase{"palm_detection_full.tflite", 192, {{1, 2016, 18}, {1, 2016, 1}}}),
    [](const auto& param_info) {
      return param_info.param.file.substr(0, param_info.param.file.find('.'));
    });

TEST(ModelTest, MovedModelKeepsWorking) {
  Model a = Model::load(model_path("hand_landmark_lite.tflite"));
  const std::vector<float> input = photo("fist__hagrid_fist.jpg", 224, 224);
  std::copy(input.begin(), input.end(), a.input(0).begin());
  a.invoke();
  const std::vector<float> expected(a.output(0).begin(), a.output(0).end());
  Model b = std::move(a);
  b.invoke();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.output(0).begin()));
  Model c = Model::load(model_path("palm_detection_lite.tflite"));
  c = std::move(b);
  c.invoke();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.output(0).begin()));
}

TEST(ModelTest, RunsOnAThreadPool) {
  const std::vector<float> input = photo("open_palm__hagrid_palm.jpg", 192, 192);
  Model one = Model::load(model_path("palm_detection_lite.tflite"), 1);
  Model two = Model::load(model_path("palm_detection_lite.tflite"), 2);
  std::copy(input.begin(), input.end(), one.input(0).begin());
  std::copy(input.begin(), input.end(), two.input(0).begin());
  one.invoke();
  two.invoke();
  for (std::size_t i = 0; i < one.output_count(); ++i) {
    const auto a = one.output(i), b = two.output(i);
    for (std::size_t k = 0; k < a.size(); ++k)
      ASSERT_NEAR(a[k], b[k], 1e-3f * std::max(1.0f, std::abs(a[k])));
  }
}

TEST(ModelTest, RejectsBadThreadCount) {
  EXPECT_THROW(Model::load(model_path("hand_landmark_lite.tflite"), 0), ModelError);
}

// --- TFLite's SAME padding ------------------------------------------------

// One-hot kernels pick a single input pixel per output, so the expected
// values follow from the padding rule alone: pad_total = max((out - 1) *
// stride + k - in, 0), pad_before = pad_total / 2, the rest after. On even
// inputs with stride 2 that is 0 before / 1 after for k = 3, 1 / 2 for k = 5;
// a symmetric k / 2 would shift every output by a pixel.
struct PaddingCase {
  int in, kernel;
  int pad_before;
};

class SamePaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(SamePaddingTest, StrideTwoPutsTheOddPixelAfter) {
  const auto [in, k, pad_before] = GetParam();
  const int out = (in + 1) / 2;
  // Input value = 1 + y * in + x, so 0 marks padding.
  std::vector<float> input(static_cast<std::size_t>(in) * in);
  for (int i = 0; i < in * in; ++i) input[static_cast<std::size_t>(i)] = static_cast<float>(1 + i);

  for (const bool depthwise : {false, true}) {
    // The kernel taps only (0, 0): output (oy, ox) reads input (2oy - pad, 2ox - pad).
    std::vector<float> kernel(static_cast<std::size_t>(k) * k, 0.0f);
    kernel[0] = 1.0f;
    TinyModel m;
    const int x = m.tensor("x", {1, in, in, 1});
    const int w = m.half_constant("w", {1, k, k, 1}, kernel);
    const int b = m.constant("b", {1}, {0.0f});
    const int y = m.tensor("y", {1, out, out, 1});
    if (depthwise) {
      m.op(OpCode::kDepthwiseConv2d, {x, w, b}, {y}, testing::depthwise_options(2));
    } else {
      m.op(OpCode::kConv2d, {x, w, b}, {y}, testing::conv_options(2));
    }
    m.inputs({x});
    m.outputs({y});
    const auto bytes = m.finish();

    Model model = Model::from_bytes(bytes);
    std::copy(input.begin(), input.end(), model.input(0).begin());
    model.invoke();
    const auto want = testing::run_reference(tflite::read_graph(bytes), {input});
    for (int oy = 0; oy < out; ++oy) {
      for (int ox = 0; ox < out; ++ox) {
        const int iy = 2 * oy - pad_before, ix = 2 * ox - pad_before;
        const float expected =
            iy < 0 || ix < 0 ? 0.0f : input[static_cast<std::size_t>(iy * in + ix)];
        const std::size_t at = static_cast<std::size_t>(oy * out + ox);
        EXPECT_EQ(model.output(0)[at], expected)
            << (depthwise ? "depthwise " : "conv ") << oy << "," << ox;
        EXPECT_EQ(want[0].data[at], expected) << "reference " << oy << "," << ox;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EvenAndOdd, SamePaddingTest,
                         ::testing::Values(PaddingCase{6, 3, 0}, PaddingCase{8, 5, 1},
                                           PaddingCase{224, 3, 0}, PaddingCase{7, 3, 1},
                                           PaddingCase{7, 5, 2}, PaddingCase{9, 4, 1}));

TEST(SamePaddingTest, MaxPoolIgnoresPaddedPixels) {
  // 3x3 pool, stride 2, on 6x6 of negative values: a padded zero must never win.
  TinyModel m;
  const int x = m.tensor("x", {1, 6, 6, 2});
  const int y = m.tensor("y", {1, 3, 3, 2});
  m.op(OpCode::kMaxPool2d, {x}, {y}, testing::pool_options(3, 2));
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(72, 1, -5.0f, -1.0f)});
}

// --- one rule per graph ---------------------------------------------------

TEST(OperatorTest, ConvWithDilationReluAndNoBias) {
  TinyModel m;
  const int x = m.tensor("x", {1, 9, 7, 3});
  const int w = m.constant("w", {4, 3, 3, 3}, testing::random_values(108, 2));
  const int y = m.tensor("y", {1, 9, 7, 4});
  auto options = testing::conv_options(1, fb::Padding::SAME, fb::ActivationFunctionType::RELU);
  options.dilation_h_factor = 2;
  m.op(OpCode::kConv2d, {x, w, -1}, {y}, options);
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(189, 3)});
}

TEST(OperatorTest, DepthwiseMultiplierValidPaddingRelu6) {
  TinyModel m;
  const int x = m.tensor("x", {1, 8, 8, 3});
  const int w = m.half_constant("w", {1, 3, 3, 6}, testing::random_values(54, 4, -3.0f, 3.0f));
  const int b = m.half_constant("b", {6}, testing::random_values(6, 5));
  const int y = m.tensor("y", {1, 3, 3, 6});
  auto options =
      testing::depthwise_options(2, fb::Padding::VALID, fb::ActivationFunctionType::RELU6);
  options.depth_multiplier = 2;
  m.op(OpCode::kDepthwiseConv2d, {x, w, b}, {y}, options);
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(192, 6, -2.0f, 2.0f)});
}

TEST(OperatorTest, AddBroadcastsAConstantAndClamps) {
  TinyModel m;
  const int x = m.tensor("x", {1, 4, 5, 3});
  const int c = m.constant("c", {1, 1, 3}, {0.5f, -0.25f, 2.0f});
  const int y = m.tensor("y", {1, 4, 5, 3});
  fb::AddOptionsT options;
  options.fused_activation_function = fb::ActivationFunctionType::RELU_N1_TO_1;
  m.op(OpCode::kAdd, {x, c}, {y}, options);
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(60, 7, -2.0f, 2.0f)});
}

TEST(OperatorTest, PreluPadResizeAndReshapeLikeThePalmModel) {
  TinyModel m;
  const int x = m.tensor("x", {1, 6, 6, 4});
  const int slope = m.half_constant("slope", {1, 1, 4}, {0.1f, -0.5f, 0.25f, 1.5f});
  const int act = m.tensor("act", {1, 6, 6, 4});
  m.op(OpCode::kPrelu, {x, slope}, {act});
  const int pads = m.int_constant("pads", {4, 2}, {0, 0, 1, 0, 0, 2, 0, 4});
  const int padded = m.tensor("padded", {1, 7, 8, 8});
  m.op(OpCode::kPad, {act, pads}, {padded}, fb::PadOptionsT{});
  const int size = m.int_constant("size", {2}, {14, 16});
  const int up = m.tensor("up", {1, 14, 16, 8});
  fb::ResizeBilinearOptionsT resize;
  resize.half_pixel_centers = true;
  m.op(OpCode::kResizeBilinear, {padded, size}, {up}, resize);
  const int shape = m.int_constant("shape", {3}, {1, -1, 4});
  const int flat = m.tensor("flat", {1, 448, 4});
  m.op(OpCode::kReshape, {up, shape}, {flat});
  m.inputs({x});
  m.outputs({flat});
  compare_with_reference(m.finish(), {testing::random_values(144, 8, -3.0f, 3.0f)});
}

class ResizeModeTest : public ::testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(ResizeModeTest, MatchesTFLite) {
  const auto [align_corners, half_pixel] = GetParam();
  TinyModel m;
  const int x = m.tensor("x", {1, 5, 3, 2});
  const int size = m.int_constant("size", {2}, {9, 7});
  const int y = m.tensor("y", {1, 9, 7, 2});
  fb::ResizeBilinearOptionsT options;
  options.align_corners = align_corners;
  options.half_pixel_centers = half_pixel;
  m.op(OpCode::kResizeBilinear, {x, size}, {y}, options);
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(30, 9)});
}

INSTANTIATE_TEST_SUITE_P(Modes, ResizeModeTest,
                         ::testing::Values(std::pair{false, true}, std::pair{false, false},
                                           std::pair{true, false}));

TEST(OperatorTest, MeanFullyConnectedLogisticLikeTheLandmarkHeads) {
  TinyModel m;
  const int x = m.tensor("x", {1, 5, 4, 6});
  const int axes = m.int_constant("axes", {2}, {1, 2});
  const int pooled = m.tensor("pooled", {1, 6});
  m.op(OpCode::kMean, {x, axes}, {pooled}, fb::ReducerOptionsT{});
  const int w = m.half_constant("w", {3, 6}, testing::random_values(18, 10));
  const int b = m.half_constant("b", {3}, testing::random_values(3, 11));
  const int fc = m.tensor("fc", {1, 3});
  m.op(OpCode::kFullyConnected, {pooled, w, b}, {fc}, fb::FullyConnectedOptionsT{});
  const int w2 = m.constant("w2", {1, 6}, testing::random_values(6, 12));
  const int logit = m.tensor("logit", {1, 1});
  m.op(OpCode::kFullyConnected, {pooled, w2, -1}, {logit}, fb::FullyConnectedOptionsT{});
  const int score = m.tensor("score", {1, 1});
  m.op(OpCode::kLogistic, {logit}, {score});
  m.inputs({x});
  m.outputs({fc, score});
  compare_with_reference(m.finish(), {testing::random_values(120, 13, -4.0f, 4.0f)});
}

TEST(OperatorTest, MeanReadByOtherOperatorsAndAsOutput) {
  // Here the pooled values are a graph output and feed a LOGISTIC directly.
  TinyModel m;
  const int x = m.tensor("x", {2, 3, 3, 4});
  const int axes = m.int_constant("axes", {2}, {-2, 1});
  const int pooled = m.tensor("pooled", {2, 4});
  m.op(OpCode::kMean, {x, axes}, {pooled}, fb::ReducerOptionsT{});
  const int score = m.tensor("score", {2, 4});
  m.op(OpCode::kLogistic, {pooled}, {score});
  m.inputs({x});
  m.outputs({score, pooled});
  compare_with_reference(m.finish(), {testing::random_values(72, 14, -4.0f, 4.0f)});
}

TEST(OperatorTest, MeanIntoConcatenation) {
  TinyModel m;
  const int x = m.tensor("x", {2, 3, 3, 4});
  const int axes = m.int_constant("axes", {2}, {1, 2});
  const int pooled = m.tensor("pooled", {2, 4});
  m.op(OpCode::kMean, {x, axes}, {pooled}, fb::ReducerOptionsT{});
  const int w = m.constant("w", {3, 4}, testing::random_values(12, 24));
  const int fc = m.tensor("fc", {2, 3});
  m.op(OpCode::kFullyConnected, {pooled, w}, {fc}, fb::FullyConnectedOptionsT{});
  const int both = m.tensor("both", {2, 7});
  fb::ConcatenationOptionsT axis;
  axis.axis = 1;
  m.op(OpCode::kConcatenation, {pooled, fc}, {both}, axis);
  m.inputs({x});
  m.outputs({both});
  compare_with_reference(m.finish(), {testing::random_values(72, 25, -4.0f, 4.0f)});
}

TEST(OperatorTest, FullyConnectedKeepNumDims) {
  TinyModel m;
  const int x = m.tensor("x", {2, 3, 5});
  const int w = m.constant("w", {4, 5}, testing::random_values(20, 15));
  const int y = m.tensor("y", {2, 3, 4});
  fb::FullyConnectedOptionsT options;
  options.keep_num_dims = true;
  m.op(OpCode::kFullyConnected, {x, w}, {y}, options);
  m.inputs({x});
  m.outputs({y});
  compare_with_reference(m.finish(), {testing::random_values(30, 16)});
}

TEST(OperatorTest, ConcatenationWritesSlicesInPlaceOrCopies) {
  // `rows`: axis 1, outer size 1, so `a` is written in place; `b` is read
  // twice and `x` is a graph input, so both are copied. `cols`: the last
  // axis, outer size 3, always copied. `flat`: an input read twice and one
  // that is itself a graph output.
  TinyModel m;
  const int x = m.tensor("x", {1, 3, 4});
  const int one = m.constant("one", {1}, {1.0f});
  const int a = m.tensor("a", {1, 3, 4});
  m.op(OpCode::kAdd, {x, one}, {a}, fb::AddOptionsT{});
  const int b = m.tensor("b", {1, 3, 4});
  m.op(OpCode::kLogistic, {x}, {b});
  const int twice = m.tensor("twice", {1, 3, 4});
  m.op(OpCode::kAdd, {x, x}, {twice}, fb::AddOptionsT{});
  const int shape = m.int_constant("shape", {3}, {1, 6, 2});
  const int c = m.tensor("c", {1, 6, 2});
  m.op(OpCode::kReshape, {b, shape}, {c});
  const int d = m.tensor("d", {1, 6, 2});
  m.op(OpCode::kLogistic, {c}, {d});
  fb::ConcatenationOptionsT axis1;
  axis1.axis = 1;
  fb::ConcatenationOptionsT last;
  last.axis = -1;
  const int rows = m.tensor("rows", {1, 9, 4});
  m.op(OpCode::kConcatenation, {a, b, x}, {rows}, axis1);
  const int cols = m.tensor("cols", {1, 3, 12});
  m.op(OpCode::kConcatenation, {b, twice, twice}, {cols}, last);
  const int flat = m.tensor("flat", {1, 18, 2});
  m.op(OpCode::kConcatenation, {d, c, d}, {flat}, axis1);
  m.inputs({x});
  m.outputs({rows, cols, c, flat});
  compare_with_reference(m.finish(), {testing::random_values(12, 17, -3.0f, 3.0f)});
}

TEST(OperatorTest, ConcatenationOfTwoHeadsLikeThePalmModel) {
  // Both inputs are read only by the concatenation: XNNPACK writes them
  // straight into the output buffer.
  TinyModel m;
  const int x = m.tensor("x", {1, 4, 4, 8});
  const int small = m.tensor("small", {1, 2, 2, 8});
  m.op(OpCode::kMaxPool2d, {x}, {small}, testing::pool_options(2, 2));
  const int w1 = m.constant("w1", {6, 1, 1, 8}, testing::random_values(48, 18));
  const int w2 = m.constant("w2", {3, 1, 1, 8}, testing::random_values(24, 19));
  const int b1 = m.constant("b1", {6}, testing::random_values(6, 20));
  const int b2 = m.constant("b2", {3}, testing::random_values(3, 21));
  const int h1 = m.tensor("h1", {1, 4, 4, 6});
  const int h2 = m.tensor("h2", {1, 2, 2, 3});
  m.op(OpCode::kConv2d, {x, w1, b1}, {h1}, testing::conv_options(1, fb::Padding::VALID));
  m.op(OpCode::kConv2d, {small, w2, b2}, {h2}, testing::conv_options(1, fb::Padding::VALID));
  const int s1 = m.int_constant("s1", {3}, {1, 32, 3});
  const int s2 = m.int_constant("s2", {3}, {1, 4, 3});
  const int r1 = m.tensor("r1", {1, 32, 3});
  const int r2 = m.tensor("r2", {1, 4, 3});
  m.op(OpCode::kReshape, {h1, s1}, {r1});
  m.op(OpCode::kReshape, {h2, s2}, {r2});
  const int out = m.tensor("out", {1, 36, 3});
  fb::ConcatenationOptionsT axis1;
  axis1.axis = 1;
  m.op(OpCode::kConcatenation, {r1, r2}, {out}, axis1);
  m.inputs({x});
  m.outputs({out});
  compare_with_reference(m.finish(), {testing::random_values(128, 22)});
}

TEST(OperatorTest, SampleModelsMatchReference) {
  for (const auto& bytes : testing::sample_models()) {
    const tflite::Graph graph = tflite::read_graph(bytes);
    const auto& shape = graph.tensors[static_cast<std::size_t>(graph.inputs[0])].shape;
    std::size_t size = 1;
    for (int d : shape) size *= static_cast<std::size_t>(d);
    compare_with_reference(bytes, {testing::random_values(size, 23, 0.0f, 1.0f)});
  }
}

}  // namespace
}  // namespace handtrack
