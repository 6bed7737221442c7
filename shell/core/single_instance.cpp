#include "shell/core/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <list>
#include <thread>
#include <vector>

#include "shell/core/main_loop.hpp"
#include "shell/core/settings_store.hpp"

namespace corvanti {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 400ms;
constexpr std::chrono::milliseconds kReadTimeout = 600ms;
// After a failed accept (out of descriptors, say): no busy loop.
constexpr std::chrono::milliseconds kAcceptRetry = 50ms;
// A patient probe's connections: a new one every kTryEvery while fewer
// than kMostQueued wait to be taken (fewer than the listener serves at once,
// so that none makes it let go of another before that one is asked). On
// loopback the kernel answers a connection at once unless the listener's
// queue is full (it then drops it unanswered), so one unanswered for
// kPatientConnect is let go. One let in waits its turn for up to
// kQueuedWait, long enough for the kernel's resends of its handshake (at 1
// and 3 s) when the queue was full at its last step.
constexpr std::chrono::milliseconds kTryEvery = 100ms;
constexpr std::size_t kMostQueued = InstanceListener::kMaxPending - 2;
constexpr std::chrono::milliseconds kPatientConnect = 100ms;
constexpr std::chrono::milliseconds kQueuedWait = 3500ms;
// How often a probe looks again whether the listener has accepted it.
constexpr std::chrono::milliseconds kAcceptedCheck = 5ms;
constexpr std::string_view kLockFileName = "corvanti_desktop.lock";

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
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

// One connection's answer, and whether another may fare better (this one
// was cut short).
struct ProbeTry {
  ProbeAnswer answer;
  bool again = false;
};

bool poll_for(int fd, short events, std::chrono::milliseconds wait, short& revents) {
  pollfd watched{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  revents = ready > 0 ? watched.revents : 0;
  return ready > 0;
}

// Sends "show" on a connection that a program of this user's took, and
// awaits its "ok".
ProbeTry ask_to_show(int fd, std::chrono::milliseconds wait) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  set_timeouts(fd, wait);
  if (!send_all(fd, "show")) return {{}, true};
  const std::string answer = read_some(fd, 2);
  // Cut short: given way to newer connections, or reset.
  if (answer.size() < 2) return {{}, true};
  if (answer != "ok") return {};
  return {{ProbeAnswer::From::kThisUser, std::nullopt}, false};
}

// One connection, as a launch that does not know of a first copy makes it.
ProbeAnswer probe_once(std::uint16_t port, TcpOwnerLookup& owners) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  const sockaddr_in listener = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener), sizeof listener) != 0) {
    if (errno != EINPROGRESS) return {};
    short revents = 0;
    if (!poll_for(fd.get(), POLLOUT, kConnectTimeout, revents)) return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return {};
    }
  }
  // The port is anybody's: before anything is said, the socket that took the
  // connection must be held by a program of this user's. Until the listener
  // accepts it, it is nobody's; nothing has been sent that could make it close.
  sockaddr_in self{};
  socklen_t self_length = sizeof self;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &self_length) != 0) {
    return {};
  }
  const auto accept_deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::optional<uid_t> owner;
  while (!(owner = owners.owner(listener, self))) {
    if (std::chrono::steady_clock::now() >= accept_deadline) {
      // Not taken in time, or held by nobody.
      return {ProbeAnswer::From::kAnotherUser, std::nullopt};
    }
    short revents = 0;
    // Closed or reset before it was taken: the same, sooner.
    if (poll_for(fd.get(), POLLRDHUP, kAcceptedCheck, revents)) {
      return {ProbeAnswer::From::kAnotherUser, std::nullopt};
    }
  }
  if (owner != ::geteuid()) return {ProbeAnswer::From::kAnotherUser, owner};
  return ask_to_show(fd.get(), kReadTimeout).answer;
}

// A patient probe's connection on its way: connecting, then waiting to be
// taken by the listener.
struct Attempt {
  UniqueFd fd;
  std::chrono::steady_clock::time_point since;
  bool connected = false;
  sockaddr_in self{};
};

// A patient probe: a new connection up to every kTryEvery, while the earlier
// ones still wait (behind a flood, each is another chance at a place in the
// listener's queue, and one let in waits its turn there), and the first that
// a program of this user's takes is asked.
ProbeAnswer probe_patiently(std::uint16_t port, std::chrono::milliseconds patience,
                            TcpOwnerLookup& owners) {
  using Clock = std::chrono::steady_clock;
  const sockaddr_in listener = loopback_address(port);
  const auto deadline = Clock::now() + patience;
  auto next_try = Clock::now();
  std::vector<Attempt> attempts;
  std::vector<pollfd> waits;
  while (true) {
    auto now = Clock::now();
    // Only failures that might pass: nobody answered.
    if (now >= deadline) return {};
    if (now >= next_try && std::ranges::count_if(attempts, &Attempt::connected) <
                               static_cast<std::ptrdiff_t>(kMostQueued)) {
      next_try = now + kTryEvery;
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // Refused: no listener yet (the first copy may still be starting).
      if (fd && (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&listener),
                           sizeof listener) == 0 ||
                 errno == EINPROGRESS)) {
        attempts.push_back({std::move(fd), now});
      }
    }
    waits.clear();
    for (const auto& attempt : attempts) {
      waits.push_back({attempt.fd.get(), attempt.connected ? short(POLLRDHUP) : short(POLLOUT), 0});
    }
    const auto until = std::min({deadline, next_try, now + kAcceptedCheck});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    int ready;
    do {
      ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max(wait, 0ms).count()));
    } while (ready < 0 && errno == EINTR);
    now = Clock::now();
    for (std::size_t i = attempts.size(); i-- > 0;) {
      Attempt& attempt = attempts[i];
      const short revents = waits[i].revents;
      bool drop = false;
      if (!attempt.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        socklen_t self_length = sizeof attempt.self;
        if (revents != 0) {
          drop = ::getsockopt(attempt.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                 error != 0 ||
                 ::getsockname(attempt.fd.get(), reinterpret_cast<sockaddr*>(&attempt.self),
                               &self_length) != 0;
          attempt.connected = !drop;
          attempt.since = now;
        } else {
          // Unanswered: the kernel dropped it, the listener's queue being full.
          drop = now - attempt.since >= kPatientConnect;
        }
      } else if (revents != 0) {
        drop = true;  // closed or reset before it was taken
      }
      if (!drop && attempt.connected) {
        // The port is anybody's: only a program of this user's is asked.
        const auto owner = owners.owner(listener, attempt.self);
        if (owner && owner != ::geteuid()) return {ProbeAnswer::From::kAnotherUser, owner};
        if (owner) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
          const ProbeTry asked = ask_to_show(attempt.fd.get(), std::min(left, kReadTimeout));
          if (!asked.again) return asked.answer;
          drop = true;
        } else {
          drop = now - attempt.since >= kQueuedWait;
        }
      }
      if (drop) attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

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

std::string read_table(const char* path) {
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

namespace {

bool private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::filesystem::path instance_lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && private_folder_of_ours(runtime)) return runtime;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / "corvanti";
  const std::filesystem::path home = SettingsStore::default_path().parent_path();
  if (home.empty()) return {};
  return home / ".cache" / "corvanti";
}

InstanceLock::InstanceLock(const std::filesystem::path& folder) {
  if (folder.empty()) {
    error_ = "no home folder";
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  (void)::mkdir(folder.c_str(), 0700);
  if (!private_folder_of_ours(folder)) {
    error_ = quoted_form(folder) + " is not a private folder of this user";
    return;
  }
  file_ = folder / kLockFileName;
  take(file_);
}

// Opens the lock file (made when missing) and tries the lock on it.
bool InstanceLock::take(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    error_ = quoted_form(file) + ": " + fd_io::error_text(errno);
    return false;
  }
  int result;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    // Sticky: the runtime folder's cleaning leaves the file alone.
    (void)::fchmod(fd.get(), S_ISVTX | S_IRUSR | S_IWUSR);
    fd_ = std::move(fd);
    state_ = State::kFirst;
    return true;
  }
  if (errno == EWOULDBLOCK) {
    state_ = State::kHeldByAnother;
  } else {
    error_ = quoted_form(file) + ": " + fd_io::error_text(errno);
  }
  return false;
}

bool InstanceLock::refresh() {
  if (state_ != State::kFirst || !fd_) return false;
  (void)::futimens(fd_.get(), nullptr);
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(file_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    return false;
  }
  // Gone or replaced: a new copy would take it and start beside this one.
  // The old lock stays held until the new one is had.
  UniqueFd old = std::move(fd_);
  const State was = state_;
  if (take(file_)) return true;
  fd_ = std::move(old);
  state_ = was;
  return false;
}

std::optional<uid_t> owner_in_table(std::string_view table, const sockaddr_in& local,
                                    const sockaddr_in& remote) {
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
    if (!parse_hex(fields[3], state) || !decimal(fields[7], uid) || !decimal(fields[9], inode)) {
      continue;
    }
    const auto l = parse_table_address(fields[1]);
    const auto r = parse_table_address(fields[2]);
    if (!l || !r || !same_address(*l, local) || !same_address(*r, remote)) continue;
    // The same two ends may be listed twice (an old connection in TIME_WAIT
    // and a new one): only a held one counts.
    if (held_connection(state, inode)) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

TcpOwnerLookup::TcpOwnerLookup(Diagnose diagnose) : diagnose_(std::move(diagnose)) {}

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
  using Result = SocketDiagnosis::Result;
  // One socket looked up by its ends: cheap however many sockets the
  // machine has (any user can fill the tables with closed connections).
  const SocketDiagnosis answer = diagnose_(local, remote);
  if (answer.result == Result::kFound) {
    trusted_.store(true, std::memory_order_relaxed);
    return answer.owner;
  }
  // A kernel without the TCP lookup says "no such socket" of every socket:
  // believed once it has found one, such as this process's own end.
  if (answer.result == Result::kNoSuchSocket &&
      (trusted_.load(std::memory_order_relaxed) || check_on(remote, local))) {
    return std::nullopt;
  }
  if (auto owner = owner_in_table(read_table("/proc/net/tcp"), local, remote)) return owner;
  return owner_in_table(read_table("/proc/net/tcp6"), local, remote);
}

std::optional<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  return TcpOwnerLookup::process().owner(local, remote);
}

std::optional<uid_t> loopback_peer_owner(const sockaddr_in& self, std::uint16_t port,
                                         TcpOwnerLookup& owners) {
  return owners.owner(loopback_address(port), self);
}

ProbeAnswer probe_running_instance(std::uint16_t port, std::chrono::milliseconds patience,
                                   TcpOwnerLookup& owners) {
  if (patience <= 0ms) {
    return probe_once(port, owners);
  }
  return probe_patiently(port, patience, owners);
}

namespace {

// Says the first of a run of like events at once, then at most one line a
// period with how many more came: a flood costs the log a line a minute and
// this object a counter.
class SparseNote {
 public:
  SparseNote(GMainContext* context, std::function<void(std::uint64_t)> say_more)
      : context_(context), say_more_(std::move(say_more)) {}

  template <typename Say>
  void add(Say say_first) {
    if (quiet_) {
      ++unsaid_;
      return;
    }
    say_first();
    quiet_ = LoopSource::timeout(context_, InstanceListener::kNotePeriod, [this] {
      if (unsaid_ == 0) {
        quiet_.reset();
        return false;
      }
      say_more_(std::exchange(unsaid_, 0));
      return true;
    });
  }

 private:
  GMainContext* context_;
  std::function<void(std::uint64_t)> say_more_;
  std::uint64_t unsaid_ = 0;
  LoopSource quiet_;
};

std::string connections(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " more connection" : " more connections");
}

}  // namespace

struct InstanceListener::Impl {
  // One connection being served: answered, then read until it says "show",
  // stops, or its time is up.
  struct Client {
    UniqueFd fd;
    std::string request;
    LoopSource read;
    LoopSource timeout;
  };

  Impl(const Log& l, std::function<void()> show, std::uint16_t p, GMainContext* c, PeerOwner owner,
       std::chrono::milliseconds retry)
      : log(l),
        on_show(std::move(show)),
        port(p),
        context(c),
        kernel_owners(!owner),
        peer_owner(owner ? std::move(owner) : PeerOwner(&tcp_socket_owner)),
        listen_retry(retry),
        refused(c,
                [this](std::uint64_t count) {
                  log.info("Instance: " + connections(count) +
                           " of other users closed unanswered in the last minute");
                }),
        odd(c, [this](std::uint64_t count) {
          log.debug(connections(count) +
                    " on the instance port did not ask to show the panel in the last minute");
        }) {}

  const Log& log;
  std::function<void()> on_show;
  std::uint16_t port;
  GMainContext* context;
  bool kernel_owners;
  PeerOwner peer_owner;
  std::chrono::milliseconds listen_retry;
  SparseNote refused;
  SparseNote odd;
  UniqueFd socket;
  LoopSource accepting;
  LoopSource accept_retry;
  // The next batch of a flood, once the loop has nothing more urgent.
  LoopSource next_batch;
  // The port, tried again while another socket holds it.
  LoopSource listen_again;
  std::list<std::unique_ptr<Client>> clients;

  void watch_socket() {
    accepting = LoopSource::readable(context, socket.get(), [this] { return accept_some(); });
  }

  bool accept_some() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        serve(UniqueFd(fd));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // Dropped; pause so a lasting failure does not spin.
      accepting.reset();
      accept_retry = LoopSource::timeout(context, kAcceptRetry, [this] {
        watch_socket();
        return false;
      });
      return false;
    }
    // More may wait. A ready watch of the default priority would be chosen
    // at every turn, before GTK draws and before the page's messages (lower
    // priorities): the next batch waits for an idle turn.
    accepting.reset();
    next_batch = LoopSource::idle(context, G_PRIORITY_DEFAULT_IDLE, [this] {
      watch_socket();
      return false;
    });
    return false;
  }

  // Zero, or why the port could not be had.
  int listen_now() {
    UniqueFd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!made) return errno;
    // A restarted shell listens at once, although the last connections of the
    // previous one may still linger in TIME_WAIT.
    const int yes = 1;
    (void)::setsockopt(made.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback_address(port);
    if (::bind(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return errno;
    }
    // As long a queue as the kernel allows (it caps the number at
    // net.core.somaxconn): a flood of other users' connections fills a short
    // one, and the kernel then drops this user's second copy's too.
    if (::listen(made.get(), std::numeric_limits<int>::max()) != 0) return errno;
    socklen_t length = sizeof address;
    if (::getsockname(made.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    socket = std::move(made);
    // The kernel's lookup finds this socket: its "no such socket" for a
    // client's end can be believed.
    if (kernel_owners) (void)TcpOwnerLookup::process().check_on(address, loopback_address(0));
    watch_socket();
    return 0;
  }

  // The user of the program at the connection's other end.
  std::optional<uid_t> owner_of(int fd) const {
    sockaddr_in client{};
    sockaddr_in self{};
    socklen_t client_length = sizeof client;
    socklen_t self_length = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &client_length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_length) != 0 ||
        client.sin_family != AF_INET) {
      return std::nullopt;
    }
    return peer_owner(client, self);
  }

  void serve(UniqueFd fd) {
    // The port is every user's: the panel takes the keyboard, so only this
    // user's programs may raise it, and only they are answered.
    const auto owner = owner_of(fd.get());
    if (owner != ::geteuid()) {
      refuse(std::move(fd), owner);
      return;
    }
    // A fresh socket's buffer takes two bytes at once.
    (void)::send(fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (clients.size() >= kMaxPending) finish(clients.front().get());
    auto& client =
        clients.emplace_back(std::make_unique<Client>(Client{std::move(fd), {}, {}, {}}));
    Client* served = client.get();
    served->read = LoopSource::readable(context, served->fd.get(),
                                        [this, served] { return read_from(served); });
    served->timeout = LoopSource::timeout(context, kReadTimeout, [this, served] {
      finish(served);
      return false;
    });
  }

  void refuse(UniqueFd fd, std::optional<uid_t> owner) {
    // Reset rather than closed: a flood leaves no TIME_WAIT entries of ours.
    const linger reset{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Gone already without a word (anybody's readiness check, this user's
    // among them, whose end no program holds any more): nothing to say.
    char byte;
    if (!owner && ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    refused.add([&] {
      log.info("Instance: a connection of another user (" +
               (owner ? "user id " + std::to_string(*owner) : std::string("its user unknown")) +
               ") closed unanswered - only this user's programs may show the panel");
    });
  }

  bool read_from(Client* client) {
    char buffer[4];
    const ssize_t n = ::recv(client->fd.get(), buffer, 4 - client->request.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n > 0) {
      client->request.append(buffer, static_cast<std::size_t>(n));
      if (client->request.size() < 4) return true;
    }
    finish(client);
    return false;
  }

  // Closes the connection; only a second copy of the shell raises the panel:
  // it says "show". Any other client of this user's (a web page's request)
  // does not, and one that says nothing (a readiness check) is not logged.
  void finish(Client* client) {
    const std::string request = std::move(client->request);
    clients.remove_if([client](const auto& held) { return held.get() == client; });
    if (request == "show") {
      log.info("Another copy was opened - showing the panel");
      if (on_show) on_show();
    } else if (!request.empty()) {
      odd.add(
          [this] { log.debug("A connection on the instance port did not ask to show the panel"); });
    }
  }
};

InstanceListener::InstanceListener(const Log& log, std::function<void()> on_show,
                                   std::uint16_t port, GMainContext* context, PeerOwner peer_owner,
                                   std::chrono::milliseconds listen_retry)
    : impl_(std::make_unique<Impl>(log, std::move(on_show), port, context, std::move(peer_owner),
                                   listen_retry)) {}

InstanceListener::~InstanceListener() = default;

bool InstanceListener::start() {
  Impl& impl = *impl_;
  const int error = impl.listen_now();
  if (error == 0) return true;
  // Another program's end of a connection may hold the port for a while
  // (it lies among the ports the kernel gives clients): tried again, quietly.
  impl.log.log_error("Instance", "Could not listen for show requests: " + fd_io::error_text(error) +
                                     " - trying again until it is free");
  impl.listen_again = LoopSource::timeout(impl.context, impl.listen_retry, [&impl] {
    if (impl.listen_now() != 0) return true;
    impl.log.info("Instance: the port is free now - listening for show requests on port " +
                  std::to_string(impl.port));
    impl.listen_again.reset();
    return false;
  });
  return false;
}

bool InstanceListener::listening() const {
  return static_cast<bool>(impl_->socket);
}

std::uint16_t InstanceListener::port() const {
  return impl_->port;
}

}  // namespace corvanti
