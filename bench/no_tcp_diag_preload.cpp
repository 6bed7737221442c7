// A stand-in for a kernel whose socket diagnostics have no TCP handler, for
// the instance benches (LD_PRELOAD): every TCP socket looked up through
// NETLINK_SOCK_DIAG is "not found". Each such lookup goes to the kernel with
// both ports zero, which no socket has, so the kernel itself says ENOENT.
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

bool sock_diag_socket(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_NETLINK) {
    return false;
  }
  size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &size) == 0 &&
         value == NETLINK_SOCK_DIAG;
}

struct Lookup {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to,
                          socklen_t to_length) {
  using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendto"));
  Lookup lookup;
  if (length == sizeof lookup && sock_diag_socket(fd)) {
    std::memcpy(&lookup, buffer, sizeof lookup);
    if (lookup.header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        lookup.request.sdiag_protocol == IPPROTO_TCP) {
      lookup.request.id.idiag_sport = 0;
      lookup.request.id.idiag_dport = 0;
      return real(fd, &lookup, sizeof lookup, flags, to, to_length);
    }
  }
  return real(fd, buffer, length, flags, to, to_length);
}
