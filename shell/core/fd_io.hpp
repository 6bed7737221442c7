// Small descriptor helpers shared inside the shell core.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace corvanti::fd_io {

// Writes all of `text`, retrying short writes; false when the descriptor
// refuses.
bool write_all(int fd, std::string_view text);

// The system's text for an errno value ("No such file or directory").
std::string error_text(int error);

// Reads two pipes to their end at the same time, so neither can fill up and
// stall the writer, but never past `limit` (a grandchild may keep them open
// for ever). Answers what each gave.
std::pair<std::string, std::string> read_both(int first, int second,
                                              std::chrono::milliseconds limit);

}  // namespace corvanti::fd_io
