// libFuzzer target: any byte string given to the reader and planner must come
// back as a graph or as ModelError, never as a crash, a leak or an
// out-of-bounds access (AddressSanitizer and UBSan watch). Small graphs that
// pass are also translated to XNNPACK and run once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "handtrack/model/graph_plan.hpp"
#include "handtrack/model/model.hpp"
#include "handtrack/model/tflite_reader.hpp"

namespace {

// Beyond this a run may take long enough to look like a hang.
constexpr std::size_t kMaxRunBytes = 64 * 1024;
constexpr std::size_t kMaxRunElements = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader assumes what Model::from_bytes gives it: an aligned copy.
  const std::vector<std::uint8_t> image(data, data + size);
  try {
    const handtrack::tflite::Graph graph = handtrack::tflite::read_graph(image);
    const handtrack::detail::Plan plan = handtrack::detail::make_plan(graph);
    // Touch the ends of what the translation reads: constant data and dims.
    volatile std::uint8_t sink = 0;
    std::size_t elements = 0;
    for (const auto& tensor : graph.tensors) {
      if (!tensor.data.empty()) {
        sink = static_cast<std::uint8_t>(sink ^ tensor.data.front() ^ tensor.data.back());
      }
    }
    for (const auto& value : plan.values) {
      for (std::size_t dim : value.dims) sink = static_cast<std::uint8_t>(sink ^ dim);
      elements += value.elements;
    }
    if (size <= kMaxRunBytes && elements <= kMaxRunElements) {
      handtrack::Model model = handtrack::Model::from_bytes(image);
      for (std::size_t i = 0; i < model.input_count(); ++i) {
        for (float& v : model.input(i)) v = 0.5f;
      }
      model.invoke();
      for (std::size_t i = 0; i < model.output_count(); ++i) {
        for (float v : model.output(i)) sink = static_cast<std::uint8_t>(sink ^ (v > 0.0f));
      }
    }
  } catch (const handtrack::ModelError&) {
  }
  return 0;
}
