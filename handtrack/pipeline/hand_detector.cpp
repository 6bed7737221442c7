#include "handtrack/pipeline/hand_detector.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "handmodel/joints.hpp"

namespace handtrack {
namespace {

using namespace handmodel;
// (tip, middle joint) of index, middle, ring and pinky.
constexpr std::array<std::array<Joint, 2>, 4> kFingers = {{{kIndexTip, kIndexPip},
                                                           {kMiddleTip, kMiddlePip},
                                                           {kRingTip, kRingPip},
                                                           {kPinkyTip, kPinkyPip}}};

double dist(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  return std::hypot(static_cast<double>(a[0] - b[0]), static_cast<double>(a[1] - b[1]));
}

}  // namespace

std::array<int, 5> finger_flags(std::span<const std::array<int, 3>> lm) {
  if (lm.size() != kJointCount) {
    throw std::invalid_argument("a hand needs 21 landmarks, got " + std::to_string(lm.size()));
  }
  std::array<int, 5> flags{};
  const bool thumb = dist(lm[kThumbTip], lm[kPinkyMcp]) > dist(lm[kThumbIp], lm[kPinkyMcp]) &&
                     dist(lm[kThumbTip], lm[kMiddleMcp]) > dist(lm[kThumbIp], lm[kMiddleMcp]);
  flags[0] = thumb ? 1 : 0;
  for (std::size_t f = 0; f < kFingers.size(); ++f) {
    const auto [tip, pip] = kFingers[f];
    flags[f + 1] = dist(lm[tip], lm[kWrist]) > dist(lm[pip], lm[kWrist]) ? 1 : 0;
  }
  return flags;
}

HandDetector::HandDetector(float detection_con, float min_track_con, int max_hands,
                           int model_complexity, const std::string& models_dir, bool static_mode)
    : hands_([&] {
        Options o;
        o.static_image_mode = static_mode;
        o.min_detection_confidence = detection_con;
        o.min_tracking_confidence = min_track_con;
        o.max_num_hands = max_hands;
        o.model_complexity = model_complexity;
        o.models_dir = models_dir;
        return o;
      }()) {}

std::vector<DetectedHand> detected_hands(std::span<const Hand> hands, int width, int height) {
  std::vector<DetectedHand> out;
  detected_hands(hands, width, height, out);
  return out;
}

void detected_hands(std::span<const Hand> hands, int width, int height,
                    std::vector<DetectedHand>& out) {
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  out.resize(hands.size());
  for (std::size_t k = 0; k < hands.size(); ++k) {
    const Hand& hand = hands[k];
    DetectedHand& d = out[k];
    d.lm_list.clear();
    d.lm_list.reserve(hand.landmarks.size());
    int x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    for (std::size_t i = 0; i < hand.landmarks.size(); ++i) {
      const Landmark& lm = hand.landmarks[i];
      // Truncated toward zero, as int() does.
      const std::array<int, 3> p = {static_cast<int>(lm.x * w), static_cast<int>(lm.y * h),
                                    static_cast<int>(lm.z * w)};
      d.lm_list.push_back(p);
      x_min = i == 0 ? p[0] : std::min(x_min, p[0]);
      y_min = i == 0 ? p[1] : std::min(y_min, p[1]);
      x_max = i == 0 ? p[0] : std::max(x_max, p[0]);
      y_max = i == 0 ? p[1] : std::max(y_max, p[1]);
    }
    d.bbox = cv::Rect(x_min, y_min, x_max - x_min, y_max - y_min);
    // Width and height are not negative: halving floors, as // does.
    d.center = cv::Point(x_min + d.bbox.width / 2, y_min + d.bbox.height / 2);
    d.type = hand.label;
    d.score = hand.score;
  }
}

std::vector<DetectedHand> HandDetector::find_hands(const cv::Mat& bgr) {
  std::vector<DetectedHand> out;
  find_hands(bgr, out);
  return out;
}

void HandDetector::find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) {
  if (bgr.empty()) throw std::invalid_argument("image is empty");
  if (bgr.type() != CV_8UC3) {
    throw std::invalid_argument("image must be 8-bit with 3 channels (BGR)");
  }
  cv::cvtColor(bgr, rgb_, cv::COLOR_BGR2RGB);
  hands_.process(rgb_, found_);
  detected_hands(found_, bgr.cols, bgr.rows, out);
}

std::array<int, 5> HandDetector::fingers_up(const DetectedHand& hand) const {
  return finger_flags(hand.lm_list);
}

}  // namespace handtrack
