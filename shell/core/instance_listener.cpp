#include "shell/core/instance_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/fd_io.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/tcp_owner.hpp"

namespace corvanti {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReadTimeout = 600ms;
// After a failed accept (out of descriptors, say): no busy loop.
constexpr std::chrono::milliseconds kAcceptRetry = 50ms;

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

  Impl(const Log& l, std::function<void()> show, std::uint16_t p, GMainContext* c,
       TcpOwnerLookup* lookup, PeerOwner owner, std::chrono::milliseconds retry)
      : log(l),
        on_show(std::move(show)),
        port(p),
        context(c),
        owners(owner ? nullptr : lookup),
        peer_owner(std::move(owner)),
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
  // Who holds a client's end: the lookup, else a test's own answer.
  TcpOwnerLookup* owners;
  PeerOwner peer_owner;
  std::chrono::milliseconds listen_retry;
  SparseNote refused;
  SparseNote odd;
  UniqueFd socket;
  LoopSource accepting;
  // Connections taken in the next turn.
  int batch = kAcceptsPerTurn;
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
    std::vector<UniqueFd> taken;
    bool more = true;
    bool failed = false;
    for (int i = 0; i < batch; ++i) {
      const int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        taken.emplace_back(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      more = false;
      failed = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    const std::uint64_t reads = owners ? owners->table_reads() : 0;
    serve(std::move(taken));
    batch = owners && owners->table_reads() != reads ? kAcceptsPerTableRead : kAcceptsPerTurn;
    if (!more && !failed) return true;
    accepting.reset();
    if (failed) {
      // Dropped; pause so a lasting failure does not spin.
      accept_retry = LoopSource::timeout(context, kAcceptRetry, [this] {
        watch_socket();
        return false;
      });
      return false;
    }
    // More may wait. A ready watch of the default priority would be chosen
    // at every turn, before GTK draws and before the page's messages (lower
    // priorities): the next batch waits for an idle turn.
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
    if (owners) (void)owners->check_on(address, loopback_address(0));
    watch_socket();
    return 0;
  }

  // A connection's client end (its local address) and the listener's.
  static std::optional<TcpEnds> client_end(int fd) {
    TcpEnds ends{};
    socklen_t client_length = sizeof ends.local;
    socklen_t self_length = sizeof ends.remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.local), &client_length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.remote), &self_length) != 0 ||
        ends.local.sin_family != AF_INET) {
      return std::nullopt;
    }
    return ends;
  }

  // The users of the programs at the connections' other ends, looked up
  // together: all of them were taken before the question.
  std::vector<std::optional<uid_t>> owners_of(const std::vector<UniqueFd>& taken) const {
    std::vector<TcpEnds> ends;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (const auto found = client_end(taken[i].get())) {
        ends.push_back(*found);
        at.push_back(i);
      }
    }
    std::vector<std::optional<uid_t>> users;
    if (owners) {
      users = owners->owners(ends);
    } else {
      for (const auto& [client, self] : ends) users.push_back(peer_owner(client, self));
    }
    std::vector<std::optional<uid_t>> owner(taken.size());
    for (std::size_t k = 0; k < at.size(); ++k) owner[at[k]] = users[k];
    return owner;
  }

  void serve(std::vector<UniqueFd> taken) {
    const auto owner = owners_of(taken);
    for (std::size_t i = 0; i < taken.size(); ++i) serve(std::move(taken[i]), owner[i]);
  }

  void serve(UniqueFd fd, std::optional<uid_t> owner) {
    // The port is every user's: the panel takes the keyboard, so only this
    // user's programs may raise it, and only they are answered.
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
    : impl_(std::make_unique<Impl>(log, std::move(on_show), port, context,
                                   &TcpOwnerLookup::process(), std::move(peer_owner),
                                   listen_retry)) {}

InstanceListener::InstanceListener(const Log& log, std::function<void()> on_show,
                                   std::uint16_t port, GMainContext* context,
                                   TcpOwnerLookup& owners, std::chrono::milliseconds listen_retry)
    : impl_(std::make_unique<Impl>(log, std::move(on_show), port, context, &owners, PeerOwner(),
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
