#pragma once

#include <stdexcept>

namespace handtrack {

// A model file that cannot be read or run: missing, truncated, corrupted,
// hostile, or using something this runtime does not support.
class ModelError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace handtrack
