#include "engine/tracking/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/fakes.hpp"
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
  EXPECT_EQ(q.try_get()->image.at<uchar>(0, 0), 1);
  EXPECT_EQ(q.try_get()->image.at<uchar>(0, 0), 2);
  EXPECT_FALSE(q.try_get().has_value());
  // The slots are used again and again, in order.
  for (int i = 3; i < 9; ++i) {
    EXPECT_TRUE(q.try_put(cv::Mat(1, 1, CV_8U, cv::Scalar(i))));
    EXPECT_EQ(q.try_get()->image.at<uchar>(0, 0), i);
  }
}

TEST(FrameQueueTest, AWaitEndsWithAFrameOrAtItsTimeout) {
  FrameQueue q(2);
  EXPECT_FALSE(q.wait_for_frame(5ms));
  std::thread producer([&q] {
    std::this_thread::sleep_for(20ms);
    q.try_put(cv::Mat(1, 1, CV_8U, cv::Scalar(1)));
  });
  // A frame wakes the wait long before its timeout.
  EXPECT_TRUE(q.wait_for_frame(1h));
  producer.join();
  EXPECT_TRUE(q.wait_for_frame(0ms));  // one is waiting already
}

TEST(FrameSize, TheLimitIsTheLargestCameraFrame) {
  struct Case {
    long long width, height;
    bool allowed;
  };
  for (const Case& c :
       {Case{640, 480, true}, Case{7680, 4320, true}, Case{8192, 4320, true},
        Case{4320, 8192, true}, Case{8193, 1, false}, Case{1, 8193, false}, Case{8192, 4321, false},
        Case{20000, 20000, false}, Case{0, 480, false}, Case{640, -480, false}}) {
    EXPECT_EQ(frame_size_allowed(c.width, c.height), c.allowed) << c.width << "x" << c.height;
  }
  EXPECT_EQ(oversized_frame_warning("Camera frame", 20000, 10),
            "Camera frame refused: 20000 x 10 is larger than any camera delivers (at most 8192 "
            "on a side and 35389440 pixels)");
}

// The picture the pipeline works on, whichever form the frame was queued in:
// 8 bits, mirrored, decoded.
TEST(DevelopFrame, GivesTheMirroredEightBitPictureOfEveryForm) {
  cv::Mat picture(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
  picture.at<cv::Vec3b>(0, 0) = {9, 8, 7};
  cv::Mat mirrored;
  cv::flip(picture, mirrored, 1);
  cv::Mat wide;
  picture.convertTo(wide, CV_16UC3);
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", picture, png));

  struct Case {
    const char* name;
    CapturedFrame frame;
  };
  std::vector<Case> cases(5);
  cases[0] = {"camera frame", {}};
  cases[0].frame.image = picture;
  cases[1] = {"ready frame", {}};
  cases[1].frame.image = mirrored.clone();
  cases[1].frame.mirrored = true;
  cases[2] = {"16-bit camera frame", {}};
  cases[2].frame.image = wide;
  cases[3] = {"compressed file", {}};
  cases[3].frame.encoded = cv::Mat(png, true).reshape(1, 1);
  cases[4] = {"compressed and mirrored", {}};
  std::vector<uchar> mirrored_png;
  ASSERT_TRUE(cv::imencode(".png", mirrored, mirrored_png));
  cases[4].frame.encoded = cv::Mat(mirrored_png, true).reshape(1, 1);
  cases[4].frame.mirrored = true;

  testing::RecordingLog log;
  for (const Case& c : cases) {
    cv::Mat out;
    ASSERT_TRUE(develop_frame(c.frame, out, log)) << c.name;
    EXPECT_EQ(out.type(), CV_8UC3) << c.name;
    EXPECT_EQ(cv::norm(out, mirrored, cv::NORM_INF), 0.0) << c.name;
  }
  // The queued picture itself is never changed.
  EXPECT_EQ(cases[0].frame.image.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 8, 7));
  EXPECT_TRUE(log.lines.empty());
}

TEST(DevelopFrame, AFileThatDoesNotDecodeIsSkippedWithAWarning) {
  CapturedFrame frame;
  const std::string garbage = "\x89PNG\r\n\x1a\n but nothing after it";
  frame.encoded = cv::Mat(std::vector<uchar>(garbage.begin(), garbage.end()), true).reshape(1, 1);
  frame.source = "/rec/frame_0007.png";
  testing::RecordingLog log;
  cv::Mat out;
  EXPECT_FALSE(develop_frame(frame, out, log));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LogLevel::kWarning);
  EXPECT_EQ(log.lines[0].text, "Cannot read frame file /rec/frame_0007.png: frame skipped");
}

TEST_F(CaptureTest, KeepsTheFirstTwoFramesAndDropsTheNewest) {
  CaptureThread thread(shared, queue, {0ms, 1ms});
  thread.start();
  while (camera->reads < 6) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  ASSERT_TRUE(thread.join_for(1s));
  ASSERT_EQ(queue->size(), 2u);
  testing::RecordingLog log;
  cv::Mat first, second;
  ASSERT_TRUE(develop_frame(*queue->try_get(), first, log));
  ASSERT_TRUE(develop_frame(*queue->try_get(), second, log));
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

// A read that hangs in the driver: the release neither overlaps it nor waits
// for it. It is left to the reader, which lets the device go when its read
// returns.
TEST_F(CaptureTest, ReleaseNeverOverlapsNorWaitsForAReadInProgress) {
  camera->stuck = true;
  CaptureThread thread(shared, queue, {0ms, 0ms});
  thread.start();
  while (!camera->in_read) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  EXPECT_FALSE(thread.join_for(1ms));
  shared->release();  // returns with the read still stuck
  EXPECT_TRUE(camera->in_read);
  EXPECT_FALSE(camera->released);
  EXPECT_TRUE(shared->released());
  EXPECT_FALSE(shared->is_opened());
  camera->stuck = false;
  EXPECT_TRUE(thread.join_for(1s));
  EXPECT_TRUE(camera->released);
  EXPECT_FALSE(camera->overlapped);
  cv::Mat frame;
  EXPECT_FALSE(shared->read(frame));  // nothing is read after the release
  EXPECT_TRUE(queue->empty());        // nor queued from the read it cut off
}

TEST_F(CaptureTest, AReleaseBetweenReadsFreesTheDeviceAtOnce) {
  shared->release();
  EXPECT_TRUE(camera->released);
  shared->release();
  EXPECT_EQ(camera->reads, 0);
}

// A stop during a pause ends the thread without sleeping the pause out.
TEST_F(CaptureTest, AStopCutsAPauseShort) {
  CaptureThread thread(shared, queue, {1h, 1h});
  thread.start();
  while (queue->empty()) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  EXPECT_TRUE(thread.join_for(10s));
  EXPECT_EQ(camera->reads, 1);
}

// The thread is never waited for when destroyed: one stuck in a read is let
// go, and ends when its read does.
TEST_F(CaptureTest, DestroyingTheThreadNeverWaitsForAStuckRead) {
  camera->stuck = true;
  {
    CaptureThread thread(shared, queue, {0ms, 0ms});
    thread.start();
    while (!camera->in_read) std::this_thread::sleep_for(1ms);
  }
  shared->release();
  EXPECT_FALSE(camera->released);
  camera->stuck = false;
  while (!camera->released) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(camera->overlapped);
}

TEST(CaptureThreadTest, FramesLargerThanACameraDeliversAreRefusedWithOneWarning) {
  auto* camera = new FakeCamera(cv::Size(kMaxFrameSide + 1, 1));
  auto shared = std::make_shared<SharedCamera>(std::unique_ptr<Camera>(camera));
  auto queue = std::make_shared<FrameQueue>(2);
  std::mutex mutex;
  std::vector<std::string> warnings;
  CaptureThread thread(shared, queue, {0ms, 0ms}, [&](const std::string& text) {
    std::lock_guard lock(mutex);
    warnings.push_back(text);
  });
  thread.start();
  while (camera->reads < 5) std::this_thread::sleep_for(1ms);
  thread.request_stop();
  ASSERT_TRUE(thread.join_for(1s));
  EXPECT_TRUE(queue->empty());
  EXPECT_EQ(warnings, std::vector<std::string>{oversized_frame_warning("Camera frame", 8193, 1)});
}

}  // namespace
}  // namespace gestrix
