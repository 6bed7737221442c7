// Recording fakes of the clock and log ports, for unit tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/core/ports.hpp"

namespace gestrix::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1000.0) : t(start) {}
  double now() override { return t; }
  void advance(double seconds) { t += seconds; }
  double t;
};

class RecordingLog final : public Log {
 public:
  void write(LogLevel level, const std::string& message) override {
    records.emplace_back(level, message);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [level, message] : records) out.push_back(message);
    return out;
  }
  void clear() { records.clear(); }
  std::vector<std::pair<LogLevel, std::string>> records;
};

}  // namespace gestrix::testing
