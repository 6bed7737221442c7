#include "engine/config/pose.hpp"

#include <algorithm>
#include <cmath>

#include "engine/config/tables.hpp"

namespace gestrix {
namespace {

// Below this the three palm points are taken as collinear.
constexpr double kMinNormal = 1e-05;

}  // namespace

bool pose_matches(std::span<const FingerValue> fingers, std::string_view pose_name) {
  const PosePattern* wanted = find_pose(pose_name);
  if (wanted == nullptr) return false;
  const std::size_t n = std::min(fingers.size(), wanted->size());
  for (std::size_t i = 0; i < n; ++i) {
    const PoseFinger& want = (*wanted)[i];
    if (!want) continue;
    if (!fingers[i] || *fingers[i] != static_cast<double>(*want)) return false;
  }
  return true;
}

bool pose_matches(const FingerFlags& fingers, std::string_view pose_name) {
  std::array<FingerValue, 5> values;
  std::transform(fingers.begin(), fingers.end(), values.begin(),
                 [](int f) { return FingerValue(static_cast<double>(f)); });
  return pose_matches(std::span<const FingerValue>(values), pose_name);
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
