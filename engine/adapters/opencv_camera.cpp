#include "engine/adapters/opencv_camera.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>

namespace gestrix {

DeviceCamera::DeviceCamera(int camera_id) : capture_(camera_id) {
  // A camera may ignore the size; the pipeline works at whatever it gives.
  capture_.set(cv::CAP_PROP_FRAME_WIDTH, kRequestedWidth);
  capture_.set(cv::CAP_PROP_FRAME_HEIGHT, kRequestedHeight);
}

bool DeviceCamera::retrieve(CapturedFrame& frame) {
  frame.clear();
  return capture_.retrieve(frame.image) && !frame.image.empty();
}

bool is_image_sequence_pattern(const std::string& source) {
  int conversions = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '%') continue;
    if (i + 1 < source.size() && source[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < source.size() && std::isdigit(static_cast<unsigned char>(source[j]))) ++j;
    if (j >= source.size() || source[j] != 'd') return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

std::string sequence_file(const std::string& pattern, int index) {
  // Formatted here, never by printf: the pattern is outside input.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
      width = std::min(width * 10 + (pattern[j] - '0'), 64);
      ++j;
    }
    std::string number = std::to_string(index);
    if (static_cast<int>(number.size()) < width) {
      number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
    }
    out += number;
    i = j;  // the 'd'
  }
  return out;
}

StandInCamera::StandInCamera(const std::string& source,
                             std::function<void(const std::string&)> warn, std::string named_by)
    : recording_{source, std::move(named_by)}, warn_(std::move(warn)) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (is_image_sequence_pattern(source)) {
    // Numbered from 0 or from 1, as recorders write them.
    for (int first : {0, 1}) {
      if (fs::is_regular_file(sequence_file(source, first), ec)) {
        pattern_ = source;
        next_index_ = first;
        opened_ = true;
        break;
      }
    }
    fps_ = kImageSequenceFps;
  } else if (fs::is_regular_file(source, ec)) {
    opened_ = capture_.open(source, cv::CAP_FFMPEG);
    const double fps = capture_.get(cv::CAP_PROP_FPS);
    fps_ = (std::isfinite(fps) && fps > 0.0 && fps <= 1000.0) ? fps : kImageSequenceFps;
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    if (std::isfinite(count) && count >= 1.0 && count < 1e12) {
      frame_count_ = static_cast<long long>(count);
    }
    // Every frame of a video has its size: refused whole, before a decode.
    const double width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
    const double height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (opened_ && std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 &&
        !frame_size_allowed(std::llround(std::min(width, 1e12)),
                            std::llround(std::min(height, 1e12)))) {
      warn(oversized_frame_warning("Video " + source, std::llround(std::min(width, 1e12)),
                                   std::llround(std::min(height, 1e12))));
      capture_.release();
      opened_ = false;
    }
  }
  period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / fps_));
}

void StandInCamera::release() {
  capture_.release();
  opened_ = false;
}

void StandInCamera::interrupt() {
  {
    std::lock_guard lock(wait_mutex_);
    interrupted_ = true;
  }
  wake_.notify_all();
}

StandInCamera::FileFrame StandInCamera::take_file_frame() {
  namespace fs = std::filesystem;
  const std::string file = sequence_file(pattern_, next_index_);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return FileFrame::kEnded;
  ++next_index_;
  grabbed_bytes_.release();
  grabbed_file_ = file;
  const std::uintmax_t bytes = fs::file_size(file, ec);
  if (!ec && bytes > static_cast<std::uintmax_t>(kMaxFrameFileBytes)) {
    warn("Frame file " + file + " refused: " + std::to_string(bytes) +
         " bytes is more than any camera frame needs");
    return FileFrame::kRefused;
  }
  const auto cannot_read = [&] {
    warn("Cannot read frame file " + file + ": the recording ends here");
    return FileFrame::kEnded;
  };
  if (ec) return cannot_read();
  cv::Mat data(1, static_cast<int>(std::max<std::uintmax_t>(bytes, 1)), CV_8U);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data), static_cast<std::streamsize>(bytes));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (!in.is_open() || got == 0) return cannot_read();
  data = data.colRange(0, static_cast<int>(got));

  // The size from the header: a frame too large for a camera is never
  // decoded. The decoding is left to the frame loop, which drops every
  // other frame. A file whose header gives no size is not decoded at all:
  // nothing else would bound what its decoder takes before it sees the size,
  // whoever hosts the engine.
  const auto extent = image_file_size(data.data, got);
  if (!extent) return cannot_read();
  if (!frame_size_allowed(extent->width, extent->height)) {
    warn(oversized_frame_warning("Frame file " + file, extent->width, extent->height));
    return FileFrame::kRefused;
  }
  grabbed_bytes_ = data;
  return FileFrame::kTaken;
}

bool StandInCamera::skip_frame() {
  if (pattern_.empty()) {
    // A video whose length is unknown may lose its last frame to a skip.
    if (frame_count_ > 0 && position_ + 1 >= frame_count_) return false;
    return capture_.grab();
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sequence_file(pattern_, next_index_ + 1), ec)) {
    return false;
  }
  ++next_index_;
  return true;
}

bool StandInCamera::wait_for_due_frame() {
  const auto now = std::chrono::steady_clock::now();
  if (!start_) start_ = now;
  const auto due = *start_ + position_ * period_;
  if (due > now) {
    std::unique_lock lock(wait_mutex_);
    return !wake_.wait_until(lock, due, [this] { return interrupted_.load(); });
  }
  // The frame the recording shows now; those before it were missed.
  const long long current = (now - *start_) / period_;
  while (position_ < current && skip_frame()) ++position_;
  return !interrupted_;
}

bool StandInCamera::grab() {
  if (ended_ || !opened_ || interrupted_) return false;
  if (!wait_for_due_frame()) return false;
  if (pattern_.empty()) {
    if (!capture_.grab()) {
      ended_ = true;
      return false;
    }
    ++position_;
    return true;
  }
  switch (take_file_frame()) {
    case FileFrame::kTaken:
      ++position_;
      return true;
    case FileFrame::kRefused:
      // Skipped: the recording goes on with the next frame.
      ++position_;
      return false;
    case FileFrame::kEnded:
      break;
  }
  ended_ = true;
  return false;
}

bool StandInCamera::retrieve(CapturedFrame& frame) {
  frame.clear();
  if (pattern_.empty()) {
    if (!capture_.retrieve(frame.image) || frame.image.empty()) {
      ended_ = true;
      return false;
    }
    return true;
  }
  frame.encoded = std::move(grabbed_bytes_);
  frame.source = grabbed_file_;
  return !frame.empty();
}

bool StandInCamera::read(cv::Mat& frame) {
  CapturedFrame captured;
  if (!grab() || !retrieve(captured)) return false;
  if (captured.encoded.empty()) {
    frame = captured.image;
    return true;
  }
  switch (
      guarded_decode([&] { frame = cv::imdecode(captured.encoded, cv::IMREAD_COLOR); }, frame)) {
    case Decoded::kImage:
      return true;
    case Decoded::kTooLarge:
      warn(decoder_limit_warning("Frame file " + captured.source));
      return false;
    case Decoded::kUnreadable:
      break;
  }
  warn("Cannot read frame file " + captured.source + ": the recording ends here");
  ended_ = true;
  return false;
}

namespace {

std::uint32_t be16(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}
std::uint32_t be32(const unsigned char* p) {
  return (be16(p) << 16) | be16(p + 2);
}
std::uint32_t le16(const unsigned char* p) {
  return (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t le24(const unsigned char* p) {
  return (std::uint32_t{p[2]} << 16) | le16(p);
}
std::uint32_t le32(const unsigned char* p) {
  return (le16(p + 2) << 16) | le16(p);
}

std::optional<ImageExtent> png_size(const unsigned char* d, std::size_t n) {
  // The first chunk is the 13-byte IHDR: width, height, ...
  if (n < 24 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0) return std::nullopt;
  return ImageExtent{be32(d + 16), be32(d + 20)};
}

std::optional<ImageExtent> jpeg_size(const unsigned char* d, std::size_t n) {
  std::size_t i = 2;  // past the start-of-image marker
  while (i < n) {
    // As libjpeg reads a marker: stray bytes before it are passed over (a
    // decoder warns and goes on), then its fill bytes; FF 00 is no marker.
    while (i < n && d[i] != 0xFF) ++i;
    while (i < n && d[i] == 0xFF) ++i;
    if (i >= n) return std::nullopt;
    const unsigned marker = d[i++];
    if (marker == 0x00) continue;
    // Markers that stand alone, without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The image ends, or its data starts, before any frame header.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (n - i < 2) return std::nullopt;
    const std::size_t length = be16(d + i);
    if (length < 2 || n - i < length) return std::nullopt;
    // A frame header (SOF0-SOF15 less DHT, JPG and DAC): precision, height,
    // width.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 8) return std::nullopt;
      return ImageExtent{be16(d + i + 5), be16(d + i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<ImageExtent> bmp_size(const unsigned char* d, std::size_t n) {
  if (n < 26) return std::nullopt;
  const std::uint32_t info = le32(d + 14);
  if (info == 12) return ImageExtent{le16(d + 18), le16(d + 20)};  // the old OS/2 header
  if (info < 40) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(d + 18));
  const auto height = static_cast<std::int32_t>(le32(d + 22));
  // A negative height is a top-down picture.
  return ImageExtent{width, std::llabs(static_cast<long long>(height))};
}

// A TIFF file in either byte order, classic (32-bit offsets) or BigTIFF
// (64-bit offsets).
class TiffReader {
 public:
  TiffReader(const unsigned char* d, std::size_t n) : d_(d), n_(n) {}

  std::optional<ImageExtent> size() {
    if (n_ < 8) return std::nullopt;
    big_endian_ = d_[0] == 'M';
    const auto version = read(2, 2);
    if (!version) return std::nullopt;
    std::optional<std::uint64_t> ifd;
    if (*version == 42) {
      ifd = read(4, 4);
    } else if (*version == 43) {
      // BigTIFF: offsets are 8 bytes, and nothing else is defined.
      if (read(4, 2) != 8 || read(6, 2) != 0) return std::nullopt;
      big_ = true;
      ifd = read(8, 8);
    }
    if (!ifd) return std::nullopt;
    return first_ifd_size(*ifd);
  }

 private:
  static constexpr std::uint16_t kImageWidth = 256;
  static constexpr std::uint16_t kImageLength = 257;
  static constexpr std::uint16_t kTileWidth = 322;
  static constexpr std::uint16_t kTileLength = 323;

  // The integer field types, by their code: how wide, and whether signed.
  struct IntegerType {
    std::uint64_t code;
    unsigned bytes;
    bool is_signed;
  };
  static constexpr IntegerType kIntegerTypes[] = {
      {1, 1, false},   // BYTE
      {6, 1, true},    // SBYTE
      {3, 2, false},   // SHORT
      {8, 2, true},    // SSHORT
      {4, 4, false},   // LONG
      {13, 4, false},  // IFD
      {9, 4, true},    // SLONG
      {16, 8, false},  // LONG8
      {18, 8, false},  // IFD8
      {17, 8, true},   // SLONG8
  };

  // An unsigned number of `bytes` bytes at `at`, in the file's byte order;
  // nothing when it lies past the end.
  std::optional<std::uint64_t> read(std::uint64_t at, unsigned bytes) const {
    if (at > n_ || n_ - at < bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned char byte = d_[at + (big_endian_ ? i : bytes - 1 - i)];
      value = (value << 8) | byte;
    }
    return value;
  }

  // The one value of an integer field held in the entry itself, as libtiff
  // reads a width or height (any integer type, one value, none negative).
  std::optional<std::uint64_t> entry_value(std::uint64_t entry) const {
    const auto type = read(entry + 2, 2);
    const auto count = read(entry + 4, big_ ? 8 : 4);
    if (!type || count != 1) return std::nullopt;
    const std::uint64_t value_at = entry + (big_ ? 12 : 8);
    const unsigned field = big_ ? 8 : 4;
    const auto kind = std::find_if(std::begin(kIntegerTypes), std::end(kIntegerTypes),
                                   [&](const IntegerType& known) { return known.code == *type; });
    if (kind == std::end(kIntegerTypes)) return std::nullopt;
    const unsigned bytes = kind->bytes;
    if (bytes > field) return std::nullopt;  // not held in the entry
    const auto value = read(value_at, bytes);
    if (!value) return std::nullopt;
    if (kind->is_signed && (*value >> (8 * bytes - 1)) != 0) return std::nullopt;
    return value;
  }

  std::optional<ImageExtent> first_ifd_size(std::uint64_t ifd) const {
    const auto count = read(ifd, big_ ? 8 : 2);
    if (!count) return std::nullopt;
    const std::uint64_t entry_size = big_ ? 20 : 12;
    const std::uint64_t first = ifd + (big_ ? 8 : 2);
    if (first > n_ || *count > (n_ - first) / entry_size) return std::nullopt;
    // Should a tag come twice, the larger value counts: whichever one the
    // decoder keeps is then no larger than the size judged here.
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    // The decoder works a tile at a time, in a buffer of the tile's size,
    // which may be larger than the picture: a side counts with its tile's.
    std::uint64_t tile_width = 0;
    std::uint64_t tile_height = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::uint64_t entry = first + i * entry_size;
      const auto tag = read(entry, 2);
      std::uint64_t* slot = nullptr;
      if (tag == kImageWidth || tag == kImageLength) {
        auto& side = tag == kImageWidth ? width : height;
        side = side.value_or(0);
        slot = &*side;
      } else if (tag == kTileWidth) {
        slot = &tile_width;
      } else if (tag == kTileLength) {
        slot = &tile_height;
      } else {
        continue;
      }
      const auto value = entry_value(entry);
      if (!value) return std::nullopt;
      *slot = std::max(*slot, *value);
    }
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    width = std::max(*width, tile_width);
    height = std::max(*height, tile_height);
    // A size beyond what the extent holds is refused all the same.
    constexpr auto kCap = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    return ImageExtent{static_cast<long long>(std::min(*width, kCap)),
                       static_cast<long long>(std::min(*height, kCap))};
  }

  const unsigned char* d_;
  std::size_t n_;
  bool big_endian_ = false;
  bool big_ = false;
};

// A WebP file: a RIFF container whose first chunk is the simple lossy (VP8),
// lossless (VP8L) or extended (VP8X) format's; the extended one holds the
// canvas size, which the picture inside must match.
std::optional<ImageExtent> webp_size(const unsigned char* d, std::size_t n) {
  if (n < 20) return std::nullopt;
  const unsigned char* chunk = d + 12;
  const unsigned char* data = d + 20;
  const std::size_t held = n - 20;
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    if (held < 10) return std::nullopt;
    // A key frame's tag (3 bytes), its start code, then 14-bit sizes.
    if ((data[0] & 1) != 0 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) {
      return std::nullopt;
    }
    return ImageExtent{le16(data + 6) & 0x3FFF, le16(data + 8) & 0x3FFF};
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    // The signature byte, then width - 1 and height - 1 in 14 bits each.
    if (held < 5 || data[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(data + 1);
    return ImageExtent{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    // Flags and reserved bytes, then canvas width - 1 and height - 1 in 24
    // bits each.
    if (held < 10) return std::nullopt;
    return ImageExtent{le24(data + 4) + 1LL, le24(data + 7) + 1LL};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageExtent> image_file_size(const unsigned char* data, std::size_t size) {
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::optional<ImageExtent> extent;
  if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) {
    extent = png_size(data, size);
  } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    extent = jpeg_size(data, size);
  } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
    extent = bmp_size(data, size);
  } else if (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] != 0 && data[3] == 0) ||
                           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] != 0))) {
    extent = TiffReader(data, size).size();
  } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 &&
             std::memcmp(data + 8, "WEBP", 4) == 0) {
    extent = webp_size(data, size);
  }
  // A header without a size (a JPEG whose height comes later) tells nothing.
  if (extent && (extent->width <= 0 || extent->height <= 0)) return std::nullopt;
  return extent;
}

std::string stand_in_variable(int camera_id) {
  return "GESTRIX_CAMERA_" + std::to_string(camera_id);
}

std::optional<std::string> stand_in_source(int camera_id) {
  const char* value = std::getenv(stand_in_variable(camera_id).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::unique_ptr<Camera> open_camera(int camera_id, Log& log) {
  if (const auto source = stand_in_source(camera_id)) {
    auto camera = std::make_unique<StandInCamera>(
        *source, [&log](const std::string& text) { log.warning(text); },
        stand_in_variable(camera_id));
    if (camera->is_opened()) {
      log.info("Camera " + std::to_string(camera_id) + " is played from " + *source);
    } else {
      log.warning("Camera " + std::to_string(camera_id) +
                  " stand-in could not be opened: " + *source);
    }
    return camera;
  }
  return std::make_unique<DeviceCamera>(camera_id);
}

}  // namespace gestrix
