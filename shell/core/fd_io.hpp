// Small descriptor helpers shared inside the shell core.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace corvanti {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace fd_io {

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

}  // namespace fd_io
}  // namespace corvanti
