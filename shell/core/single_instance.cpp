#include "shell/core/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <fstream>
#include <list>
#include <sstream>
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
constexpr std::chrono::milliseconds kRefusedRetry = 100ms;
constexpr std::string_view kLockFileName = "corvanti_desktop.lock";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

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

// One connection's answer; nothing when the port refused it (no listener yet).
std::optional<ProbeAnswer> probe_once(std::uint16_t port, std::chrono::milliseconds connect_wait,
                                      std::chrono::milliseconds answer_wait) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ProbeAnswer{};
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) return std::nullopt;
    if (errno != EINPROGRESS) return ProbeAnswer{};
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&wait, 1, static_cast<int>(connect_wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return ProbeAnswer{};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return ProbeAnswer{};
    }
    if (error == ECONNREFUSED) return std::nullopt;
    if (error != 0) return ProbeAnswer{};
  }
  // The port is anybody's: before anything is said, the socket that took the
  // connection must be this user's. It stays listed while the connection is
  // open, and nothing has been sent that could make it close.
  sockaddr_in self{};
  socklen_t self_length = sizeof self;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &self_length) != 0) {
    return ProbeAnswer{};
  }
  const auto owner = loopback_peer_owner(self, port);
  if (owner != ::geteuid()) return ProbeAnswer{ProbeAnswer::From::kAnotherUser, owner};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ProbeAnswer{};
  }
  set_timeouts(fd.get(), answer_wait);
  if (!send_all(fd.get(), "show")) return ProbeAnswer{};
  if (read_some(fd.get(), 2) != "ok") return ProbeAnswer{};
  return ProbeAnswer{ProbeAnswer::From::kThisUser};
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
  const auto hex = [](std::string_view digits, auto& value) {
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  TableAddress address;
  for (std::size_t at = 0; at < colon; at += 8) {
    std::uint32_t word = 0;
    if (!hex(text.substr(at, 8), word)) return std::nullopt;
    address.words.push_back(word);
  }
  if (!hex(text.substr(colon + 1), address.port)) return std::nullopt;
  return address;
}

// The uid column of the table's entry whose local end is `local` and whose
// remote end is `remote`.
std::optional<uid_t> owner_in_table(const char* table, const TableAddress& local,
                                    const TableAddress& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    // A connection in TIME_WAIT is no one's any more (listed as uid 0).
    if (state == "06") continue;
    const auto l = parse_table_address(local_text);
    const auto r = parse_table_address(remote_text);
    if (!l || !r || l->port != local.port || r->port != remote.port || l->words != local.words ||
        r->words != remote.words) {
      continue;
    }
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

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

std::optional<uid_t> loopback_peer_owner(const sockaddr_in& self, std::uint16_t port) {
  const std::uint32_t listener = htonl(INADDR_LOOPBACK);
  // A listener of both protocols holds the connection as an IPv6 socket
  // with the IPv4 addresses mapped (::ffff:a.b.c.d).
  const std::uint32_t mapped = htonl(0xFFFF);
  const TableAddress v4_local{{listener}, port};
  const TableAddress v4_remote{{self.sin_addr.s_addr}, ntohs(self.sin_port)};
  const TableAddress v6_local{{0, 0, mapped, listener}, port};
  const TableAddress v6_remote{{0, 0, mapped, self.sin_addr.s_addr}, ntohs(self.sin_port)};
  if (auto owner = owner_in_table("/proc/net/tcp", v4_local, v4_remote)) return owner;
  return owner_in_table("/proc/net/tcp6", v6_local, v6_remote);
}

ProbeAnswer probe_running_instance(std::uint16_t port, std::chrono::milliseconds patience) {
  if (patience <= 0ms)
    return probe_once(port, kConnectTimeout, kReadTimeout).value_or(ProbeAnswer{});
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    if (const auto answer = probe_once(port, std::min(left, kConnectTimeout), left)) return *answer;
    // Not listening yet: the first copy may still be starting.
    std::this_thread::sleep_for(std::min(left, kRefusedRetry));
  }
}

struct InstanceListener::Impl {
  // One connection being served: answered, then read until it says "show",
  // stops, or its time is up.
  struct Client {
    UniqueFd fd;
    std::string request;
    LoopSource read;
    LoopSource timeout;
  };

  Impl(const Log& l, std::function<void()> show, std::uint16_t p, GMainContext* c)
      : log(l), on_show(std::move(show)), port(p), context(c) {}

  const Log& log;
  std::function<void()> on_show;
  std::uint16_t port;
  GMainContext* context;
  UniqueFd socket;
  LoopSource accepting;
  LoopSource accept_retry;
  std::list<std::unique_ptr<Client>> clients;

  void watch_socket() {
    accepting = LoopSource::readable(context, socket.get(), [this] { return accept_some(); });
  }

  bool accept_some() {
    // A bounded batch per turn, so a flood cannot hold the loop.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        serve(UniqueFd(fd));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Dropped; pause so a lasting failure does not spin.
      accepting.reset();
      accept_retry = LoopSource::timeout(context, kAcceptRetry, [this] {
        watch_socket();
        return false;
      });
      return false;
    }
    return true;
  }

  void serve(UniqueFd fd) {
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
  // it says "show". Any other local client (a web page's request, a port
  // scan) does not.
  void finish(Client* client) {
    const bool show = client->request == "show";
    clients.remove_if([client](const auto& held) { return held.get() == client; });
    if (show) {
      log.info("Another copy was opened - showing the panel");
      if (on_show) on_show();
    } else {
      log.debug("A connection on the instance port did not ask to show the panel");
    }
  }
};

InstanceListener::InstanceListener(const Log& log, std::function<void()> on_show,
                                   std::uint16_t port, GMainContext* context)
    : impl_(std::make_unique<Impl>(log, std::move(on_show), port, context)) {}

InstanceListener::~InstanceListener() = default;

bool InstanceListener::start() {
  Impl& impl = *impl_;
  const auto fail = [&](int error) {
    impl.log.log_error("Instance",
                       "Could not listen for show requests: " + fd_io::error_text(error));
    impl.socket.reset();
    return false;
  };
  impl.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  impl.watch_socket();
  return true;
}

std::uint16_t InstanceListener::port() const {
  return impl_->port;
}

}  // namespace corvanti
