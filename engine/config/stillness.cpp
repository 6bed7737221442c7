#include "engine/config/stillness.hpp"

#include <algorithm>

#include "engine/config/pose.hpp"

namespace gestrix {

void StillnessTracker::add(const std::optional<Point>& wrist) {
  if (!wrist) return;
  samples.emplace_back(wrist->x, wrist->y);
  if (samples.size() > static_cast<std::size_t>(std::max(window, 0)))
    samples.erase(samples.begin());
}

void StillnessTracker::add(const HandLandmarks* landmarks) {
  if (landmarks == nullptr) return;
  add(std::optional<Point>((*landmarks)[kWrist]));
}

std::optional<double> StillnessTracker::movement_range() const {
  // An empty window has no range even when min_samples allows it.
  if (samples.empty() || samples.size() < static_cast<std::size_t>(std::max(min_samples, 0))) {
    return std::nullopt;
  }
  auto [x_lo, x_hi] =
      std::minmax_element(samples.begin(), samples.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
  auto [y_lo, y_hi] =
      std::minmax_element(samples.begin(), samples.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; });
  const double x_extent = x_hi->first - x_lo->first;
  const double y_extent = y_hi->second - y_lo->second;
  return std::max(x_extent, y_extent);
}

bool StillnessTracker::is_still() const {
  const auto span = movement_range();
  return span.has_value() && *span < threshold;
}

}  // namespace gestrix
