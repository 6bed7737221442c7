#include "shell/core/ports.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace corvanti {

std::string release_report(const std::string& how, const std::vector<std::string>& released) {
  if (released.empty()) return how + "; no modifier key was left held";
  std::string names;
  for (const auto& name : released) names += (names.empty() ? "" : ", ") + name;
  return how + "; released the modifier keys it left held: " + names;
}
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

class ImmediateExit final : public ProcessExit {
 public:
  void exit(int status) override {
    // Other threads (the toolkit's) may still be running:
    // static destructors must not run under them.
    std::fflush(nullptr);
    ::_exit(status);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ProcessExit& immediate_exit() {
  static ImmediateExit exit;
  return exit;
}

}  // namespace corvanti
