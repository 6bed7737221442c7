// Adapters of the engine's ports onto the Python runtime: the engine's log is
// Python's root logger (so a host's handlers and the one basicConfig apply),
// and its clock is time.time() (so a host or test that patches it is obeyed).
#pragma once

#include "engine/core/ports.hpp"

namespace gestrix::python {

class PyLog final : public Log {
 public:
  // Takes the GIL itself, so any thread may log.
  void write(LogLevel level, const std::string& message) override;
  // The root logger's answer at this moment: a host may change its level
  // (or disable logging) at any time, between frames or within one.
  bool enabled(LogLevel level) override;
};

class PyClock final : public Clock {
 public:
  double now() override;
};

// Process-wide instances; they hold no Python objects.
PyLog& engine_log();
PyClock& engine_clock();

}  // namespace gestrix::python
