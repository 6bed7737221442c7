#include "shell/core/fd_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvanti {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

NonBlockingWriter::NonBlockingWriter(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    kind_ = Kind::kClosed;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::kSocket;
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Regular files do not block; a description already non-blocking is fine.
  if (!(S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) || (flags >= 0 && (flags & O_NONBLOCK))) {
    return;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  own_.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (own_) {
    fd_ = own_.get();
  } else {
    kind_ = Kind::kPolled;
  }
}

long NonBlockingWriter::write_some(std::string_view text) {
  if (kind_ == Kind::kClosed) return -1;
  std::size_t size = text.size();
  if (kind_ == Kind::kPolled) {
    pollfd ready{fd_, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (ready.revents & (POLLERR | POLLNVAL))) return -1;
    if (n == 0 || !(ready.revents & POLLOUT)) return 0;
    // A pipe that polls writable takes PIPE_BUF bytes at once.
    size = std::min<std::size_t>(size, PIPE_BUF);
  }
  while (true) {
    const ssize_t n = kind_ == Kind::kSocket
                          ? ::send(fd_, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd_, text.data(), size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

namespace fd_io {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string error_text(int error) {
  return std::system_category().message(error);
}

std::pair<std::string, std::string> read_both(int first, int second,
                                              std::chrono::milliseconds limit) {
  std::pair<std::string, std::string> texts;
  std::string* sinks[2] = {&texts.first, &texts.second};
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  int open_streams = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  return texts;
}

}  // namespace fd_io
}  // namespace corvanti
