#pragma once

// A naive interpreter for the operators of the hand models, for tests only:
// direct loops in TFLite's NHWC semantics, in double precision, sharing no
// code with the XNNPACK translation beyond the file reader.

#include <vector>

#include "handtrack/model/tflite_reader.hpp"

namespace handtrack::testing {

struct RefTensor {
  std::vector<int> shape;
  std::vector<double> data;
};

// Runs the graph on float inputs (in graph input order); returns the graph
// outputs in order. Throws std::runtime_error on anything it does not know.
std::vector<RefTensor> run_reference(const tflite::Graph& graph,
                                     const std::vector<std::vector<float>>& inputs);

}  // namespace handtrack::testing
