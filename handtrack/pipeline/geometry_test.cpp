#include "handtrack/pipeline/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace handtrack {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(PalmAnchors, GridsOfStride8Then16) {
  const std::vector<Point2> a = palm_anchors();
  ASSERT_EQ(a.size(), 2016u);
  // 24 x 24 cells with 2 anchors each, row by row, then 12 x 12 with 6 each.
  EXPECT_FLOAT_EQ(a[0].x, 0.5f / 24);
  EXPECT_FLOAT_EQ(a[1].x, 0.5f / 24);
  EXPECT_FLOAT_EQ(a[2].x, 1.5f / 24);
  EXPECT_FLOAT_EQ(a[48].y, 1.5f / 24);
  EXPECT_FLOAT_EQ(a[1152].x, 0.5f / 12);
  EXPECT_FLOAT_EQ(a[1157].x, 0.5f / 12);
  EXPECT_FLOAT_EQ(a[1158].x, 1.5f / 12);
  EXPECT_FLOAT_EQ(a[2015].x, 11.5f / 12);
  EXPECT_FLOAT_EQ(a[2015].y, 11.5f / 12);
}

TEST(NormalizeRadians, MapsOntoHalfOpenRange) {
  EXPECT_NEAR(normalize_radians(0.0f), 0.0f, 1e-6);
  EXPECT_NEAR(normalize_radians(1.5f * kPi), -0.5f * kPi, 1e-5);
  EXPECT_NEAR(normalize_radians(-1.5f * kPi), 0.5f * kPi, 1e-5);
  EXPECT_NEAR(normalize_radians(kPi), -kPi, 1e-5);  // pi itself belongs to -pi
}

struct RawPalms {
  std::vector<float> boxes = std::vector<float>(2016 * 18, 0.0f);
  std::vector<float> scores = std::vector<float>(2016, -50.0f);
};

TEST(DecodePalms, BoxesAndKeypointsRelativeToAnchor) {
  const std::vector<Point2> anchors = palm_anchors();
  RawPalms raw;
  const int i = 1160;  // an anchor of the stride-16 grid
  raw.scores[i] = 2.0f;
  float* b = &raw.boxes[i * 18];
  b[0] = 19.2f;   // +0.1 of the input
  b[1] = -9.6f;   // -0.05
  b[2] = 38.4f;   // width 0.2
  b[3] = 57.6f;   // height 0.3
  b[4] = 0.0f;    // keypoint 0 on the anchor
  b[5] = 0.0f;
  b[6] = 96.0f;   // keypoint 1 half the input to the right
  b[7] = -192.0f; // and one input up
  std::vector<PalmDetection> out;
  decode_palms(raw.boxes, raw.scores, anchors, 0.5f, out);
  ASSERT_EQ(out.size(), 1u);
  const PalmDetection& d = out[0];
  const Point2 a = anchors[i];
  EXPECT_NEAR(d.xmin, a.x + 0.1f - 0.1f, 1e-6);
  EXPECT_NEAR(d.ymin, a.y - 0.05f - 0.15f, 1e-6);
  EXPECT_NEAR(d.width, 0.2f, 1e-6);
  EXPECT_NEAR(d.height, 0.3f, 1e-6);
  EXPECT_NEAR(d.keypoints[0].x, a.x, 1e-6);
  EXPECT_NEAR(d.keypoints[1].x, a.x + 0.5f, 1e-6);
  EXPECT_NEAR(d.keypoints[1].y, a.y - 1.0f, 1e-6);
  EXPECT_NEAR(d.score, 1.0f / (1.0f + std::exp(-2.0f)), 1e-6);
}

TEST(DecodePalms, ScoreThresholdIsInclusiveAndLogitsAreClipped) {
  const std::vector<Point2> anchors = palm_anchors();
  RawPalms raw;
  raw.scores[0] = 0.0f;       // exactly 0.5: kept at 0.5
  raw.scores[1] = -1e-3f;     // just below
  raw.scores[2] = 1e30f;      // clipped, still a clean 1
  raw.scores[3] = -1e30f;
  std::vector<PalmDetection> out;
  decode_palms(raw.boxes, raw.scores, anchors, 0.5f, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].score, 0.5f);
  EXPECT_FLOAT_EQ(out[1].score, 1.0f);
  decode_palms(raw.boxes, raw.scores, anchors, 0.0f, out);
  EXPECT_EQ(out.size(), 2016u);  // sigmoid(-100) is still >= 0
}

PalmDetection box(float xmin, float ymin, float w, float h, float score, float kx = 0.0f) {
  PalmDetection d;
  d.xmin = xmin;
  d.ymin = ymin;
  d.width = w;
  d.height = h;
  d.score = score;
  for (auto& k : d.keypoints) k = {kx, kx};
  return d;
}

TEST(WeightedNms, OverlappingBoxesBecomeTheirScoreWeightedMean) {
  std::vector<PalmDetection> in = {
      box(0.6f, 0.6f, 0.2f, 0.2f, 0.7f),             // alone
      box(0.1f, 0.1f, 0.2f, 0.2f, 0.6f, 0.3f),       // overlaps the best
      box(0.12f, 0.1f, 0.2f, 0.2f, 0.9f, 0.6f),      // best
      box(0.1f, 0.25f, 0.2f, 0.2f, 0.8f),            // IoU 0.13 with the best: apart
  };
  std::vector<PalmDetection> out;
  std::vector<int> scratch;
  weighted_nms(in, 0.3f, out, scratch);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_NEAR(out[0].xmin, (0.12f * 0.9f + 0.1f * 0.6f) / 1.5f, 1e-6);
  EXPECT_NEAR(out[0].width, 0.2f, 1e-6);
  EXPECT_NEAR(out[0].keypoints[3].x, (0.6f * 0.9f + 0.3f * 0.6f) / 1.5f, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.8f);
  EXPECT_FLOAT_EQ(out[1].ymin, 0.25f);
  EXPECT_FLOAT_EQ(out[2].score, 0.7f);
}

TEST(WeightedNms, EmptyAndDegenerateInputs) {
  std::vector<PalmDetection> in;
  std::vector<PalmDetection> out = {box(0, 0, 1, 1, 1)};
  std::vector<int> scratch;
  weighted_nms(in, 0.3f, out, scratch);
  EXPECT_TRUE(out.empty());
  // A best box without area overlaps nothing, itself included: it is kept as
  // it is and ends the walk, as MediaPipe's loop does.
  in = {box(0.5f, 0.5f, 0.0f, 0.0f, 0.9f), box(0.1f, 0.1f, 0.2f, 0.2f, 0.8f)};
  weighted_nms(in, 0.3f, out, scratch);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
}

TEST(Letterbox, LandscapeImagePadsTopAndBottom) {
  PixelRoi roi = to_pixels(NormRect{}, 640, 480);
  const Padding p = letterbox_padding(roi, 192, 192);
  EXPECT_FLOAT_EQ(p.top, 0.125f);
  EXPECT_FLOAT_EQ(p.bottom, 0.125f);
  EXPECT_FLOAT_EQ(p.left, 0.0f);
  EXPECT_FLOAT_EQ(roi.width, 640.0f);
  EXPECT_FLOAT_EQ(roi.height, 640.0f);

  PixelRoi tall = to_pixels(NormRect{}, 300, 600);
  const Padding q = letterbox_padding(tall, 192, 192);
  EXPECT_FLOAT_EQ(q.left, 0.25f);
  EXPECT_FLOAT_EQ(q.top, 0.0f);
  EXPECT_FLOAT_EQ(tall.width, 600.0f);

  // A detection in the middle band maps back onto the whole image.
  PalmDetection d = box(0.0f, 0.125f, 1.0f, 0.75f, 1.0f, 0.125f);
  remove_letterbox(d, p);
  EXPECT_NEAR(d.ymin, 0.0f, 1e-6);
  EXPECT_NEAR(d.height, 1.0f, 1e-6);
  EXPECT_NEAR(d.keypoints[0].y, 0.0f, 1e-6);
  EXPECT_NEAR(d.keypoints[0].x, 0.125f, 1e-6);
}

// A palm 60 x 40 px at (200, 300) of a 640 x 480 image, with the wrist below
// the middle finger's base (fingers up) or to its left (fingers right).
PalmDetection palm(bool fingers_right) {
  PalmDetection d = box(170.0f / 640, 280.0f / 480, 60.0f / 640, 40.0f / 480, 0.9f);
  if (fingers_right) {
    d.keypoints[0] = {180.0f / 640, 300.0f / 480};
    d.keypoints[2] = {220.0f / 640, 300.0f / 480};
  } else {
    d.keypoints[0] = {200.0f / 640, 320.0f / 480};
    d.keypoints[2] = {200.0f / 640, 280.0f / 480};
  }
  return d;
}

TEST(PalmToHandRect, UprightPalmGrowsAndShiftsTowardTheFingers) {
  const NormRect r = palm_to_hand_rect(palm(false), 640, 480);
  EXPECT_NEAR(r.rotation, 0.0f, 1e-6);
  EXPECT_NEAR(r.x_center * 640, 200.0f, 1e-3);
  EXPECT_NEAR(r.y_center * 480, 300.0f - 20.0f, 1e-3);  // half the box height up
  EXPECT_NEAR(r.width * 640, 60.0f * 2.6f, 1e-3);       // square on the long side
  EXPECT_NEAR(r.height * 480, 60.0f * 2.6f, 1e-3);
}

TEST(PalmToHandRect, TurnedPalmShiftsAlongItsOwnAxis) {
  const NormRect r = palm_to_hand_rect(palm(true), 640, 480);
  EXPECT_NEAR(r.rotation, kPi / 2, 1e-5);
  EXPECT_NEAR(r.x_center * 640, 200.0f + 20.0f, 1e-3);  // toward the fingers: right
  EXPECT_NEAR(r.y_center * 480, 300.0f, 1e-3);
  EXPECT_NEAR(r.width * 640, 156.0f, 1e-3);
}

// A plausible upright right hand in pixels: wrist at the bottom, fingers up.
std::array<Landmark, 21> upright_hand(float cx, float cy, float angle, int w, int h) {
  const float pts[21][2] = {{0, 60},    {-20, 50},  {-32, 35},  {-40, 20}, {-46, 8},
                            {-16, 0},   {-18, -22}, {-19, -36}, {-20, -48}, {0, -2},
                            {0, -26},   {0, -42},   {0, -55},  {14, 0},   {15, -22},
                            {16, -36},  {16, -47},  {26, 5},   {29, -12}, {31, -23},
                            {32, -32}};
  std::array<Landmark, 21> lm{};
  const float c = std::cos(angle), s = std::sin(angle);
  for (int i = 0; i < 21; ++i) {
    const float x = pts[i][0], y = pts[i][1];
    lm[i].x = (cx + c * x - s * y) / static_cast<float>(w);
    lm[i].y = (cy + s * x + c * y) / static_cast<float>(h);
  }
  return lm;
}

TEST(LandmarksToHandRect, FollowsTheHandAsItTurns) {
  const NormRect up = landmarks_to_hand_rect(upright_hand(300, 200, 0.0f, 640, 480), 640, 480);
  EXPECT_NEAR(up.rotation, 0.0f, 0.05f);
  EXPECT_NEAR(up.width * 640, up.height * 480, 1e-3);  // square in pixels
  for (float angle : {0.4f, 1.3f, -2.0f, 3.0f}) {
    const NormRect r =
        landmarks_to_hand_rect(upright_hand(300, 200, angle, 640, 480), 640, 480);
    EXPECT_NEAR(normalize_radians(r.rotation - up.rotation - angle), 0.0f, 1e-4) << angle;
    EXPECT_NEAR(r.width * 640, up.width * 640, 1e-2) << angle;
    // The centre turns with the hand about the point the hand turned about.
    const float dx = up.x_center * 640 - 300, dy = up.y_center * 480 - 200;
    const float c = std::cos(angle), s = std::sin(angle);
    EXPECT_NEAR(r.x_center * 640, 300 + c * dx - s * dy, 1e-2) << angle;
    EXPECT_NEAR(r.y_center * 480, 200 + s * dx + c * dy, 1e-2) << angle;
  }
}

TEST(LandmarksToHandRect, IgnoresFingertips) {
  std::array<Landmark, 21> lm = upright_hand(300, 200, 0.0f, 640, 480);
  const NormRect before = landmarks_to_hand_rect(lm, 640, 480);
  for (int tip : {4, 8, 12, 16, 20}) lm[tip].y -= 0.2f;
  const NormRect after = landmarks_to_hand_rect(lm, 640, 480);
  EXPECT_FLOAT_EQ(before.x_center, after.x_center);
  EXPECT_FLOAT_EQ(before.height, after.height);
}

TEST(ProjectLandmarks, InvertsTheCrop) {
  // A turned region, square in pixels, of a landscape image: a point at crop
  // pixel (u, v) must project onto the image point the crop sampled there.
  const int w = 640, h = 360;
  NormRect rect{0.4f, 0.55f, 150.0f / w, 150.0f / h, 0.7f};
  PixelRoi roi = to_pixels(rect, w, h);
  const Padding pad = letterbox_padding(roi, 224, 224);
  const auto m = crop_matrix(roi, 224, 224);
  std::vector<float> raw(63, 0.0f);
  const float uv[3][2] = {{0, 0}, {224, 112}, {37.5f, 190.25f}};
  for (int i = 0; i < 3; ++i) {
    raw[3 * i] = uv[i][0];
    raw[3 * i + 1] = uv[i][1];
    raw[3 * i + 2] = 22.4f;
  }
  std::array<Landmark, 21> out{};
  project_landmarks(raw, rect, pad, out);
  for (int i = 0; i < 3; ++i) {
    // The model's coordinates are continuous (crop pixel u spans [u, u + 1)),
    // the matrix takes pixel indices: half a pixel apart on both sides.
    const float u = uv[i][0] - 0.5f, v = uv[i][1] - 0.5f;
    const float ix = m[0] * u + m[1] * v + m[2] + 0.5f;
    const float iy = m[3] * u + m[4] * v + m[5] + 0.5f;
    EXPECT_NEAR(out[i].x * w, ix, 1e-2) << i;
    EXPECT_NEAR(out[i].y * h, iy, 1e-2) << i;
    EXPECT_NEAR(out[i].z, 22.4f / 224 / 0.4f * rect.width, 1e-6) << i;
  }
}

TEST(ProjectWorldLandmarks, TurnedWithTheRegionOnly) {
  std::vector<float> raw(63, 0.0f);
  raw[0] = 0.05f;   // 5 cm right of the hand's centre in the crop
  raw[2] = -0.01f;
  raw[4] = 0.02f;   // 2 cm down
  std::array<Landmark, 21> out{};
  project_world_landmarks(raw, NormRect{0.2f, 0.7f, 0.3f, 0.4f, kPi / 2}, out);
  // A quarter turn clockwise: crop-right is image-down, crop-down image-left.
  EXPECT_NEAR(out[0].x, 0.0f, 1e-6);
  EXPECT_NEAR(out[0].y, 0.05f, 1e-6);
  EXPECT_FLOAT_EQ(out[0].z, -0.01f);
  EXPECT_NEAR(out[1].x, -0.02f, 1e-6);
  EXPECT_NEAR(out[1].y, 0.0f, 1e-6);
}

TEST(CropMatrix, CropPixelsAreReadAtTheirCentres) {
  // Upright: a 4 x 2 crop of the 40 x 20 region at (100, 50). Crop pixel
  // (0, 0) covers region pixels 80..90 x 40..50, centred at (85, 45), which
  // is pixel index (84.5, 44.5).
  const auto up = crop_matrix(PixelRoi{100, 50, 40, 20, 0.0f}, 4, 2);
  EXPECT_NEAR(up[2], 84.5f, 1e-4);
  EXPECT_NEAR(up[5], 44.5f, 1e-4);
  EXPECT_NEAR(up[0], 10.0f, 1e-5);
  EXPECT_NEAR(up[4], 10.0f, 1e-5);
  // Turned a quarter clockwise: the crop's top-left is the region's
  // top-right, and moving right in the crop moves down in the image.
  const auto m = crop_matrix(PixelRoi{100, 50, 40, 20, kPi / 2}, 4, 2);
  EXPECT_NEAR(m[2], 110 - 5 - 0.5f, 1e-4);
  EXPECT_NEAR(m[5], 30 + 5 - 0.5f, 1e-4);
  EXPECT_NEAR(m[0] * 4, 0, 1e-4);
  EXPECT_NEAR(m[3] * 4, 40, 1e-4);
}

TEST(AssociateRects, TrackedHandWinsOverThePalmFoundOnIt) {
  const NormRect tracked{0.3f, 0.5f, 0.2f, 0.3f, 0.0f};
  const NormRect same_hand{0.31f, 0.52f, 0.2f, 0.3f, 1.0f};
  const NormRect other_hand{0.7f, 0.5f, 0.2f, 0.3f, 0.0f};
  const NormRect grazing{0.42f, 0.5f, 0.2f, 0.3f, 0.0f};  // IoU 0.25: another hand
  std::vector<NormRect> out;
  const NormRect palms[] = {same_hand, other_hand, grazing};
  const NormRect kept[] = {tracked};
  EXPECT_EQ(associate_rects(palms, kept, 0.5f, out), 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].x_center, other_hand.x_center);
  EXPECT_FLOAT_EQ(out[1].x_center, grazing.x_center);
  EXPECT_FLOAT_EQ(out[2].x_center, tracked.x_center);
  EXPECT_FLOAT_EQ(out[2].rotation, 0.0f);
}

TEST(AssociateRects, OverlappingRegionsOfOneSourceMerge) {
  const NormRect a{0.3f, 0.5f, 0.2f, 0.3f, 0.0f};
  const NormRect b{0.305f, 0.5f, 0.2f, 0.3f, 0.0f};
  std::vector<NormRect> out;
  const NormRect two[] = {a, b};
  EXPECT_EQ(associate_rects({}, two, 0.5f, out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].x_center, b.x_center);  // the later one stays
  EXPECT_EQ(associate_rects(two, {}, 0.5f, out), 1u);
  EXPECT_EQ(associate_rects({}, {}, 0.5f, out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(RectIou, AxisAlignedOverlapOfTheRegions) {
  const NormRect a{0.3f, 0.5f, 0.2f, 0.3f, 0.0f};
  const NormRect b{0.35f, 0.55f, 0.2f, 0.3f, 0.0f};
  EXPECT_NEAR(rect_iou(a, b), (0.15f * 0.25f) / (2 * 0.06f - 0.15f * 0.25f), 1e-5);
  EXPECT_FLOAT_EQ(rect_iou(a, a), 1.0f);
  EXPECT_FLOAT_EQ(rect_iou(a, NormRect{0.9f, 0.9f, 0.1f, 0.1f, 0.0f}), 0.0f);
}

}  // namespace
}  // namespace handtrack
