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

// Bytes of a crafted image header, numbers in either byte order.
struct Bytes {
  std::vector<unsigned char> data;
  bool big_endian = false;

  Bytes& put(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (big_endian ? bytes - 1 - i : i);
      data.push_back(static_cast<unsigned char>(value >> shift));
    }
    return *this;
  }
  Bytes& text(const char* chars) {
    data.insert(data.end(), chars, chars + std::strlen(chars));
    return *this;
  }
};

struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;  // 1 BYTE, 3 SHORT, 4 LONG, 9 SLONG, 16 LONG8
  std::uint64_t count;
  std::uint64_t value;
};

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kLong8 = 16;

int tiff_type_bytes(std::uint16_t type) {
  switch (type) {
    case 1:
    case 6:
      return 1;
    case 3:
    case 8:
      return 2;
    case 16:
    case 17:
      return 8;
    default:
      return 4;
  }
}

// A TIFF whose first directory holds `entries`, each with its value in the
// entry itself; `bigtiff` writes 64-bit offsets and counts.
std::vector<unsigned char> tiff(bool big_endian, bool bigtiff,
                                const std::vector<TiffEntry>& entries,
                                std::uint64_t ifd_offset = 0) {
  Bytes b;
  b.big_endian = big_endian;
  b.text(big_endian ? "MM" : "II");
  if (bigtiff) {
    b.put(43, 2).put(8, 2).put(0, 2).put(ifd_offset != 0 ? ifd_offset : 16, 8);
    b.put(entries.size(), 8);
  } else {
    b.put(42, 2).put(ifd_offset != 0 ? ifd_offset : 8, 4);
    b.put(entries.size(), 2);
  }
  const int field = bigtiff ? 8 : 4;
  for (const TiffEntry& e : entries) {
    b.put(e.tag, 2).put(e.type, 2).put(e.count, bigtiff ? 8 : 4);
    const int bytes = std::min(tiff_type_bytes(e.type), field);
    b.put(e.value, bytes).put(0, field - bytes);
  }
  b.put(0, field);  // no next directory
  return b.data;
}

std::vector<TiffEntry> tiff_size(std::uint64_t width, std::uint64_t height,
                                 std::uint16_t type = kLong) {
  return {{256, type, 1, width}, {257, type, 1, height}, {258, kShort, 1, 8}};
}

// WebP files of the three kinds, holding no more than the header that gives
// the size.
std::vector<unsigned char> webp(const char* chunk, const std::vector<unsigned char>& payload) {
  Bytes b;
  b.text("RIFF").put(4 + 8 + payload.size(), 4).text("WEBP").text(chunk).put(payload.size(), 4);
  b.data.insert(b.data.end(), payload.begin(), payload.end());
  return b.data;
}
std::vector<unsigned char> webp_lossy(unsigned width, unsigned height) {
  Bytes p;
  p.data = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A};  // a key frame's tag, the start code
  p.put(width, 2).put(height, 2);
  return webp("VP8 ", p.data);
}
std::vector<unsigned char> webp_lossless(unsigned width, unsigned height) {
  Bytes p;
  p.put(0x2F, 1).put((width - 1) | ((height - 1) << 14), 4);
  return webp("VP8L", p.data);
}
std::vector<unsigned char> webp_extended(unsigned width, unsigned height) {
  Bytes p;
  p.put(0x10, 1).put(0, 3).put(width - 1, 3).put(height - 1, 3);
  return webp("VP8X", p.data);
}

void write_bytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each header claims a picture of gigabytes: a camera that handed it to a
// decoder would find the body missing, so only a refusal read from the
// header names it as too large.
TEST_F(SequenceTest, AFrameLargerThanACameraDeliversIsRefusedUndecodedAndPlayGoesOn) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"png", {}, 20000, 20000},
      {"tiff little-endian", tiff(false, false, tiff_size(30000, 30000)), 30000, 30000},
      {"tiff big-endian", tiff(true, false, tiff_size(30000, 30000, kShort)), 30000, 30000},
      {"bigtiff", tiff(false, true, tiff_size(30000, 30000, kLong8)), 30000, 30000},
      {"bigtiff big-endian", tiff(true, true, tiff_size(8193, 1)), 8193, 1},
      {"webp lossy", webp_lossy(16383, 16383), 16383, 16383},
      {"webp lossless", webp_lossless(16384, 16384), 16384, 16384},
      {"webp extended", webp_extended(30000, 30000), 30000, 30000},
      {"webp extended, one row too many", webp_extended(8192, 4321), 8192, 4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first frame: the one a reader never skips, however late it is.
    const fs::path huge = dir / "frame_001.png";
    if (c.bytes.empty()) {
      write_png_header(huge, c.width, c.height);
    } else {
      write_bytes(huge, c.bytes);
    }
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
                            "Frame file " + huge.string() + " refused: " + std::to_string(c.width) +
                            " x " + std::to_string(c.height) +
                            " is larger than any camera delivers (at most 8192 on a side and "
                            "35389440 pixels)"});
  }
}

// A frame in a format whose header gives no size here is never handed to a
// decoder, whatever it holds: the recording ends at it, as at an unreadable
// file. PNM is one such format that OpenCV would decode.
TEST_F(SequenceTest, AFrameWhoseHeaderGivesNoSizeEndsTheRecordingUndecoded) {
  const fs::path other = dir / "frame_003.png";
  std::vector<uchar> ppm;
  ASSERT_TRUE(cv::imencode(".ppm", cv::Mat(48, 64, CV_8UC3, cv::Scalar(24, 0, 0)), ppm));
  write_bytes(other, ppm);
  std::vector<std::string> warnings;
  StandInCamera camera((dir / "frame_%03d.png").string(),
                       [&warnings](const std::string& text) { warnings.push_back(text); });
  cv::Mat frame;
  EXPECT_TRUE(camera.read(frame));
  EXPECT_TRUE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));
  EXPECT_EQ(warnings, std::vector<std::string>{"Cannot read frame file " + other.string() +
                                               ": the recording ends here"});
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

TEST(ImageFileSize, ReadsTheFirstTiffImageInEitherByteOrderClassicOrBig) {
  // A real file, as OpenCV writes it, and its size as OpenCV reads it.
  const cv::Mat picture(37, 53, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<uchar> written;
  ASSERT_TRUE(cv::imencode(".tiff", picture, written));
  EXPECT_EQ(image_file_size(written.data(), written.size()), (ImageExtent{53, 37}));

  const std::optional<ImageExtent> none;
  const ImageExtent huge{30000, 20000};
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::optional<ImageExtent> size;
  };
  const std::vector<Case> cases = {
      {"II LONG", tiff(false, false, tiff_size(30000, 20000)), huge},
      {"MM LONG", tiff(true, false, tiff_size(30000, 20000)), huge},
      {"II SHORT", tiff(false, false, tiff_size(30000, 20000, kShort)), huge},
      {"MM SHORT", tiff(true, false, tiff_size(30000, 20000, kShort)), huge},
      {"II BYTE", tiff(false, false, tiff_size(200, 100, 1)), ImageExtent{200, 100}},
      {"BigTIFF II LONG8", tiff(false, true, tiff_size(30000, 20000, kLong8)), huge},
      {"BigTIFF MM LONG8", tiff(true, true, tiff_size(30000, 20000, kLong8)), huge},
      {"BigTIFF MM SHORT", tiff(true, true, tiff_size(30000, 20000, kShort)), huge},
      {"BigTIFF beyond 32 bits", tiff(false, true, tiff_size(1ULL << 33, 1, kLong8)),
       ImageExtent{1LL << 33, 1}},
      // A tag written twice: the larger value, whichever one a decoder keeps.
      {"width twice",
       tiff(false, false, {{256, kLong, 1, 64}, {256, kLong, 1, 30000}, {257, kLong, 1, 20000}}),
       huge},
      {"directory later in the file",
       [] {
         auto bytes = tiff(false, false, tiff_size(30000, 20000), 24);
         bytes.insert(bytes.begin() + 8, 16, 0);
         return bytes;
       }(),
       huge},
      // A tile larger than the picture: the decoder's buffer holds a tile.
      {"small picture, huge tiles",
       tiff(false, false,
            {{256, kLong, 1, 64},
             {257, kLong, 1, 64},
             {322, kLong, 1, 16000},
             {323, kShort, 1, 16000}}),
       ImageExtent{16000, 16000}},
      {"tiles within the picture",
       tiff(true, false,
            {{256, kLong, 1, 640},
             {257, kLong, 1, 480},
             {322, kShort, 1, 256},
             {323, kShort, 1, 256}}),
       ImageExtent{640, 480}},
      // No size to tell: the frame is not decoded.
      {"no height", tiff(false, false, {{256, kLong, 1, 30000}}), none},
      {"two widths in one entry", tiff(false, false, {{256, kLong, 2, 30000}, {257, kLong, 1, 9}}),
       none},
      {"negative width", tiff(false, false, tiff_size(0xFFFFFFFF, 9, 9)), none},
      {"zero width", tiff(false, false, tiff_size(0, 9)), none},
      {"LONG8 in a classic TIFF", tiff(false, false, tiff_size(30000, 20000, kLong8)), none},
      {"directory past the end", tiff(false, false, tiff_size(30000, 20000), 4000), none},
      {"entries past the end",
       [] {
         auto bytes = tiff(true, false, tiff_size(30000, 20000));
         bytes[9] = 200;  // the entry count
         return bytes;
       }(),
       none},
      {"header only", {'I', 'I', 42, 0}, none},
      {"unknown version",
       [] {
         auto bytes = tiff(false, false, tiff_size(30000, 20000));
         bytes[2] = 44;
         return bytes;
       }(),
       none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_file_size(c.bytes.data(), c.bytes.size()), c.size) << c.name;
  }
  // Cut anywhere inside its directory, a TIFF has no size to tell.
  const auto whole = tiff(true, true, tiff_size(30000, 20000, kLong8));
  for (std::size_t cut = 0; cut + 8 < whole.size(); ++cut) {
    EXPECT_EQ(image_file_size(whole.data(), cut), std::nullopt) << cut;
  }
}

TEST(ImageFileSize, ReadsWebPLossyLosslessAndExtended) {
  // Real files, as OpenCV writes them: lossy, lossless (quality above 100),
  // and extended (lossy with an alpha channel), each read as OpenCV reads it.
  const cv::Mat colour(37, 53, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat with_alpha(37, 53, CV_8UC4, cv::Scalar(1, 2, 3, 128));
  struct Written {
    const char* name;
    const cv::Mat& picture;
    int quality;
    const char* chunk;
  };
  for (const Written& w :
       {Written{"lossy", colour, 80, "VP8 "}, Written{"lossless", colour, 101, "VP8L"},
        Written{"extended", with_alpha, 80, "VP8X"}}) {
    std::vector<uchar> data;
    ASSERT_TRUE(cv::imencode(".webp", w.picture, data, {cv::IMWRITE_WEBP_QUALITY, w.quality}))
        << w.name;
    ASSERT_EQ(std::string(data.begin() + 12, data.begin() + 16), w.chunk) << w.name;
    EXPECT_EQ(image_file_size(data.data(), data.size()), (ImageExtent{53, 37})) << w.name;
    EXPECT_EQ(cv::imdecode(data, cv::IMREAD_COLOR).size(), cv::Size(53, 37)) << w.name;
  }

  const std::optional<ImageExtent> none;
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::optional<ImageExtent> size;
  };
  const std::vector<Case> cases = {
      {"lossy, the largest", webp_lossy(16383, 16383), ImageExtent{16383, 16383}},
      {"lossy, scale bits", webp_lossy(0xC000 | 640, 0x4000 | 480), ImageExtent{640, 480}},
      {"lossless, the largest", webp_lossless(16384, 16384), ImageExtent{16384, 16384}},
      {"lossless", webp_lossless(640, 480), ImageExtent{640, 480}},
      {"extended, the largest", webp_extended(1 << 24, 1 << 24), ImageExtent{1 << 24, 1 << 24}},
      {"extended", webp_extended(30000, 20000), ImageExtent{30000, 20000}},
      {"lossy, not a key frame",
       [] {
         auto bytes = webp_lossy(16383, 16383);
         bytes[20] |= 1;
         return bytes;
       }(),
       none},
      {"lossy, no start code",
       [] {
         auto bytes = webp_lossy(16383, 16383);
         bytes[23] = 0;
         return bytes;
       }(),
       none},
      {"lossless, no signature",
       [] {
         auto bytes = webp_lossless(16384, 16384);
         bytes[20] = 0x2E;
         return bytes;
       }(),
       none},
      {"another first chunk", webp("ALPH", std::vector<unsigned char>(10, 0xFF)), none},
      {"a RIFF file of another kind",
       [] {
         auto bytes = webp_extended(30000, 20000);
         std::memcpy(bytes.data() + 8, "WAVE", 4);
         return bytes;
       }(),
       none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_file_size(c.bytes.data(), c.bytes.size()), c.size) << c.name;
    for (std::size_t cut = 0; cut < c.bytes.size() && c.size; ++cut) {
      EXPECT_EQ(image_file_size(c.bytes.data(), cut), std::nullopt) << c.name << " cut at " << cut;
    }
  }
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
