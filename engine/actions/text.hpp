// printf-style formatting for log lines (g++ 12 has no std::format).
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

#include "engine/core/ports.hpp"

namespace gestrix::actions_text {

[[gnu::format(printf, 1, 2)]] inline std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

// An optional text in a log line: the text itself, or "None".
inline const char* or_none(const std::optional<std::string>& text) {
  return text ? text->c_str() : "None";
}

}  // namespace gestrix::actions_text
