// The hand detector of the handmodule face: hands as pixel records (landmark
// list, box, centre, side) and five finger flags judged from the landmarks.
#pragma once

#include <array>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <span>
#include <string>
#include <vector>

#include "handtrack/pipeline/hands.hpp"

namespace handtrack {

struct DetectedHand {
  // 21 landmarks as [x, y, z] pixels of the frame (z on the scale of x),
  // truncated toward zero.
  std::vector<std::array<int, 3>> lm_list;
  cv::Rect bbox;       // bounding box of the landmarks
  cv::Point center;    // centre of bbox
  std::string type;    // "Left" / "Right", for a mirrored frame (see Hand::label)
  float score = 0.0f;  // probability of `type`
};

// Finger flags [thumb, index, middle, ring, pinky], 1 = extended, from 21
// landmarks in pixels (x right, y down).
//
// The rule works in the hand's own geometry, so it holds for the user's right
// hand in a mirrored frame whether the palm or the back faces the camera and
// however the hand is turned in the image (and equally for a left hand):
// - index to pinky: extended when the tip lies farther from the wrist (0) than
//   the finger's middle joint (PIP) does; a curled finger brings its tip back
//   toward the palm.
// - thumb: extended when its tip lies farther than its IP joint (3) both from
//   the pinky's base (17) and from the middle finger's base (9); a thumb folded
//   across the palm or wrapped over a fist points its tip back toward them.
// Distances are in pixels, so the frame's aspect ratio does not skew them.
std::array<int, 5> finger_flags(std::span<const std::array<int, 3>> lm_list);

// Hands as pixel records of a width x height frame (what find_hands gives),
// for a caller that already has the tracker's result.
std::vector<DetectedHand> detected_hands(std::span<const Hand> hands, int width, int height);
// The same, written over `out`: its records (and their landmark lists) are
// reused, so a caller that keeps it allocates nothing once warmed up.
void detected_hands(std::span<const Hand> hands, int width, int height,
                    std::vector<DetectedHand>& out);

class HandDetector {
 public:
  // Consecutive frames are one video (hands followed from frame to frame)
  // unless static_mode. model_complexity as in Options, lite by default: the
  // engine runs this beside its landmark model on every frame. models_dir
  // empty for default_models_dir(). Throws as Hands does.
  HandDetector(float detection_con = 0.5f, float min_track_con = 0.5f, int max_hands = 1,
               int model_complexity = 0, const std::string& models_dir = {},
               bool static_mode = false);

  // Hands on a BGR frame (CV_8UC3, any size), in the tracker's order.
  std::vector<DetectedHand> find_hands(const cv::Mat& bgr);
  // The same, written over `out` as detected_hands does.
  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out);

  // finger_flags of the hand's landmarks; std::invalid_argument unless it has 21.
  std::array<int, 5> fingers_up(const DetectedHand& hand) const;

  Hands& hands() { return hands_; }
  const Hands& hands() const { return hands_; }

 private:
  Hands hands_;
  cv::Mat rgb_;  // conversion buffer, reused between frames
  std::vector<Hand> found_;
};

}  // namespace handtrack
