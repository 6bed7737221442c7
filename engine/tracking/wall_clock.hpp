// The wall clock: the time of day in seconds, as every engine time is.
#pragma once

#include <chrono>

#include "engine/core/ports.hpp"

namespace gestrix {

class WallClock : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace gestrix
