// Loopback sockets for the instance channel's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "shell/core/fd_io.hpp"
#include "shell/core/tcp_owner.hpp"

namespace corvanti::testing {

inline void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// What the peer sends until it closes, up to `size` bytes.
inline std::string read_some(int fd, std::size_t size) {
  std::string data;
  char buffer[16];
  ssize_t n;
  while (data.size() < size && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A socket bound to a free loopback port, listening or not.
struct LoopbackSocket {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  explicit LoopbackSocket(bool listen) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listen) ::listen(fd.get(), 4);
  }
};

// A loopback connection whose both ends this process holds.
struct LoopbackConnection {
  LoopbackSocket server{true};
  UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd accepted;
  sockaddr_in client_end{};
  sockaddr_in server_end{};
  LoopbackConnection() {
    server_end = loopback_address(server.port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&server_end),
                  sizeof server_end) != 0) {
      return;
    }
    socklen_t length = sizeof client_end;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &length);
    accepted.reset(::accept(server.fd.get(), nullptr, nullptr));
  }
};

}  // namespace corvanti::testing
