#include "handtrack/pipeline/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "handmodel/joints.hpp"

namespace handtrack {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Palm detector anchors (SSD): layers of strides 8, 16, 16, 16 over a 192 x 192
// input; each layer gives one anchor of aspect 1 plus one interpolated-scale
// anchor per cell, and layers of equal stride share their grid.
constexpr std::array<int, 4> kAnchorStrides = {8, 16, 16, 16};
constexpr int kAnchorsPerLayer = 2;
constexpr float kAnchorOffset = 0.5f;

// Palm decoding: raw values are in input pixels relative to the anchor.
constexpr float kPalmScale = static_cast<float>(kPalmInputSize);
constexpr float kScoreClip = 100.0f;
constexpr int kBoxCoords = 4;

// Palm -> hand region: rotation from the wrist centre to the middle-finger base.
constexpr int kPalmWristKeypoint = 0;
constexpr int kPalmMiddleBaseKeypoint = 2;
constexpr float kTargetAngle = kPi * 0.5f;
constexpr float kPalmRectScale = 2.6f;
constexpr float kPalmRectShiftY = -0.5f;

// Landmarks -> hand region: the joints that move little with the fingers.
using namespace handmodel;
constexpr std::array<Joint, 12> kStableJoints = {kWrist,    kThumbCmc, kThumbMcp,  kThumbIp,
                                                 kIndexMcp, kIndexPip, kMiddleMcp, kMiddlePip,
                                                 kRingMcp,  kRingPip,  kPinkyMcp,  kPinkyPip};
constexpr Joint kWristJoint = kWrist;
constexpr float kLandmarkRectScale = 2.0f;
constexpr float kLandmarkRectShiftY = -0.1f;

// The landmark model gives z on the scale of the crop divided by this.
constexpr float kNormalizeZ = 0.4f;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

struct Box {
  float xmin, ymin, xmax, ymax;
  float area() const { return std::max(0.0f, xmax - xmin) * std::max(0.0f, ymax - ymin); }
};

float iou(const Box& a, const Box& b) {
  const float ix = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
  const float iy = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
  if (ix <= 0.0f || iy <= 0.0f) return 0.0f;
  const float inter = ix * iy;
  const float uni = a.area() + b.area() - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

Box box_of(const PalmDetection& d) {
  return {d.xmin, d.ymin, d.xmin + d.width, d.ymin + d.height};
}

Box box_of(const NormRect& r) {
  return {r.x_center - r.width / 2, r.y_center - r.height / 2, r.x_center + r.width / 2,
          r.y_center + r.height / 2};
}

}  // namespace

float normalize_radians(float angle) {
  return angle - 2 * kPi * std::floor((angle - (-kPi)) / (2 * kPi));
}

std::vector<Point2> palm_anchors() {
  std::vector<Point2> anchors;
  anchors.reserve(kPalmAnchors);
  std::size_t layer = 0;
  while (layer < kAnchorStrides.size()) {
    std::size_t last = layer;
    int per_cell = 0;
    while (last < kAnchorStrides.size() && kAnchorStrides[last] == kAnchorStrides[layer]) {
      per_cell += kAnchorsPerLayer;
      ++last;
    }
    const int stride = kAnchorStrides[layer];
    const int fm = (kPalmInputSize + stride - 1) / stride;
    for (int y = 0; y < fm; ++y) {
      for (int x = 0; x < fm; ++x) {
        for (int a = 0; a < per_cell; ++a) {
          anchors.push_back({(static_cast<float>(x) + kAnchorOffset) / static_cast<float>(fm),
                             (static_cast<float>(y) + kAnchorOffset) / static_cast<float>(fm)});
        }
      }
    }
    layer = last;
  }
  return anchors;
}

void decode_palms(std::span<const float> raw_boxes, std::span<const float> raw_scores,
                  std::span<const Point2> anchors, float min_score,
                  std::vector<PalmDetection>& out) {
  out.clear();
  const std::size_t n = std::min({anchors.size(), raw_scores.size(), raw_boxes.size() / kPalmCoords});
  for (std::size_t i = 0; i < n; ++i) {
    const float score = sigmoid(std::clamp(raw_scores[i], -kScoreClip, kScoreClip));
    if (!(score >= min_score)) continue;
    const float* raw = raw_boxes.data() + i * kPalmCoords;
    const Point2& anchor = anchors[i];
    const float cx = raw[0] / kPalmScale + anchor.x;
    const float cy = raw[1] / kPalmScale + anchor.y;
    const float w = raw[2] / kPalmScale;
    const float h = raw[3] / kPalmScale;
    PalmDetection& d = out.emplace_back();
    d.xmin = cx - w / 2;
    d.ymin = cy - h / 2;
    d.width = w;
    d.height = h;
    for (int k = 0; k < PalmDetection::kKeypoints; ++k) {
      d.keypoints[k] = {raw[kBoxCoords + 2 * k] / kPalmScale + anchor.x,
                        raw[kBoxCoords + 2 * k + 1] / kPalmScale + anchor.y};
    }
    d.score = score;
  }
}

float box_iou(const PalmDetection& a, const PalmDetection& b) {
  return iou(box_of(a), box_of(b));
}

void weighted_nms(std::vector<PalmDetection>& detections, float threshold,
                  std::vector<PalmDetection>& out, std::vector<int>& scratch) {
  out.clear();
  scratch.resize(detections.size());
  for (std::size_t i = 0; i < scratch.size(); ++i) scratch[i] = static_cast<int>(i);
  // Falling score; equal scores keep the anchor order, so results are repeatable.
  std::sort(scratch.begin(), scratch.end(), [&](int a, int b) {
    if (detections[a].score != detections[b].score) return detections[a].score > detections[b].score;
    return a < b;
  });
  std::size_t remaining = scratch.size();
  while (remaining > 0) {
    const PalmDetection best = detections[scratch[0]];
    const Box best_box = box_of(best);
    float total = 0.0f;
    float xmin = 0.0f, ymin = 0.0f, xmax = 0.0f, ymax = 0.0f;
    std::array<Point2, PalmDetection::kKeypoints> keypoints{};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < remaining; ++i) {
      const int index = scratch[i];
      const PalmDetection& d = detections[index];
      if (iou(box_of(d), best_box) > threshold) {
        const float s = d.score;
        total += s;
        xmin += d.xmin * s;
        ymin += d.ymin * s;
        xmax += (d.xmin + d.width) * s;
        ymax += (d.ymin + d.height) * s;
        for (int k = 0; k < PalmDetection::kKeypoints; ++k) {
          keypoints[k].x += d.keypoints[k].x * s;
          keypoints[k].y += d.keypoints[k].y * s;
        }
      } else {
        scratch[kept++] = index;  // kept <= i: compaction in place
      }
    }
    PalmDetection merged = best;
    if (total > 0.0f) {
      merged.xmin = xmin / total;
      merged.ymin = ymin / total;
      merged.width = xmax / total - merged.xmin;
      merged.height = ymax / total - merged.ymin;
      for (int k = 0; k < PalmDetection::kKeypoints; ++k) {
        merged.keypoints[k] = {keypoints[k].x / total, keypoints[k].y / total};
      }
    }
    out.push_back(merged);
    // A best box that overlaps nothing, not even itself (no area), ends the walk.
    if (kept == remaining) break;
    remaining = kept;
  }
}

PixelRoi to_pixels(const NormRect& rect, int image_width, int image_height) {
  const auto w = static_cast<float>(image_width);
  const auto h = static_cast<float>(image_height);
  return {rect.x_center * w, rect.y_center * h, rect.width * w, rect.height * h, rect.rotation};
}

Padding letterbox_padding(PixelRoi& roi, int input_width, int input_height) {
  const float tensor_aspect = static_cast<float>(input_height) / static_cast<float>(input_width);
  const float roi_aspect = roi.height / roi.width;
  Padding p;
  if (tensor_aspect > roi_aspect) {
    const float pad = (1.0f - roi_aspect / tensor_aspect) / 2.0f;
    roi.height = roi.width * tensor_aspect;
    p.top = p.bottom = pad;
  } else {
    const float pad = (1.0f - tensor_aspect / roi_aspect) / 2.0f;
    roi.width = roi.height / tensor_aspect;
    p.left = p.right = pad;
  }
  return p;
}

void remove_letterbox(PalmDetection& d, const Padding& p) {
  const float sx = 1.0f - p.left - p.right;
  const float sy = 1.0f - p.top - p.bottom;
  d.xmin = (d.xmin - p.left) / sx;
  d.ymin = (d.ymin - p.top) / sy;
  d.width /= sx;
  d.height /= sy;
  for (Point2& k : d.keypoints) {
    k.x = (k.x - p.left) / sx;
    k.y = (k.y - p.top) / sy;
  }
}

NormRect transform_rect(NormRect rect, int image_width, int image_height, float scale,
                        float shift_y) {
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  const float r = rect.rotation;
  // The shift follows the region's own axes, measured in pixels.
  rect.x_center += (-ih * rect.height * shift_y * std::sin(r)) / iw;
  rect.y_center += (ih * rect.height * shift_y * std::cos(r)) / ih;
  const float long_side = std::max(rect.width * iw, rect.height * ih);
  rect.width = long_side / iw * scale;
  rect.height = long_side / ih * scale;
  return rect;
}

NormRect palm_to_hand_rect(const PalmDetection& palm, int image_width, int image_height) {
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  NormRect rect;
  rect.x_center = palm.xmin + palm.width / 2;
  rect.y_center = palm.ymin + palm.height / 2;
  rect.width = palm.width;
  rect.height = palm.height;
  const Point2& p0 = palm.keypoints[kPalmWristKeypoint];
  const Point2& p1 = palm.keypoints[kPalmMiddleBaseKeypoint];
  rect.rotation =
      normalize_radians(kTargetAngle - std::atan2(-(p1.y - p0.y) * ih, (p1.x - p0.x) * iw));
  return transform_rect(rect, image_width, image_height, kPalmRectScale, kPalmRectShiftY);
}

NormRect landmarks_to_hand_rect(std::span<const Landmark, kLandmarkCount> lm, int image_width,
                                int image_height) {
  const auto iw = static_cast<float>(image_width);
  const auto ih = static_cast<float>(image_height);
  const float x0 = lm[kWristJoint].x * iw;
  const float y0 = lm[kWristJoint].y * ih;
  const float x1 = ((lm[kIndexMcp].x + lm[kRingMcp].x) / 2 + lm[kMiddleMcp].x) / 2 * iw;
  const float y1 = ((lm[kIndexMcp].y + lm[kRingMcp].y) / 2 + lm[kMiddleMcp].y) / 2 * ih;
  const float rotation = normalize_radians(kTargetAngle - std::atan2(-(y1 - y0), x1 - x0));
  const float reverse = normalize_radians(-rotation);

  float min_x = std::numeric_limits<float>::max(), min_y = min_x;
  float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
  for (int j : kStableJoints) {
    min_x = std::min(min_x, lm[j].x);
    max_x = std::max(max_x, lm[j].x);
    min_y = std::min(min_y, lm[j].y);
    max_y = std::max(max_y, lm[j].y);
  }
  const float axis_cx = (max_x + min_x) / 2;
  const float axis_cy = (max_y + min_y) / 2;

  // Bounding box in the hand's own frame (rotated back upright), in pixels.
  const float cr = std::cos(reverse), sr = std::sin(reverse);
  min_x = min_y = std::numeric_limits<float>::max();
  max_x = max_y = std::numeric_limits<float>::lowest();
  for (int j : kStableJoints) {
    const float ox = (lm[j].x - axis_cx) * iw;
    const float oy = (lm[j].y - axis_cy) * ih;
    const float px = ox * cr - oy * sr;
    const float py = ox * sr + oy * cr;
    min_x = std::min(min_x, px);
    max_x = std::max(max_x, px);
    min_y = std::min(min_y, py);
    max_y = std::max(max_y, py);
  }
  const float pcx = (max_x + min_x) / 2;
  const float pcy = (max_y + min_y) / 2;
  const float c = std::cos(rotation), s = std::sin(rotation);
  NormRect rect;
  rect.x_center = (pcx * c - pcy * s + iw * axis_cx) / iw;
  rect.y_center = (pcx * s + pcy * c + ih * axis_cy) / ih;
  rect.width = (max_x - min_x) / iw;
  rect.height = (max_y - min_y) / ih;
  rect.rotation = rotation;
  return transform_rect(rect, image_width, image_height, kLandmarkRectScale, kLandmarkRectShiftY);
}

void project_landmarks(std::span<const float> raw, const NormRect& rect, const Padding& p,
                       std::span<Landmark, kLandmarkCount> out) {
  constexpr auto kSize = static_cast<float>(kLandmarkInputSize);
  const float sx = 1.0f - p.left - p.right;
  const float sy = 1.0f - p.top - p.bottom;
  const float c = std::cos(rect.rotation), s = std::sin(rect.rotation);
  for (int i = 0; i < kLandmarkCount; ++i) {
    const float x = (raw[3 * i] / kSize - p.left) / sx - 0.5f;
    const float y = (raw[3 * i + 1] / kSize - p.top) / sy - 0.5f;
    const float z = raw[3 * i + 2] / kSize / kNormalizeZ / sx;
    out[i].x = (c * x - s * y) * rect.width + rect.x_center;
    out[i].y = (s * x + c * y) * rect.height + rect.y_center;
    out[i].z = z * rect.width;
  }
}

void project_world_landmarks(std::span<const float> raw, const NormRect& rect,
                             std::span<Landmark, kLandmarkCount> out) {
  const float c = std::cos(rect.rotation), s = std::sin(rect.rotation);
  for (int i = 0; i < kLandmarkCount; ++i) {
    const float x = raw[3 * i], y = raw[3 * i + 1];
    out[i] = {c * x - s * y, s * x + c * y, raw[3 * i + 2]};
  }
}

float rect_iou(const NormRect& a, const NormRect& b) { return iou(box_of(a), box_of(b)); }

std::size_t associate_rects(std::span<const NormRect> palm_rects,
                            std::span<const NormRect> tracked, float threshold,
                            std::vector<NormRect>& out) {
  out.clear();
  std::size_t palms = 0;  // palm regions form the front of `out`
  auto add = [&](const NormRect& rect, bool from_palm) {
    std::size_t kept = 0, palms_kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (rect_iou(rect, out[i]) > threshold) continue;
      if (i < palms) ++palms_kept;
      out[kept++] = out[i];
    }
    out.resize(kept);
    palms = palms_kept;
    out.push_back(rect);
    if (from_palm) ++palms;
  };
  for (const NormRect& r : palm_rects) add(r, true);
  for (const NormRect& r : tracked) add(r, false);
  return palms;
}

std::array<float, 6> crop_matrix(const PixelRoi& roi, int out_width, int out_height) {
  const float c = std::cos(roi.rotation), s = std::sin(roi.rotation);
  const float ow = static_cast<float>(out_width), oh = static_cast<float>(out_height);
  // Continuous coordinates (a pixel spans [i, i + 1)): the crop's corners lie
  // on the region's corners, crop point (cu, cv) on
  //   centre + R * ((cu / ow - 0.5) * width, (cv / oh - 0.5) * height).
  const float a = c * roi.width / ow, b = -s * roi.height / oh;
  const float d = s * roi.width / ow, e = c * roi.height / oh;
  const float tx = roi.cx - c * roi.width / 2 + s * roi.height / 2;
  const float ty = roi.cy - s * roi.width / 2 - c * roi.height / 2;
  // Crop pixel (u, v) is read at its centre (u + 0.5, v + 0.5), and the
  // sampler counts image pixels by their centres (half a pixel back). This is
  // how MediaPipe's GPU image-to-tensor samples; its OpenCV path maps corners
  // onto pixel indices instead, half a crop pixel off.
  return {a, b, tx + 0.5f * (a + b) - 0.5f, d, e, ty + 0.5f * (d + e) - 0.5f};
}

}  // namespace handtrack
