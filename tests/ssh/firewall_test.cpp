// The guide's limit in the firewall, loaded with the real nft into network namespaces of the
// test's own: a server namespace with a listener on the guide's port, and a client namespace
// joined to it by a veth pair, with two addresses of its own. The guide's number of connections
// at once from one address are let in and the next one reset; another address gets in; a seat
// comes back when a connection ends; forged SYNs "from" a pupil's address, never answered, hold
// none of its seats; the machine's own loopback (wetty's connections) is not limited; loading
// the file twice leaves one table, and Debian's nftables.conf with the guide's include loads it
// as it was. The machine's own ruleset and network are never touched: everything happens in a
// child that first leaves for namespaces of its own, which end with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/reaper.hpp"
#include "support/required_tools.hpp"
#include "support/temp_dir.hpp"
#include "ssh/private_sshd.hpp"
#include "ssh/test_namespaces.hpp"

namespace lumeks::ssh {
namespace {

using namespace std::chrono_literals;

// The child's exit status when the kernel gives it no namespace of its own.
constexpr int NO_NAMESPACE = 3;
constexpr int CONNECT_MILLISECONDS = 2000;
// The client namespace's addresses; both namespaces are the test's own, so these are too.
constexpr const char* SERVER = SERVER_ADDRESS;
constexpr char PUPIL[] = "10.203.0.2";
constexpr char CLASSMATE[] = "10.203.0.3";
// The forged SYNs' source ports: above the client namespace's own range (32768-60999), and the
// SYN-ACKs sent to them dropped there, as from a machine that never answers.
constexpr int FORGED_PORTS = 61000;
// /etc/nftables.conf as Debian 12's nftables package installs it.
constexpr char DEBIANS_NFTABLES_CONF[] =
    "#!/usr/sbin/nft -f\n\nflush ruleset\n\ntable inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter;\n"
    "\t}\n\tchain forward {\n\t\ttype filter hook forward priority filter;\n\t}\n\tchain output {\n"
    "\t\ttype filter hook output priority filter;\n\t}\n}\n";

sockaddr_in address_of(const char* ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// ---- In the child, inside the namespaces

// A socket made in the namespace `where`; the caller stays in the server's.
int socket_in(const Namespaces& ns, int where, int type, int protocol) {
  if (where != ns.server && setns(where, CLONE_NEWNET) != 0) return -1;
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (where != ns.server && setns(ns.server, CLONE_NEWNET) != 0) _exit(1);
  return fd;
}

struct Connection {
  int client = -1;
  int server = -1;
};

// A connection from `source` to the listener, as a client sees it: "accepted", "refused" (a
// reset answering its SYN), "reset" (a reset once it had its SYN-ACK), "no answer" (dropped), or
// the error. An accepted one is taken by the listener and held.
std::string connect_from(const Namespaces& ns, int where, const char* source, const char* target, int port, int listener,
                         std::vector<Connection>& held) {
  const int fd = socket_in(ns, where, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_in from = address_of(source, 0);
  const sockaddr_in to = address_of(target, port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return std::string("no socket from ") + source + ": " + std::strerror(errno);
  }
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, CONNECT_MILLISECONDS) != 1) {
        close(fd);
        return "no answer";
      }
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
  }
  if (error != 0) {
    close(fd);
    return error == ECONNREFUSED ? "refused" : std::strerror(error);
  }
  // Connected on the client's side, it speaks first, as an ssh client does (its version line);
  // then either the listener takes it, or a reset comes.
  constexpr std::string_view VERSION = "SSH-2.0-lumeks-test\r\n";
  if (write(fd, VERSION.data(), VERSION.size()) != static_cast<ssize_t>(VERSION.size())) {
    close(fd);
    return std::string("connected, then ") + std::strerror(errno);
  }
  pollfd both[2] = {{listener, POLLIN, 0}, {fd, POLLIN, 0}};
  if (poll(both, 2, CONNECT_MILLISECONDS) < 1) {
    close(fd);
    return "connected but never reached the listener";
  }
  if ((both[0].revents & POLLIN) == 0) {
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    close(fd);
    return error == ECONNRESET ? "reset" : std::string("connected, then ") + std::strerror(error);
  }
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) {
    close(fd);
    return "connected but never reached the listener";
  }
  held.push_back({fd, server});
  return "accepted";
}

// Ends a held connection as a client that leaves does: its FIN, the server's, and the last ACK
// (sent before the client sees the server's FIN), so the firewall has seen it closed.
bool end_connection(const Connection& connection) {
  // What the client said first, then its end.
  const auto read_to_end = [](int fd) {
    char buffer[256];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, CONNECT_MILLISECONDS) != 1) return false;
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return got == 0;
    }
  };
  shutdown(connection.client, SHUT_WR);
  if (!read_to_end(connection.server)) return false;
  close(connection.server);
  if (!read_to_end(connection.client)) return false;
  close(connection.client);
  return true;
}

uint16_t checksum(const void* data, std::size_t length, uint32_t sum = 0) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// SYNs sent as a pupil's machine with root sends them, from `source` with ports of its choosing,
// through a raw socket: no socket of the client's waits for the SYN-ACKs. True when all went out.
bool send_forged_syns(const Namespaces& ns, const char* source, const char* target, int port, int count) {
  const int fd = socket_in(ns, ns.client, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  std::mt19937 random(std::random_device{}());
  bool sent = true;
  for (int i = 0; i < count; ++i) {
    struct {
      iphdr ip;
      tcphdr tcp;
    } packet{};
    packet.ip.version = 4;
    packet.ip.ihl = 5;
    packet.ip.ttl = 64;
    packet.ip.protocol = IPPROTO_TCP;
    packet.ip.tot_len = htons(sizeof packet);
    inet_pton(AF_INET, source, &packet.ip.saddr);
    inet_pton(AF_INET, target, &packet.ip.daddr);
    packet.tcp.source = htons(static_cast<uint16_t>(FORGED_PORTS + i));
    packet.tcp.dest = htons(static_cast<uint16_t>(port));
    packet.tcp.seq = htonl(static_cast<uint32_t>(random()));
    packet.tcp.doff = 5;
    packet.tcp.syn = 1;
    packet.tcp.window = htons(64240);
    struct {
      uint32_t source, target;
      uint8_t zero, protocol;
      uint16_t length;
      tcphdr tcp;
    } pseudo{packet.ip.saddr, packet.ip.daddr, 0, IPPROTO_TCP, htons(sizeof(tcphdr)), packet.tcp};
    packet.tcp.check = checksum(&pseudo, sizeof pseudo);
    const sockaddr_in to = address_of(target, port);
    sent = sent && sendto(fd, &packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                       static_cast<ssize_t>(sizeof packet);
  }
  close(fd);
  return sent;
}

// The SYN-ACKs the forger's ruleset has dropped so far.
int syn_acks_dropped(const Namespaces& ns) {
  return number_after(run_in({NFT, "list", "table", "ip", "forger"}, ns.client, false).said, "counter packets");
}

struct Trial {
  std::string ruleset_file;
  std::string boot_file;    // Debian's /etc/nftables.conf with the guide's include line
  std::string forger_file;  // the client's ruleset that drops the SYN-ACKs to the forged ports
  std::string sysctls;      // the guide's settings for the firewall
  int port;
  int limit;
};

// The whole trial, reported line by line: "<what>: <outcome>"; an outcome that is no outcome
// ends the report with "error: ...".
int trial_in_namespaces(const Trial& trial, int report) {
  std::ostringstream out;
  const auto finish = [&](int status) {
    const std::string text = out.str();
    if (write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    return status;
  };
  Namespaces ns;
  bool unavailable = false;
  if (const std::string failed = make_namespaces(ns, {PUPIL, CLASSMATE}, unavailable); !failed.empty()) {
    out << "error: " << failed << "\n";
    return finish(unavailable ? NO_NAMESPACE : 1);
  }
  // Loaded twice, as an admin who loads it again after a change does: the second load replaces
  // the first rather than adding its rules again.
  std::string listed;
  for (int load = 0; load < 2; ++load) {
    if (const std::string failed = run_tool({NFT, "-f", trial.ruleset_file}); !failed.empty()) {
      out << "error: " << failed << "\n";
      return finish(1);
    }
    const std::string now = run_in({NFT, "list", "ruleset"}, -1, false).said;
    if (load == 1 && now != listed) out << "loaded twice, the ruleset is\n" << now << "instead of\n" << listed;
    listed = now;
  }
  // And as the nftables service loads it at boot, through the include.
  const std::string table = run_in({NFT, "list", "table", "inet", "lumeks"}, -1, false).said;
  if (const std::string failed = run_tool({NFT, "-f", trial.boot_file}); !failed.empty()) {
    out << "error: " << failed << "\n";
    return finish(1);
  }
  if (const std::string booted = run_in({NFT, "list", "table", "inet", "lumeks"}, -1, false).said; booted != table) {
    out << "loaded at boot, the table is\n" << booted << "instead of\n" << table;
  }
  // After the table: loading it loads the connection tracker, whose settings these are.
  if (const std::string failed = apply_sysctls(trial.sysctls); !failed.empty()) {
    out << "error: " << failed << "\n";
    return finish(1);
  }
  if (const std::string failed = run_tool({NFT, "-f", trial.forger_file}, ns.client); !failed.empty()) {
    out << "error: " << failed << "\n";
    return finish(1);
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = address_of("0.0.0.0", trial.port);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      listen(listener, 256) != 0) {
    out << "error: no listener on port " << trial.port << ": " << std::strerror(errno) << "\n";
    return finish(1);
  }
  std::vector<Connection> held;
  const int limit = trial.limit;

  // The machine's own connections, as wetty makes one for every browser pupil.
  int loopback = 0;
  for (int i = 0; i < limit + 5; ++i) {
    loopback += connect_from(ns, ns.server, "127.0.0.1", "127.0.0.1", trial.port, listener, held) == "accepted";
  }
  out << "127.0.0.1 on lo: " << loopback << " of " << limit + 5 << " accepted\n";

  // A classmate's forged SYNs in the pupil's name, before the pupil comes.
  if (!send_forged_syns(ns, PUPIL, SERVER, trial.port, limit + 5)) {
    out << "error: forged SYNs not sent: " << std::strerror(errno) << "\n";
    return finish(1);
  }
  // Each was answered, to a port where nobody answers in turn.
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  int answered = 0;
  while ((answered = syn_acks_dropped(ns)) < limit + 5 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  out << "forged SYNs from " << PUPIL << " answered, and the answers dropped: " << std::min(answered, limit + 5) << "\n";

  for (int i = 1; i <= limit + 1; ++i) {
    out << PUPIL << " #" << i << ": " << connect_from(ns, ns.client, PUPIL, SERVER, trial.port, listener, held) << "\n";
  }
  out << CLASSMATE << " #1: " << connect_from(ns, ns.client, CLASSMATE, SERVER, trial.port, listener, held) << "\n";
  // The first of the pupil's (the loopback ones come before it).
  if (held.size() <= static_cast<std::size_t>(loopback) || !end_connection(held[static_cast<std::size_t>(loopback)])) {
    out << "error: no held connection ended cleanly\n";
    return finish(1);
  }
  out << PUPIL << " after one ended: " << connect_from(ns, ns.client, PUPIL, SERVER, trial.port, listener, held) << "\n";
  return finish(0);
}

// ---- The test

TEST(Firewall, TheGuidesLimitHoldsRealConnectionsOfOneAddressOnlyAndNeverLoopback) {
  const std::string table = block_holding(LUMEKS_SERVING_MD, "table inet lumeks");
  ASSERT_FALSE(table.empty()) << LUMEKS_SERVING_MD << " shows no block with the nftables table `inet lumeks`";
  const int port = number_after(table, "tcp dport");
  const int limit = number_after(table, "ct count over");
  ASSERT_GT(port, 0) << "the table names no port:\n" << table;
  ASSERT_GT(limit, 0) << "the table names no count:\n" << table;
  if (access(NFT, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(NFT) + " is missing (nftables)");
  if (access(IP, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(IP) + " is missing (iproute2)");

  // The line the guide adds to /etc/nftables.conf, its directory this test's own.
  std::smatch include;
  const std::string guide = testing::read_file(LUMEKS_SERVING_MD);
  ASSERT_TRUE(std::regex_search(guide, include, std::regex(R"(echo '(include "/etc/nftables\.d/[^"]*")' >> /etc/nftables\.conf)")))
      << "the guide adds no include line to /etc/nftables.conf";
  testing::TempDir dir("lumeks-nft");
  mkdir((dir.path() + "/nftables.d").c_str(), 0755);
  std::string include_line = include[1];
  include_line.replace(include_line.find("/etc/"), 5, dir.path() + "/");
  const Trial trial{dir.path() + "/nftables.d/lumeks.nft", dir.path() + "/nftables.conf", dir.path() + "/forger.nft",
                    block_holding(LUMEKS_SERVING_MD, "net.netfilter."), port, limit};
  testing::write_file(trial.ruleset_file, table);
  testing::write_file(trial.boot_file, std::string(DEBIANS_NFTABLES_CONF) + include_line + "\n");
  testing::write_file(trial.forger_file, "table ip forger {\n  chain input {\n    type filter hook input priority filter;\n"
                                         "    tcp dport " + std::to_string(FORGED_PORTS) + "-65535 tcp flags & (syn|ack) == syn|ack counter drop\n"
                                         "    tcp dport " + std::to_string(FORGED_PORTS) + "-65535 drop\n  }\n}\n");
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    close(report[0]);
    _exit(trial_in_namespaces(trial, report[1]));
  }
  close(report[1]);
  const auto status = testing::reap_by(child, {.deadline = std::chrono::steady_clock::now() + 60s, .whole_group = true});
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(report[0]);
  ASSERT_TRUE(status.has_value()) << "the trial did not end within 60 s; it had reported:\n" << text;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == NO_NAMESPACE) {
    LUMEKS_SKIP_WITHOUT_TOOL("no network namespace of the test's own: " + text);
  }
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;

  std::ostringstream expected;
  expected << "127.0.0.1 on lo: " << limit + 5 << " of " << limit + 5 << " accepted\n"
           << "forged SYNs from " << PUPIL << " answered, and the answers dropped: " << limit + 5 << "\n";
  for (int i = 1; i <= limit; ++i) expected << PUPIL << " #" << i << ": accepted\n";
  expected << PUPIL << " #" << limit + 1 << ": reset\n"
           << CLASSMATE << " #1: accepted\n"
           << PUPIL << " after one ended: accepted\n";
  EXPECT_EQ(text, expected.str()) << "with the table\n" << table;
}

}  // namespace
}  // namespace lumeks::ssh
