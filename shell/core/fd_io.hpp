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

// Writes to a descriptor other processes may share (standard output or
// error: a terminal, a pipe into a pager, the journal's socket) without ever
// waiting on it. O_NONBLOCK is never set on the shared description, since
// that would change it for every other writer: a pipe or terminal is opened
// anew through /proc/self/fd (a description of our own), a socket gets
// MSG_DONTWAIT per call, and when neither is possible a zero-time poll
// guards each write of at most PIPE_BUF bytes.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(int fd);
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Writes what the descriptor takes now: the number of bytes (0 when it is
  // full), or -1 when it refuses for good (closed, no reader any more).
  long write_some(std::string_view text);

 private:
  enum class Kind { kPlain, kSocket, kPolled, kClosed };
  int fd_;
  UniqueFd own_;
  Kind kind_ = Kind::kPlain;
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
