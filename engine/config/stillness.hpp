// A rolling window of wrist positions that tells a held pause from a hand in
// motion: a talking presenter's hand keeps moving, so "pose held and hand
// still" is hard to hit by accident.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "engine/core/types.hpp"

namespace gestrix {

class StillnessTracker {
 public:
  static constexpr int kDefaultWindow = 8;
  static constexpr double kDefaultThreshold = 0.014;
  static constexpr int kDefaultMinSamples = 4;

  explicit StillnessTracker(int window_size = kDefaultWindow,
                            double still_below = kDefaultThreshold,
                            int fewest_samples = kDefaultMinSamples)
      : window(window_size), threshold(still_below), min_samples(fewest_samples) {}

  // Takes the wrist of one frame; nullopt (no hand) neither enters nor ages
  // the window.
  void add(const std::optional<Point>& wrist);
  void add(const HandLandmarks* landmarks);
  void reset() { samples.clear(); }

  // Largest travel on either axis across the window, or nullopt if short.
  std::optional<double> movement_range() const;
  bool is_still() const;

  int window;
  double threshold;
  int min_samples;
  // (x, y), oldest first; a vector kept between frames, so a full window
  // takes a sample without allocating.
  std::vector<std::pair<double, double>> samples;
};

}  // namespace gestrix
