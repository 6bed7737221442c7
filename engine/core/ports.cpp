#include "engine/core/ports.hpp"

#include <cstdio>

namespace gestrix {

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0U, '\0');
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

void Log::debugf(const char* fmt, ...) {
  if (!enabled(LogLevel::kDebug)) return;
  va_list args;
  va_start(args, fmt);
  std::string line = vformat(fmt, args);
  va_end(args);
  write(LogLevel::kDebug, line);
}

}  // namespace gestrix
