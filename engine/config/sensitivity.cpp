#include "engine/config/sensitivity.hpp"

#include <cmath>

#include "engine/config/tables.hpp"

namespace gestrix {

int clamp_sensitivity(long long level) {
  const long long upper = level < kSensitivityMax ? level : kSensitivityMax;
  return static_cast<int>(upper > kSensitivityMin ? upper : kSensitivityMin);
}

double sensitivity_factor(long long level) {
  const int d = clamp_sensitivity(level) - kDefaultSensitivity;
  // std::pow on a whole exponent: the factors are the exact values the panel
  // and the host compute for the same level.
  return std::pow(kSensitivityStep, static_cast<double>(d));
}

ZeroScaleFactor::ZeroScaleFactor() : std::domain_error("a scale factor of zero") {}

double shrink(double value, double factor, double floor) {
  if (factor == 0.0) throw ZeroScaleFactor();
  const double q = value / factor;
  return q > floor ? q : floor;
}

}  // namespace gestrix
