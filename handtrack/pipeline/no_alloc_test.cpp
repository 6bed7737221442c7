// A frame of the pipeline, once warmed up, allocates nothing of its own:
// counted through the global operator new of this test binary. The one
// exception is inside OpenCV's affine warp (small per-tile buffers of its
// remap), which the crops use because it is much faster than a plain loop;
// so a frame may allocate exactly what its crops' warps (and the letterbox's
// resize) allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "handtrack/pipeline/geometry.hpp"
#include "handtrack/pipeline/hands.hpp"
#include "handtrack/pipeline/image_crop.hpp"

namespace {
std::atomic<long> g_news{0};
}  // namespace

void* operator new(std::size_t n) {
  ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace handtrack {
namespace {

// Allocations of one warmed-up crop of the given size.
long crop_allocations(const cv::Mat& rgb, int size, Border border) {
  std::vector<float> tensor(static_cast<std::size_t>(size * size * 3));
  cv::Mat scratch;
  const auto m = crop_matrix(PixelRoi{100, 100, 150, 150, 0.3f}, size, size);
  crop_to_tensor(rgb, m, size, size, border, tensor, scratch);
  const long before = g_news.load();
  crop_to_tensor(rgb, m, size, size, border, tensor, scratch);
  return g_news.load() - before;
}

// Allocations of one warmed-up letterbox of the whole image.
long letterbox_allocations(const cv::Mat& rgb) {
  std::vector<float> tensor(static_cast<std::size_t>(kPalmInputSize * kPalmInputSize * 3));
  cv::Mat scratch;
  letterbox_to_tensor(rgb, kPalmInputSize, kPalmInputSize, tensor, scratch);
  const long before = g_news.load();
  letterbox_to_tensor(rgb, kPalmInputSize, kPalmInputSize, tensor, scratch);
  return g_news.load() - before;
}

TEST(NoAllocation, TrackingAndSearchFrames) {
  const cv::Mat bgr = cv::imread(std::string(GESTRIX_FIXTURES) + "/open_palm__hagrid_palm.jpg");
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const long landmark_crop = crop_allocations(rgb, kLandmarkInputSize, Border::kReplicate);
  const long palm_crop = letterbox_allocations(rgb);
  for (bool static_mode : {false, true}) {
    Options o;
    o.model_complexity = 0;
    o.max_num_hands = 1;
    o.static_image_mode = static_mode;
    o.models_dir = GESTRIX_MODELS_DIR;
    Hands hands(o);
    std::vector<Hand> out;
    for (int i = 0; i < 3; ++i) hands.process(rgb, out);
    ASSERT_EQ(out.size(), 1u);
    const long before = g_news.load();
    for (int i = 0; i < 5; ++i) hands.process(rgb, out);
    const long per_frame = static_mode ? palm_crop + landmark_crop : landmark_crop;
    EXPECT_EQ(g_news.load() - before, 5 * per_frame) << (static_mode ? "search" : "tracking");
    ASSERT_EQ(out.size(), 1u);
  }
}

}  // namespace
}  // namespace handtrack
