// printf-style formatting for log lines (g++ 12 has no std::format).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

namespace gestrix::actions_text {

[[gnu::format(printf, 1, 2)]] inline std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0U, '\0');
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// Python's str() of an optional text: the text itself, or "None".
inline const char* or_none(const std::optional<std::string>& text) {
  return text ? text->c_str() : "None";
}

}  // namespace gestrix::actions_text
