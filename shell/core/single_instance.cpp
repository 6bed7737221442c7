#include "shell/core/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "shell/core/fd_io.hpp"

namespace corvanti {
namespace {

constexpr int kConnectTimeoutMs = 400;
constexpr int kReadTimeoutMs = 600;
// After a failed accept (out of descriptors, say): no busy loop.
constexpr int kAcceptRetryMs = 50;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void set_timeouts(int fd, int milliseconds) {
  timeval timeout{};
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = (milliseconds % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads up to `size` bytes until the peer stops or the time-out hits.
std::string read_some(int fd, std::size_t size) {
  std::string data;
  char buffer[8];
  while (data.size() < size) {
    const ssize_t n = ::recv(fd, buffer, size - data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool probe_running_instance(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&wait, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return false;
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  set_timeouts(fd.get(), kReadTimeoutMs);
  if (!send_all(fd.get(), "show")) return false;
  return read_some(fd.get(), 2) == "ok";
}

struct InstanceListener::Impl {
  Impl(const Log& l, std::function<void()> show, std::uint16_t p)
      : log(l), on_show(std::move(show)), port(p) {}
  const Log& log;
  std::function<void()> on_show;
  std::uint16_t port;
  UniqueFd socket;
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::thread thread;

  void serve() {
    while (true) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        // Dropped; pause so a lasting failure does not spin.
        pollfd stop{stop_read.get(), POLLIN, 0};
        if (::poll(&stop, 1, kAcceptRetryMs) > 0) return;
        continue;
      }
      set_timeouts(connection.get(), kReadTimeoutMs);
      (void)send_all(connection.get(), "ok");
      // Only a second copy of the shell raises the panel: it says "show".
      // Any other local client (a web page's request, a port scan) does not.
      if (read_some(connection.get(), 4) == "show") {
        log.info("Another copy was opened - showing the panel");
        if (on_show) on_show();
      } else {
        log.debug("A connection on the instance port did not ask to show the panel");
      }
    }
  }
};

InstanceListener::InstanceListener(const Log& log, std::function<void()> on_show,
                                   std::uint16_t port)
    : impl_(std::make_unique<Impl>(log, std::move(on_show), port)) {}

InstanceListener::~InstanceListener() {
  if (impl_->thread.joinable()) {
    fd_io::write_all(impl_->stop_write.get(), "\1");
    impl_->thread.join();
  }
}

bool InstanceListener::start() {
  Impl& impl = *impl_;
  const auto fail = [&](int error) {
    impl.log.log_error("Instance",
                       "Could not listen for show requests: " + fd_io::error_text(error));
    impl.socket.reset();
    return false;
  };
  impl.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl.socket) return fail(errno);
  // A restarted shell listens at once, although the last connections of the
  // previous one may still linger in TIME_WAIT.
  const int yes = 1;
  (void)::setsockopt(impl.socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(impl.port);
  if (::bind(impl.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno);
  }
  if (::listen(impl.socket.get(), 16) != 0) return fail(errno);
  socklen_t length = sizeof address;
  if (::getsockname(impl.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    impl.port = ntohs(address.sin_port);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  impl.stop_read.reset(fds[0]);
  impl.stop_write.reset(fds[1]);
  impl.thread = std::thread([&impl] { impl.serve(); });
  return true;
}

std::uint16_t InstanceListener::port() const {
  return impl_->port;
}

}  // namespace corvanti
