// Sensitivity dials: a level 1-5 per gesture family, its multiplier, and the
// scaling of thresholds and intervals under it.
#pragma once

namespace gestrix {

// A usable 1-5 level from an integer dial value (values that cannot be read
// as an integer are the caller's to map to kDefaultSensitivity).
int clamp_sensitivity(long long level);

// kSensitivityStep to the power (clamped level - default): above 1.0 means
// more responsive.
double sensitivity_factor(long long level);

// value / factor, never below floor. A zero factor throws std::domain_error
// with the text "float division by zero".
double shrink(double value, double factor, double floor = 0.0);

}  // namespace gestrix
