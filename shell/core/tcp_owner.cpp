#include "shell/core/tcp_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/fd_io.hpp"

namespace corvanti {
namespace {

template <typename Number>
bool parse_hex(std::string_view digits, Number& value) {
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

// Whether a socket of the kernel's tables names its user: a program holds it
// (inode non-zero) and it is a connection's end. An orphan (its program
// closed it; many kernels list it with user id 0), a TIME_WAIT entry, a
// connection not yet accepted and a listening socket name nobody.
bool held_connection(unsigned state, unsigned long inode) {
  enum : unsigned { kTimeWait = 6, kClose = 7, kListen = 10, kNewSynRecv = 12 };
  return inode != 0 && state >= 1 && state <= 11 && state != kTimeWait && state != kClose &&
         state != kListen && state != kNewSynRecv;
}

// An address of the kernel's socket tables, "0100007F:BA25": the address's
// 32-bit words as the machine holds them (so the bytes of the network
// order), in hex, then the port in hex.
struct TableAddress {
  std::vector<std::uint32_t> words;
  std::uint16_t port = 0;
};

std::optional<TableAddress> parse_table_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon % 8 != 0) return std::nullopt;
  TableAddress address;
  for (std::size_t at = 0; at < colon; at += 8) {
    std::uint32_t word = 0;
    if (!parse_hex(text.substr(at, 8), word)) return std::nullopt;
    address.words.push_back(word);
  }
  if (!parse_hex(text.substr(colon + 1), address.port)) return std::nullopt;
  return address;
}

// Whether a table's address is `address`, as IPv4 or as an IPv6 address
// with the IPv4 one mapped (how a listener of both protocols holds it).
bool same_address(const TableAddress& listed, const sockaddr_in& address) {
  if (listed.port != ntohs(address.sin_port)) return false;
  const std::uint32_t ip = address.sin_addr.s_addr;
  if (listed.words.size() == 1) return listed.words[0] == ip;
  return listed.words.size() == 4 && listed.words[0] == 0 && listed.words[1] == 0 &&
         listed.words[2] == htonl(0xFFFF) && listed.words[3] == ip;
}

// The next field of a table line, separated by blanks.
std::string_view next_field(std::string_view& line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(begin);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

}  // namespace

SocketDiagnosis diagnose_tcp_socket(const sockaddr_in& local, const sockaddr_in& remote) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;  // finds IPv6 sockets with mapped addresses too
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return {};
  // The kernel answers while it takes the request: the reply is there.
  alignas(nlmsghdr) char buffer[4096];
  ssize_t got;
  do {
    got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  using Result = SocketDiagnosis::Result;
  auto length = static_cast<unsigned>(got);
  for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
       reply = NLMSG_NEXT(reply, length)) {
    if (reply->nlmsg_type == NLMSG_ERROR) {
      if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
      if (error->error == -ENOENT) return {Result::kNoSuchSocket, std::nullopt};
      return {};
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // A lookup with no such connection may give the listening socket.
    if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port ||
        !held_connection(found->idiag_state, found->idiag_inode)) {
      return {Result::kFound, std::nullopt};
    }
    return {Result::kFound, static_cast<uid_t>(found->idiag_uid)};
  }
  return {};
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

// The rule read from a table's text for each socket whose owner is not
// known yet: one pass over the table for them all.
void owners_in_table(std::string_view table, std::span<const TcpEnds> sockets,
                     std::span<std::optional<uid_t>> owners) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  // uid timeout inode ..."; the first line names the columns.
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    if (std::exchange(header, false)) continue;
    std::string_view fields[10];
    for (auto& field : fields) field = next_field(line);
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long inode = 0;
    const auto decimal = [](std::string_view digits, unsigned long& value) {
      const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return error == std::errc() && at == digits.data() + digits.size() && !digits.empty();
    };
    // The same two ends may be listed twice (an old connection in TIME_WAIT
    // and a new one): only a held one counts.
    if (!parse_hex(fields[3], state) || !decimal(fields[7], uid) || !decimal(fields[9], inode) ||
        !held_connection(state, inode)) {
      continue;
    }
    const auto l = parse_table_address(fields[1]);
    const auto r = parse_table_address(fields[2]);
    if (!l || !r) continue;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (!owners[i] && same_address(*l, sockets[i].local) && same_address(*r, sockets[i].remote)) {
        owners[i] = static_cast<uid_t>(uid);
      }
    }
  }
}

}  // namespace

std::string read_kernel_table(const char* path) {
  std::string text;
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local,
                                    const sockaddr_in& remote) {
  const TcpEnds socket{local, remote};
  std::optional<uid_t> owner;
  owners_in_table(table, std::span(&socket, 1), std::span(&owner, 1));
  return owner;
}

TcpOwnerLookup::TcpOwnerLookup(Diagnose diagnose, ReadTable read_table)
    : diagnose_(std::move(diagnose)), read_table_(std::move(read_table)) {}

TcpOwnerLookup& TcpOwnerLookup::process() {
  static TcpOwnerLookup owners;
  return owners;
}

bool TcpOwnerLookup::check_on(const sockaddr_in& local, const sockaddr_in& remote) {
  if (diagnose_(local, remote).result != SocketDiagnosis::Result::kFound) return false;
  trusted_.store(true, std::memory_order_relaxed);
  return true;
}

std::optional<uid_t> TcpOwnerLookup::owner(const sockaddr_in& local, const sockaddr_in& remote) {
  const TcpEnds socket{local, remote};
  return owners(std::span(&socket, 1)).front();
}

std::vector<std::optional<uid_t>> TcpOwnerLookup::owners(std::span<const TcpEnds> sockets) {
  using Result = SocketDiagnosis::Result;
  std::vector<std::optional<uid_t>> found(sockets.size());
  // Those the tables must answer for.
  std::vector<TcpEnds> asked;
  std::vector<std::size_t> asked_at;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const auto& [local, remote] = sockets[i];
    // One socket looked up by its ends: cheap however many sockets the
    // machine has.
    const SocketDiagnosis answer = diagnose_(local, remote);
    if (answer.result == Result::kFound) {
      trusted_.store(true, std::memory_order_relaxed);
      found[i] = answer.owner;
      continue;
    }
    // A kernel without the TCP lookup says "no such socket" of every socket:
    // believed once it has found one, such as this process's own end.
    if (answer.result == Result::kNoSuchSocket &&
        (trusted_.load(std::memory_order_relaxed) || check_on(remote, local))) {
      continue;
    }
    asked.push_back(sockets[i]);
    asked_at.push_back(i);
  }
  std::vector<std::optional<uid_t>> listed(asked.size());
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (std::ranges::all_of(listed, [](const auto& owner) { return owner.has_value(); })) break;
    table_reads_.fetch_add(1, std::memory_order_relaxed);
    owners_in_table(read_table_(table), asked, listed);
  }
  for (std::size_t i = 0; i < asked.size(); ++i) found[asked_at[i]] = listed[i];
  return found;
}

std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  return TcpOwnerLookup::process().owner(local, remote);
}

std::optional<uid_t> loopback_peer_owner(const sockaddr_in& self, std::uint16_t port,
                                         TcpOwnerLookup& owners) {
  return owners.owner(loopback_address(port), self);
}

}  // namespace corvanti
