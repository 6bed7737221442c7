#include "engine/adapters/opencv_camera.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "engine/tracking/fakes_test.hpp"

namespace gestrix {
namespace {

namespace fs = std::filesystem;

TEST(StandInCamera, NamesTheFramesOfAPattern) {
  EXPECT_EQ(sequence_file("/x/frame_%03d.jpg", 7), "/x/frame_007.jpg");
  EXPECT_EQ(sequence_file("f%d.png", 1234), "f1234.png");
  EXPECT_EQ(sequence_file("100%%_%02d.png", 5), "100%_05.png");
}

TEST(StandInCamera, RecognisesImageSequencePatterns) {
  EXPECT_TRUE(is_image_sequence_pattern("/x/frame_%03d.jpg"));
  EXPECT_TRUE(is_image_sequence_pattern("f%d.png"));
  EXPECT_TRUE(is_image_sequence_pattern("100%%_%02d.png"));
  EXPECT_FALSE(is_image_sequence_pattern("/x/clip.mp4"));
  EXPECT_FALSE(is_image_sequence_pattern("/x/%s.jpg"));
  EXPECT_FALSE(is_image_sequence_pattern("/x/%d_%d.jpg"));
}

struct SequenceTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("gestrix_standin_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(dir);
    for (int i = 1; i <= 4; ++i) {
      cv::Mat img(48, 64, CV_8UC3, cv::Scalar(i * 40, 0, 0));
      cv::imwrite((dir / ("frame_" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".png"))
                      .string(),
                  img);
    }
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SequenceTest, PlaysAtThirtyFramesASecondThenGoesSilent) {
  StandInCamera camera((dir / "frame_%03d.png").string());
  ASSERT_TRUE(camera.is_opened());
  EXPECT_DOUBLE_EQ(camera.fps(), 30.0);
  const auto start = std::chrono::steady_clock::now();
  cv::Mat frame;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(camera.read(frame)) << i;
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
    EXPECT_NEAR(frame.at<cv::Vec3b>(0, 0)[0], i * 40, 2);
  }
  // Three frame periods passed between the first and the fourth frame.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  EXPECT_FALSE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));
}

TEST_F(SequenceTest, TheVariableChoosesTheSourceForItsCameraId) {
  testing::RecordingLog log;
  ::setenv("GESTRIX_CAMERA_7", (dir / "frame_%03d.png").c_str(), 1);
  auto camera = open_camera(7, log);
  EXPECT_TRUE(camera->is_opened());
  EXPECT_EQ(stand_in_source(8), std::nullopt);
  ::setenv("GESTRIX_CAMERA_7", (dir / "missing.mp4").c_str(), 1);
  EXPECT_FALSE(open_camera(7, log)->is_opened());
  ::setenv("GESTRIX_CAMERA_7", "rtsp://example.invalid/stream", 1);
  EXPECT_FALSE(open_camera(7, log)->is_opened());
  ::unsetenv("GESTRIX_CAMERA_7");
  EXPECT_EQ(log.lines.back().level, LogLevel::kWarning);
}

}  // namespace
}  // namespace gestrix
