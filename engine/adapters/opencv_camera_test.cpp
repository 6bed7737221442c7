#include "engine/adapters/opencv_camera.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "engine/testing/fakes.hpp"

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

// Frame i (from 1) is a 64 x 48 picture whose blue channel reads i * 8.
constexpr int kFrames = 30;
constexpr auto kPeriod = std::chrono::microseconds(33334);  // 30 frames a second

int frame_number(const cv::Mat& frame) {
  return (frame.at<cv::Vec3b>(0, 0)[0] + 4) / 8;
}

struct SequenceTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("gestrix_standin_" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(dir);
    for (int i = 1; i <= kFrames; ++i) {
      cv::Mat img(48, 64, CV_8UC3, cv::Scalar(i * 8, 0, 0));
      cv::imwrite((dir / ("frame_" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".png"))
                      .string(),
                  img);
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every frame the camera gives until it falls silent, by number.
  static std::vector<int> play_out(Camera& camera, std::vector<int> seen = {}) {
    cv::Mat frame;
    while (camera.read(frame)) {
      EXPECT_EQ(frame.size(), cv::Size(64, 48));
      seen.push_back(frame_number(frame));
    }
    EXPECT_FALSE(camera.read(frame)) << "silent after the last frame";
    return seen;
  }
  static void expect_in_order_ending_with_the_last(const std::vector<int>& seen) {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), kFrames);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
  }
};

TEST_F(SequenceTest, PlaysAtThirtyFramesASecondThenGoesSilent) {
  StandInCamera camera((dir / "frame_%03d.png").string());
  ASSERT_TRUE(camera.is_opened());
  EXPECT_DOUBLE_EQ(camera.fps(), 30.0);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int> seen = play_out(camera);
  // Never faster than the recording: the last frame is due 29 periods after
  // the first. (A loaded machine may see frames dropped, never repeated.)
  EXPECT_GE(std::chrono::steady_clock::now() - start, (kFrames - 1) * kPeriod);
  expect_in_order_ending_with_the_last(seen);
}

// A reader that falls behind gets the frame the recording shows now, as from
// a camera: the frames it missed are dropped, not delivered late, so the
// recording keeps its timeline.
TEST_F(SequenceTest, AReaderThatFallsBehindGetsTheFrameDueNow) {
  StandInCamera camera((dir / "frame_%03d.png").string());
  cv::Mat frame;
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame_number(frame), 1);
  std::this_thread::sleep_for(10 * kPeriod);  // ten periods late
  ASSERT_TRUE(camera.read(frame));
  EXPECT_GE(frame_number(frame), 11);
  const std::vector<int> seen = play_out(camera, {1, frame_number(frame)});
  expect_in_order_ending_with_the_last(seen);
  EXPECT_LE(seen.size(), static_cast<std::size_t>(kFrames - 9));
}

// Far behind, past the recording's end: the last frame still comes, once.
TEST_F(SequenceTest, AReaderPastTheEndStillGetsTheLastFrame) {
  StandInCamera camera((dir / "frame_%03d.png").string());
  cv::Mat frame;
  ASSERT_TRUE(camera.read(frame));
  std::this_thread::sleep_for((kFrames + 5) * kPeriod);
  EXPECT_EQ(play_out(camera), std::vector<int>{kFrames});
}

TEST_F(SequenceTest, AVideoFileDropsOverdueFramesToo) {
  const std::string clip = (dir / "clip.avi").string();
  {
    cv::VideoWriter writer(clip, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                           cv::Size(64, 48));
    if (!writer.isOpened()) GTEST_SKIP() << "no video encoder";
    cv::Mat img;
    for (int i = 1; i <= kFrames; ++i) {
      img = cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 8, i * 8, i * 8));
      writer.write(img);
    }
  }
  StandInCamera camera(clip);
  ASSERT_TRUE(camera.is_opened());
  EXPECT_NEAR(camera.fps(), 30.0, 0.01);
  cv::Mat frame;
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame_number(frame), 1);
  std::this_thread::sleep_for(10 * kPeriod);
  ASSERT_TRUE(camera.read(frame));
  EXPECT_GE(frame_number(frame), 11);
  const std::vector<int> seen = play_out(camera, {1, frame_number(frame)});
  expect_in_order_ending_with_the_last(seen);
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

TEST_F(SequenceTest, AFrameThatCannotBeReadIsNamedAndEndsTheRecording) {
  const fs::path broken = dir / "frame_003.png";
  { std::ofstream(broken, std::ios::trunc) << "not a picture"; }
  std::vector<std::string> warnings;
  StandInCamera camera((dir / "frame_%03d.png").string(),
                       [&warnings](const std::string& text) { warnings.push_back(text); });
  cv::Mat frame;
  EXPECT_TRUE(camera.read(frame));
  EXPECT_TRUE(camera.read(frame));
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));
  EXPECT_EQ(warnings, std::vector<std::string>{"Cannot read frame file " + broken.string() +
                                               ": the recording ends here"});
}

// A PNG whose header claims `width` x `height`, followed by no real picture:
// a camera that decoded it would find it unreadable, so only a refusal read
// from the header names it as too large.
void write_png_header(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  const unsigned char head[] = {0x89,
                                'P',
                                'N',
                                'G',
                                '\r',
                                '\n',
                                0x1A,
                                '\n',
                                0,
                                0,
                                0,
                                13,
                                'I',
                                'H',
                                'D',
                                'R',
                                static_cast<unsigned char>(width >> 24),
                                static_cast<unsigned char>(width >> 16),
                                static_cast<unsigned char>(width >> 8),
                                static_cast<unsigned char>(width),
                                static_cast<unsigned char>(height >> 24),
                                static_cast<unsigned char>(height >> 16),
                                static_cast<unsigned char>(height >> 8),
                                static_cast<unsigned char>(height),
                                8,
                                2,
                                0,
                                0,
                                0};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  out << "no picture data";
}

TEST_F(SequenceTest, AFrameLargerThanACameraDeliversIsRefusedUndecodedAndPlayGoesOn) {
  // The first frame: the one a reader never skips, however late it is.
  const fs::path huge = dir / "frame_001.png";
  write_png_header(huge, 20000, 20000);
  std::vector<std::string> warnings;
  StandInCamera camera((dir / "frame_%03d.png").string(),
                       [&warnings](const std::string& text) { warnings.push_back(text); });
  std::vector<int> seen;
  cv::Mat frame;
  int failed = 0;
  for (int reads = 0; reads < 3 * kFrames && failed < 5; ++reads) {
    if (camera.read(frame)) {
      seen.push_back(frame_number(frame));
    } else {
      ++failed;
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kFrames);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 0);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Frame file " + huge.string() +
                          " refused: 20000 x 20000 is larger than any camera delivers (at most "
                          "8192 on a side and 35389440 pixels)"});
}

TEST(ImageFileSize, ReadsTheSizeFromTheHeaderOfPngJpegAndBmp) {
  const cv::Mat picture(37, 53, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* ext : {".png", ".jpg", ".bmp"}) {
    std::vector<uchar> data;
    ASSERT_TRUE(cv::imencode(ext, picture, data)) << ext;
    EXPECT_EQ(image_file_size(data.data(), data.size()), (ImageExtent{53, 37})) << ext;
    // Cut inside its header, it has no size to tell.
    const std::size_t cut = std::string(ext) == ".jpg" ? 20 : 16;
    EXPECT_EQ(image_file_size(data.data(), cut), std::nullopt) << ext;
  }
  const std::string text = "not a picture";
  EXPECT_EQ(image_file_size(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            std::nullopt);
  // Stray bytes before a marker, and a stuffed FF 00, are passed over as
  // libjpeg passes them (it warns and decodes the whole image).
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  const uchar sof0[] = {0xFF, 0xC0};
  const auto frame_header =
      std::search(jpeg.begin() + 2, jpeg.end(), std::begin(sof0), std::end(sof0));
  ASSERT_NE(frame_header, jpeg.end());
  for (const std::vector<uchar>& stray : {std::vector<uchar>{0x00}, std::vector<uchar>{0x12, 0x34},
                                          std::vector<uchar>{0xFF, 0x00, 0x7F}}) {
    std::vector<uchar> odd(jpeg.begin(), frame_header);
    odd.insert(odd.end(), stray.begin(), stray.end());
    odd.insert(odd.end(), frame_header, jpeg.end());
    EXPECT_EQ(image_file_size(odd.data(), odd.size()), (ImageExtent{53, 37})) << stray.size();
    EXPECT_EQ(cv::imdecode(odd, cv::IMREAD_COLOR).size(), cv::Size(53, 37)) << stray.size();
  }
  // A JPEG whose segment lengths run past its end.
  const unsigned char runaway[] = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(image_file_size(runaway, sizeof runaway), std::nullopt);
  // A top-down BMP has a negative height.
  std::vector<uchar> bmp;
  ASSERT_TRUE(cv::imencode(".bmp", picture, bmp));
  const std::int32_t negative = -37;
  std::memcpy(bmp.data() + 22, &negative, 4);
  EXPECT_EQ(image_file_size(bmp.data(), bmp.size()), (ImageExtent{53, 37}));
}

// A recording whose header says 0.01 frames a second: its second frame is due
// 100 s after the first. An interrupt ends that wait at once, and every read
// after it fails.
TEST(StandInCameraWait, AnInterruptEndsTheWaitForTheNextFrame) {
  const fs::path dir = fs::temp_directory_path() / ("gestrix_slow_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string clip = (dir / "slow.avi").string();
  {
    cv::VideoWriter writer(clip, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 0.01,
                           cv::Size(64, 48));
    if (!writer.isOpened()) GTEST_SKIP() << "no video encoder";
    for (int i = 0; i < 3; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 50)));
  }
  StandInCamera camera(clip);
  ASSERT_TRUE(camera.is_opened());
  ASSERT_NEAR(camera.fps(), 0.01, 1e-6);
  cv::Mat frame;
  ASSERT_TRUE(camera.read(frame));
  std::atomic<bool> returned{false};
  bool got = true;
  std::thread reader([&] {
    got = camera.read(frame);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);  // waiting for the frame due in 100 s
  camera.interrupt();
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(camera.read(frame));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gestrix
