// The hand pipeline's geometry as small pure functions: palm anchors, palm
// decoding, weighted non-max suppression, the rotated hand regions and the
// projection of landmarks back onto the image. Each follows the MediaPipe
// calculator of the same role, so that our hands land where MediaPipe's do.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "handtrack/pipeline/hands.hpp"

namespace handtrack {

// A rotated rectangle: centre and size normalised to the image's width and
// height, rotation in radians, clockwise on screen (y grows downward).
struct NormRect {
  float x_center = 0.5f;
  float y_center = 0.5f;
  float width = 1.0f;
  float height = 1.0f;
  float rotation = 0.0f;
};

struct Point2 {
  float x = 0.0f;
  float y = 0.0f;
};

// One palm: box and keypoints normalised to the detector's input (or, after
// remove_letterbox, to the image).
struct PalmDetection {
  static constexpr int kKeypoints = 7;
  float xmin = 0.0f;
  float ymin = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::array<Point2, kKeypoints> keypoints{};
  float score = 0.0f;
};

// Fractions of the model input that the letterbox filled with padding.
struct Padding {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

inline constexpr int kPalmInputSize = 192;
inline constexpr int kPalmAnchors = 2016;
inline constexpr int kPalmCoords = 18;
inline constexpr int kLandmarkInputSize = 224;
inline constexpr int kLandmarkCount = handmodel::kJointCount;

// Maps an angle onto [-pi, pi).
float normalize_radians(float angle);

// The palm detector's 2016 anchor centres (fixed unit size), in its output order.
std::vector<Point2> palm_anchors();

// Turns the palm detector's raw outputs into detections: boxes relative to the
// anchors, scores through a clipped sigmoid. Keeps those scoring at least
// min_score. `out` is cleared first and reused, so a frame allocates nothing.
void decode_palms(std::span<const float> raw_boxes, std::span<const float> raw_scores,
                  std::span<const Point2> anchors, float min_score,
                  std::vector<PalmDetection>& out);

// Intersection over union of two axis-aligned boxes.
float box_iou(const PalmDetection& a, const PalmDetection& b);

// Weighted non-max suppression: the best remaining detection takes along every
// detection overlapping it by more than `threshold` (itself included) and
// becomes their score-weighted mean box and keypoints, keeping its own score.
// `detections` is reordered (by falling score); `scratch` is working space.
void weighted_nms(std::vector<PalmDetection>& detections, float threshold,
                  std::vector<PalmDetection>& out, std::vector<int>& scratch);

// A region in pixels of the image: centre, size, rotation (clockwise, radians).
struct PixelRoi {
  float cx = 0.0f;
  float cy = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float rotation = 0.0f;
};

PixelRoi to_pixels(const NormRect& rect, int image_width, int image_height);

// Grows `roi` to the aspect ratio of an (input_width x input_height) model
// input, as the letterbox does, and returns the padding that adds as
// fractions of the input.
Padding letterbox_padding(PixelRoi& roi, int input_width, int input_height);

void remove_letterbox(PalmDetection& detection, const Padding& padding);

// RectTransformation with square_long: shift along the rotated axes, make the
// region square in pixels on its long side, then scale.
NormRect transform_rect(NormRect rect, int image_width, int image_height, float scale,
                        float shift_y);

// The hand region a palm implies: rotated so that wrist -> middle-finger base
// points up, grown 2.6x and shifted half a palm toward the fingers.
NormRect palm_to_hand_rect(const PalmDetection& palm, int image_width, int image_height);

// The next frame's hand region from this frame's landmarks (stable joints only:
// no fingertips), grown 2x and shifted a little toward the fingers.
NormRect landmarks_to_hand_rect(std::span<const Landmark, kLandmarkCount> landmarks,
                                int image_width, int image_height);

// Landmarks from the 224 x 224 crop (pixels of the crop, as the model gives
// them) back to coordinates normalised to the whole image.
void project_landmarks(std::span<const float> raw, const NormRect& rect, const Padding& padding,
                       std::span<Landmark, kLandmarkCount> out);

// World landmarks (metres, from the model) turned by the region's rotation
// into the image's axes.
void project_world_landmarks(std::span<const float> raw, const NormRect& rect,
                             std::span<Landmark, kLandmarkCount> out);

// Overlap of two regions as the tracker judges it: their axis-aligned boxes,
// rotation ignored.
float rect_iou(const NormRect& a, const NormRect& b);

// Merges this frame's palm regions with the regions tracked from the previous
// frame. A later region replaces every earlier one it overlaps by more than
// `threshold`, and tracked regions come after palm regions, so a tracked hand
// wins over a palm found on it. Result: surviving palm regions, then tracked;
// returns how many palm regions survived.
std::size_t associate_rects(std::span<const NormRect> palm_rects,
                            std::span<const NormRect> tracked, float threshold,
                            std::vector<NormRect>& out);

// The affine map from a crop of `out_width` x `out_height` pixels onto the
// image region `roi`: crop pixel (u, v) reads the image at M * (u, v, 1), in
// pixel indices (integer = pixel centre). The crop's outer corners land on
// the region's corners, and every crop pixel is read at its own centre.
std::array<float, 6> crop_matrix(const PixelRoi& roi, int out_width, int out_height);

}  // namespace handtrack
