#include "shell/core/tcp_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/core/loopback_test_support.hpp"

namespace corvanti {
namespace {

using testing::LoopbackConnection;
using testing::LoopbackSocket;

// The kernel names the user of the socket at the far end of a loopback
// connection once a program holds it, and nothing for a connection that is
// not there, not accepted yet, or closed by its program.
TEST(Probe, ThePeersUserComesFromTheKernel) {
  LoopbackSocket server(true);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&self), &length), 0);
  // Not accepted yet: no program holds the listener's end (many kernels
  // list it as root's).
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::nullopt);
  UniqueFd accepted(::accept(server.fd.get(), nullptr, nullptr));
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::optional<uid_t>(::geteuid()));
  // The client's end, as the listener looks it up.
  EXPECT_EQ(tcp_socket_owner(self, address), std::optional<uid_t>(::geteuid()));
  // Another port, another client port: no such connection.
  EXPECT_EQ(loopback_peer_owner(self, static_cast<std::uint16_t>(server.port + 1)), std::nullopt);
  sockaddr_in elsewhere = self;
  elsewhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(self.sin_port) ^ 1));
  EXPECT_EQ(loopback_peer_owner(elsewhere, server.port), std::nullopt);
  // Closed by its program (an orphan waiting for the other end): nobody's.
  accepted.reset();
  EXPECT_EQ(loopback_peer_owner(self, server.port), std::nullopt);
  EXPECT_EQ(tcp_socket_owner(self, address), std::optional<uid_t>(::geteuid()));
}

// A kernel without the socket-diagnostics lookup's TCP handler (not built,
// its module not loadable) says "no such socket" of every socket, as of one
// that is not there: then the tables find this user's connections, from
// either end, every time.
TEST(OwnerLookup, WhereTheKernelsLookupFindsNothingTheTablesAnswer) {
  using Result = SocketDiagnosis::Result;
  const LoopbackConnection held;
  ASSERT_TRUE(held.accepted);
  const struct {
    const char* name;
    TcpOwnerLookup::Diagnose diagnose;
  } cases[] = {
      {"no TCP handler: every socket not found",
       [](const sockaddr_in&, const sockaddr_in&) {
         return SocketDiagnosis{Result::kNoSuchSocket, std::nullopt};
       }},
      {"no lookup at all",
       [](const sockaddr_in&, const sockaddr_in&) { return SocketDiagnosis{}; }},
      {"the kernel's lookup", &diagnose_tcp_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOwnerLookup owners(c.diagnose);
    for (int time = 0; time < 2; ++time) {
      // The listener's end as a second copy asks, the client's as the listener does.
      EXPECT_EQ(owners.owner(held.server_end, held.client_end), std::optional<uid_t>(::geteuid()));
      EXPECT_EQ(owners.owner(held.client_end, held.server_end), std::optional<uid_t>(::geteuid()));
    }
  }
}

// "No such socket" is believed once the lookup has found this process's own
// end of the connection: from then on a lookup is one question. A check that
// failed is made again at the next such answer.
TEST(OwnerLookup, NoSuchSocketIsBelievedOnceTheLookupHasFoundOne) {
  using Result = SocketDiagnosis::Result;
  const LoopbackConnection held;
  ASSERT_TRUE(held.accepted);
  // The far end (the tables name it: this process holds it too) is never
  // found; this process's own end as each step says.
  Result own_end = Result::kNoSuchSocket;
  std::size_t asked = 0;
  TcpOwnerLookup owners([&](const sockaddr_in& local, const sockaddr_in&) {
    ++asked;
    if (local.sin_port == held.client_end.sin_port) return SocketDiagnosis{own_end, std::nullopt};
    return SocketDiagnosis{Result::kNoSuchSocket, std::nullopt};
  });
  const struct {
    const char* name;
    Result own_end;
    std::optional<uid_t> owner;
    std::size_t asked;
  } steps[] = {
      {"own end not found either: the tables answer", Result::kNoSuchSocket, ::geteuid(), 2},
      {"the check failed: the tables answer", Result::kNoLookup, ::geteuid(), 2},
      {"own end found: believed", Result::kFound, std::nullopt, 2},
      {"remembered: one question", Result::kNoLookup, std::nullopt, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    own_end = step.own_end;
    asked = 0;
    EXPECT_EQ(owners.owner(held.server_end, held.client_end), step.owner);
    EXPECT_EQ(asked, step.asked);
  }
}

// Where the tables must answer, they are read once for all the sockets of
// one question, and each socket gets its own user.
TEST(OwnerLookup, TheTablesAreReadOnceForAllTheSocketsOfAQuestion) {
  const LoopbackConnection held[3];
  std::vector<TcpEnds> asked;
  for (const auto& connection : held) {
    ASSERT_TRUE(connection.accepted);
    asked.push_back({connection.client_end, connection.server_end});
    asked.push_back({connection.server_end, connection.client_end});
  }
  // A connection that is not there: tcp6 is read too, once.
  sockaddr_in gone = held[0].client_end;
  gone.sin_port = htons(static_cast<std::uint16_t>(ntohs(gone.sin_port) ^ 1));
  std::vector<std::string> read;
  TcpOwnerLookup owners(
      [](const sockaddr_in&, const sockaddr_in&) {
        return SocketDiagnosis{SocketDiagnosis::Result::kNoSuchSocket, std::nullopt};
      },
      [&](const char* path) {
        read.emplace_back(path);
        return read_kernel_table(path);
      });
  const std::vector<std::optional<uid_t>> mine(asked.size(), ::geteuid());
  EXPECT_EQ(owners.owners(asked), mine);
  EXPECT_EQ(read, std::vector<std::string>{"/proc/net/tcp"});
  read.clear();
  asked.push_back({gone, held[0].server_end});
  auto expected = mine;
  expected.push_back(std::nullopt);
  EXPECT_EQ(owners.owners(asked), expected);
  EXPECT_EQ(read, (std::vector<std::string>{"/proc/net/tcp", "/proc/net/tcp6"}));
}

// Only a connection's end that a program still holds names its user. A
// connection whose program closed it (an orphan, listed with user id 0 and
// inode 0 by many kernels: as root, it would pass for root's), one waiting
// out TIME_WAIT, one not yet accepted and a listening socket name nobody.
TEST(Probe, OnlyAHeldConnectionsEntryNamesItsUser) {
  sockaddr_in listener{};
  listener.sin_family = AF_INET;
  listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener.sin_port = htons(47653);  // BA25
  sockaddr_in client = listener;
  client.sin_port = htons(51234);  // C822
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const auto row = [](std::string_view local, std::string_view remote, std::string_view state,
                      std::string_view uid, std::string_view inode) {
    return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::string(uid) + "        0 " +
           std::string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string v4_listener = "0100007F:BA25";
  const std::string v4_client = "0100007F:C822";
  const std::string v6_listener = "0000000000000000FFFF00000100007F:BA25";
  const std::string v6_client = "0000000000000000FFFF00000100007F:C822";
  const struct {
    const char* name;
    std::string rows;
    std::optional<uid_t> owner;
  } cases[] = {
      {"established, held", row(v4_listener, v4_client, "01", "1000", "4711"), 1000},
      {"established, held by root", row(v4_listener, v4_client, "01", "0", "4711"), 0},
      {"on both protocols, held", row(v6_listener, v6_client, "01", "1000", "4711"), 1000},
      {"half closed by its program, still held", row(v4_listener, v4_client, "04", "1000", "4711"),
       1000},
      {"closed by the other end, still held", row(v4_listener, v4_client, "08", "1000", "4711"),
       1000},
      {"not yet accepted", row(v4_listener, v4_client, "01", "1000", "0"), std::nullopt},
      {"FIN_WAIT1, orphaned", row(v4_listener, v4_client, "04", "0", "0"), std::nullopt},
      {"FIN_WAIT2, orphaned", row(v4_listener, v4_client, "05", "0", "0"), std::nullopt},
      {"FIN_WAIT2 on both protocols, orphaned", row(v6_listener, v6_client, "05", "0", "0"),
       std::nullopt},
      {"CLOSING, orphaned", row(v4_listener, v4_client, "0B", "0", "0"), std::nullopt},
      {"LAST_ACK, orphaned", row(v4_listener, v4_client, "09", "0", "0"), std::nullopt},
      {"CLOSE_WAIT, orphaned", row(v4_listener, v4_client, "08", "0", "0"), std::nullopt},
      {"TIME_WAIT", row(v4_listener, v4_client, "06", "0", "0"), std::nullopt},
      {"closed, still held", row(v4_listener, v4_client, "07", "1000", "4711"), std::nullopt},
      {"the listening socket", row(v4_listener, "00000000:0000", "0A", "1000", "4711"),
       std::nullopt},
      {"ends the other way round", row(v4_client, v4_listener, "01", "1000", "4711"), std::nullopt},
      {"another client port", row(v4_listener, "0100007F:C823", "01", "1000", "4711"),
       std::nullopt},
      {"an old connection's orphan, then the held one",
       row(v4_listener, v4_client, "05", "0", "0") + row(v4_listener, v4_client, "06", "0", "0") +
           row(v4_listener, v4_client, "01", "65534", "4711"),
       65534},
      {"lines that are not a table's",
       "garbage\n   0: 0100007F:BA25 0100007F:C822 01\n" +
           row(v4_listener, v4_client, "zz", "1000", "4711") +
           row(v4_listener, v4_client, "01", "-1", "4711") +
           row(v4_listener, v4_client, "01", "1000", "47x1") +
           row("0100007F", v4_client, "01", "1000", "4711"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_in_table(header + c.rows, listener, client), c.owner);
  }
  // The line of column names is never a socket's, whatever it holds.
  EXPECT_EQ(owner_in_table(row(v4_listener, v4_client, "01", "1000", "4711"), listener, client),
            std::nullopt);
  EXPECT_EQ(owner_in_table("", listener, client), std::nullopt);
}

}  // namespace
}  // namespace corvanti
