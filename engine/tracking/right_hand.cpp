#include "engine/tracking/right_hand.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "engine/config/tables.hpp"

namespace gestrix {
namespace {

constexpr double kMinRightScore = 0.7;

}  // namespace

bool is_real_right(std::optional<Handedness> side, bool flip_camera) {
  return side == (flip_camera ? Handedness::kLeft : Handedness::kRight);
}

std::optional<std::size_t> choose_right_hand(const std::vector<LandmarkHand>& hands,
                                             bool flip_camera, Log& log) {
  if (hands.empty()) return std::nullopt;
  // Asked once: with debug lines off (the usual case) a frame builds none.
  const bool detail = log.enabled(LogLevel::kDebug);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < hands.size(); ++i) {
    const LandmarkHand& hand = hands[i];
    const bool right = is_real_right(hand.side, flip_camera);
    if (detail) {
      log.debugf("%s: MediaPipe '%s' -> Real world %s",
                 flip_camera ? "Flipped mode" : "Normal mode",
                 hand.side ? word_cstr(*hand.side) : "?",
                 word_cstr(right ? Handedness::kRight : Handedness::kLeft));
    }
    if (right && hand.score > kMinRightScore) {
      if (detail) {
        log.debugf("Right hand candidate found at index %zu with confidence %.2f", i, hand.score);
      }
      if (!best || hand.score > hands[*best].score) best = i;
    }
  }
  if (detail) {
    if (best) {
      log.debugf("Selected best right hand with confidence %.2f", hands[*best].score);
    } else {
      log.debug("No right hand candidates found");
    }
  }
  return best;
}

std::optional<std::size_t> first_right_hand(const std::vector<LandmarkHand>& hands,
                                            bool flip_camera) {
  for (std::size_t i = 0; i < hands.size(); ++i) {
    if (is_real_right(hands[i].side, flip_camera)) return i;
  }
  return std::nullopt;
}

cv::Rect mask_rect(const HandLandmarks& hand, int margin, int width, int height) {
  int min_x = std::numeric_limits<int>::max(), max_x = std::numeric_limits<int>::min();
  int min_y = min_x, max_y = max_x;
  for (const Point& p : hand) {
    // Pixels truncate toward zero.
    const int x = static_cast<int>(p.x * width);
    const int y = static_cast<int>(p.y * height);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const int x1 = std::max(min_x - margin, 0);
  const int y1 = std::max(min_y - margin, 0);
  const int x2 = std::min(max_x + margin, width - 1);
  const int y2 = std::min(max_y + margin, height - 1);
  // Corners as drawn, inclusive; an empty box when the hand lies off the frame.
  if (x2 < x1 || y2 < y1) return {};
  return cv::Rect(cv::Point(x1, y1), cv::Point(x2 + 1, y2 + 1));
}

void mask_non_right_hands(cv::Mat& frame, const std::vector<LandmarkHand>& hands, bool flip_camera,
                          int margin) {
  for (const LandmarkHand& hand : hands) {
    if (is_real_right(hand.side, flip_camera)) continue;
    const cv::Rect box = mask_rect(hand.landmarks, margin, frame.cols, frame.rows);
    if (box.area() > 0) cv::rectangle(frame, box, cv::Scalar(0, 0, 0), cv::FILLED);
  }
}

cv::Point hand_centroid_px(const HandLandmarks& hand, int width, int height) {
  double sx = 0.0, sy = 0.0;
  for (const Point& p : hand) {
    sx += p.x;
    sy += p.y;
  }
  return {static_cast<int>(sx / kLandmarkCount * width),
          static_cast<int>(sy / kLandmarkCount * height)};
}

std::optional<std::size_t> nearest_hand(const std::vector<DetectedHand>& hands, cv::Point point) {
  std::optional<std::size_t> best;
  double min_dist = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < hands.size(); ++i) {
    const double d = std::hypot(hands[i].center.x - point.x, hands[i].center.y - point.y);
    if (d < min_dist) {
      min_dist = d;
      best = i;
    }
  }
  return best;
}

}  // namespace gestrix
