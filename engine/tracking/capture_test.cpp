#include "engine/tracking/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using namespace std::chrono_literals;
using testing::FakeCamera;

struct CaptureTest : ::testing::Test {
  FakeCamera* camera = new FakeCamera;
  std::shared_ptr<SharedCamera> shared =
      std::make_shared<SharedCamera>(std::unique_ptr<Camera>(camera));
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(2);
};

TEST(FrameQueueTest, HoldsTwoInOrderAndRefusesMore) {
  FrameQueue q(2);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.try_put(cv::Mat(1, 1, CV_8U, cv::Scalar(1))));
  EXPECT_TRUE(q.try_put(cv::Mat(1, 1, CV_8U, cv::Scalar(2))));
  EXPECT_TRUE(q.full());
  EXPECT_FALSE(q.try_put(cv::Mat(1, 1, CV_8U, cv::Scalar(3))));
  EXPECT_EQ(q.try_get()->at<uchar>(0, 0), 1);
  EXPECT_EQ(q.try_get()->at<uchar>(0, 0), 2);
  EXPECT_FALSE(q.try_get().has_value());
}

TEST_F(CaptureTest, KeepsTheFirstTwoMirroredFramesAndDropsTheNewest) {
  CaptureThread thread(shared, queue, {0ms, 1ms});
  thread.start();
  while (camera->reads < 6) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  ASSERT_TRUE(thread.join_for(1s));
  ASSERT_EQ(queue->size(), 2u);
  const cv::Mat first = *queue->try_get();
  const cv::Mat second = *queue->try_get();
  // Mirrored: the numbered column moved to the right-most place.
  EXPECT_EQ(first.at<cv::Vec3b>(0, 7)[0], 1);
  EXPECT_EQ(second.at<cv::Vec3b>(0, 7)[0], 2);
  EXPECT_EQ(first.at<cv::Vec3b>(0, 0)[0], 0);
}

TEST_F(CaptureTest, AStopBeforeTheFirstPassReadsNothing) {
  CaptureThread thread(shared, queue);
  thread.request_stop();
  thread.start();
  ASSERT_TRUE(thread.join_for(1s));
  EXPECT_EQ(camera->reads, 0);
  EXPECT_FALSE(thread.is_alive());
}

TEST_F(CaptureTest, FailedReadsQueueNothingAndRetry) {
  camera->fail = true;
  CaptureThread thread(shared, queue, {0ms, 1ms});
  thread.start();
  while (camera->reads < 3) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  ASSERT_TRUE(thread.join_for(1s));
  EXPECT_TRUE(queue->empty());
}

TEST_F(CaptureTest, ReleaseWaitsForAReadInProgress) {
  camera->read_time = 50ms;
  CaptureThread thread(shared, queue, {0ms, 0ms});
  thread.start();
  while (!camera->in_read) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  // Too short a join, as when the camera hangs: the release must still wait.
  thread.join_for(1ms);
  shared->release();
  EXPECT_FALSE(camera->overlapped);
  EXPECT_TRUE(thread.join_for(1s));
  cv::Mat frame;
  EXPECT_FALSE(shared->read(frame));  // nothing is read after the release
}

}  // namespace
}  // namespace gestrix
