// Sensitivity dials: a level 1-5 per gesture family, its multiplier, and the
// scaling of thresholds and intervals under it.
#pragma once

#include <stdexcept>

namespace gestrix {

// shrink() by a factor of zero, which scales nothing.
class ZeroScaleFactor : public std::domain_error {
 public:
  ZeroScaleFactor();
};

// A usable 1-5 level from an integer dial value (values that cannot be read
// as an integer are the caller's to map to kDefaultSensitivity).
int clamp_sensitivity(long long level);

// kSensitivityStep to the power (clamped level - default): above 1.0 means
// more responsive.
double sensitivity_factor(long long level);

// value / factor, never below floor. A zero factor throws ZeroScaleFactor.
double shrink(double value, double factor, double floor = 0.0);

}  // namespace gestrix
