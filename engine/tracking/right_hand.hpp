// Choosing the user's right hand among the landmark model's hands, blacking
// out the others, and matching the finger detector's hands to it.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "engine/core/ports.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// Whether the hand the landmark model calls `side` is the user's right hand:
// the model labels a mirrored frame, and with the camera flipped the labels
// swap. A hand of unknown side is never the right one.
bool is_real_right(std::optional<Handedness> side, bool flip_camera);

// Index of the most confident real right hand scoring above 0.7 (the earliest
// wins ties), or nothing. Writes the selection detail at DEBUG.
std::optional<std::size_t> choose_right_hand(const std::vector<LandmarkHand>& hands,
                                             bool flip_camera, Log& log);

// Index of the first real right hand whatever its score, or nothing.
std::optional<std::size_t> first_right_hand(const std::vector<LandmarkHand>& hands,
                                            bool flip_camera);

// The box that hides one hand: the span of its points in pixels of a
// width x height frame, grown by margin and kept on the frame.
cv::Rect mask_rect(const HandLandmarks& hand, int margin, int width, int height);

// Paints every hand that is not the real right hand black on frame, in
// place, using the frame's own size.
void mask_non_right_hands(cv::Mat& frame, const std::vector<LandmarkHand>& hands, bool flip_camera,
                          int margin = 40);

// The mean of the 21 points in pixels of a width x height frame, truncated.
cv::Point hand_centroid_px(const HandLandmarks& hand, int width, int height);

// The detector hand whose centre is nearest to point; the earliest on ties.
std::optional<std::size_t> nearest_hand(const std::vector<DetectedHand>& hands, cv::Point point);

}  // namespace gestrix
