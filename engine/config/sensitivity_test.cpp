#include "engine/config/sensitivity.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace gestrix {
namespace {

TEST(Sensitivity, ClampsToTheDial) {
  const struct {
    long long in;
    int out;
  } cases[] = {{3, 3},
               {0, 1},
               {7, 5},
               {-4, 1},
               {1, 1},
               {5, 5},
               {10, 5},
               {std::numeric_limits<long long>::max(), 5},
               {std::numeric_limits<long long>::min(), 1}};
  for (const auto& c : cases) EXPECT_EQ(clamp_sensitivity(c.in), c.out) << c.in;
}

TEST(Sensitivity, FactorsAreExactPowers) {
  const struct {
    long long level;
    double factor;
  } cases[] = {
      {1, 0.5917159763313609}, {2, 0.7692307692307692}, {3, 1.0}, {4, 1.3}, {5, 1.6900000000000002},
      {9, 1.6900000000000002}, {-3, 0.5917159763313609}};
  for (const auto& c : cases) EXPECT_EQ(sensitivity_factor(c.level), c.factor) << c.level;
}

TEST(Sensitivity, Shrink) {
  const struct {
    double value, factor, floor, out;
  } cases[] = {
      {0.1, 1.6900000000000002, 0.02, 0.05917159763313609},
      {0.1, 0.5917159763313609, 0.02, 0.16900000000000004},
      {0.05, 1.6900000000000002, 0.03, 0.03},  // the floor wins
      {-1.0, 1.0, 0.0, 0.0},
      {0.06, 2.0, 0.03, 0.03},  // a quotient equal to the floor gives the floor
      {1.0, 1.0, 0.0, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(shrink(c.value, c.factor, c.floor), c.out);
  EXPECT_EQ(shrink(-1.0, 1.0), 0.0);
}

TEST(Sensitivity, ShrinkByZeroIsAnError) {
  EXPECT_THROW(shrink(1.0, 0.0), std::domain_error);
  EXPECT_THROW(shrink(1.0, -0.0, 0.5), std::domain_error);
}

}  // namespace
}  // namespace gestrix
