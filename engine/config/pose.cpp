#include "engine/config/pose.hpp"

#include <cmath>

#include "engine/config/tables.hpp"

namespace gestrix {
namespace {

// Below this the three palm points are taken as collinear.
constexpr double kMinNormal = 1e-05;

}  // namespace

bool pose_matches(const FingerFlags& fingers, PoseId pose) {
  return satisfies(pose_pattern(pose), fingers.begin(), fingers.end(),
                   [](int flag, int want) { return flag == want; });
}

std::optional<Facing> palm_facing(const Point& wrist, const Point& index_mcp,
                                  const Point& pinky_mcp) {
  const double ix = index_mcp.x - wrist.x;
  const double iy = index_mcp.y - wrist.y;
  const double px = pinky_mcp.x - wrist.x;
  const double py = pinky_mcp.y - wrist.y;
  const double normal_z = ix * py - iy * px;
  if (std::fabs(normal_z) < kMinNormal) return std::nullopt;
  return normal_z * kPalmNormalSign > 0 ? Facing::kPalm : Facing::kBack;
}

std::optional<Facing> palm_facing(const HandLandmarks& landmarks) {
  return palm_facing(landmarks[kWrist], landmarks[kIndexMcp], landmarks[kPinkyMcp]);
}

}  // namespace gestrix
