// Who holds a TCP socket on this machine: the instance channel's port is
// shared by every user, so each end asks whose the other end is.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanti {

// 127.0.0.1:`port`, the address of the instance channel's two ends.
sockaddr_in loopback_address(std::uint16_t port);

// What the kernel's socket-diagnostics lookup (NETLINK_SOCK_DIAG) said of
// one TCP socket.
struct SocketDiagnosis {
  enum class Result {
    kNoLookup,      // no answer (no netlink here, out of descriptors, ...)
    kNoSuchSocket,  // ENOENT: also all a kernel without the TCP handler says
    kFound,         // a socket: that one, or the listener its local end reaches
  };
  Result result = Result::kNoLookup;
  // kFound: its user, when it is that very socket and a program holds it in
  // a connection's state (as held_connection in the tables' rule).
  std::optional<uid_t> owner;
};

// The kernel's lookup of the one socket whose local end is `local` and whose
// remote end is `remote` (IPv4, or IPv6 with the IPv4 addresses mapped).
SocketDiagnosis diagnose_tcp_socket(const sockaddr_in& local, const sockaddr_in& remote);

// A TCP socket by its two ends.
struct TcpEnds {
  sockaddr_in local;
  sockaddr_in remote;
};

// The text of one of the kernel's socket tables (/proc/net/tcp or tcp6).
std::string read_kernel_table(const char* path);

// Who holds the far end of a TCP connection whose near end this process
// holds, as the kernel says. Its socket-diagnostics lookup of that one socket
// comes first: it costs the same however many sockets the machine has. A
// kernel without the lookup's TCP handler (not built, its module not
// loadable) answers "no such socket" for every socket, so that answer is
// trusted only once the lookup has found a socket at all (this object
// remembers it); until then it is checked on this process's own end of the
// connection, and where even that is not found the kernel's tables
// (/proc/net/tcp and tcp6) decide, read once for all the sockets of one
// question (any user can fill them with connections: one read may cost
// milliseconds). A check that fails is made again at the
// next such answer, so nothing stays untrusted for a passing failure. Only a
// socket that a program still holds in a connection's state names a user: an
// orphan (closed by its program, listed with user id 0 by many kernels), a
// TIME_WAIT entry, a connection not yet accepted and a listening socket name
// nobody. Safe to share between threads.
class TcpOwnerLookup {
 public:
  using Diagnose = std::function<SocketDiagnosis(const sockaddr_in&, const sockaddr_in&)>;
  using ReadTable = std::function<std::string(const char* path)>;

  // Tests give a lookup and tables of their own.
  explicit TcpOwnerLookup(Diagnose diagnose = &diagnose_tcp_socket,
                          ReadTable read_table = &read_kernel_table);

  // The user of the socket whose local end is `local` and remote end is
  // `remote`; this process holds the connection's other end (local `remote`,
  // remote `local`).
  std::optional<uid_t> owner(const sockaddr_in& local, const sockaddr_in& remote);

  // owner() of each socket; each table is read at most once for them all.
  // Each must be there before the call (a connection already taken): the
  // tables read during it then list it as it is. A table read earlier, kept
  // for later questions, would not list a connection taken after it, or
  // would list an earlier connection between the same two ends in its place.
  std::vector<std::optional<uid_t>> owners(std::span<const TcpEnds> sockets);

  // Checks the lookup on a socket this process holds (for a listening one,
  // any remote end): once found, "no such socket" is trusted. False when it
  // was not found.
  bool check_on(const sockaddr_in& local, const sockaddr_in& remote);

  // How many times the tables were read, so far.
  std::uint64_t table_reads() const { return table_reads_.load(std::memory_order_relaxed); }

  // The process's own, which the free functions below use.
  static TcpOwnerLookup& process();

 private:
  Diagnose diagnose_;
  ReadTable read_table_;
  std::atomic<bool> trusted_{false};
  std::atomic<std::uint64_t> table_reads_{0};
};

// TcpOwnerLookup::process().owner(local, remote).
std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

// The rule above read from the text of /proc/net/tcp or tcp6 (a line of
// column names, then one socket a line).
std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local,
                                    const sockaddr_in& remote);

// The user of the socket on 127.0.0.1 that `self`'s connection reached,
// which listens on `port`: owners.owner(127.0.0.1:port, self).
std::optional<uid_t> loopback_peer_owner(const sockaddr_in& self, std::uint16_t port,
                                         TcpOwnerLookup& owners = TcpOwnerLookup::process());

}  // namespace corvanti
