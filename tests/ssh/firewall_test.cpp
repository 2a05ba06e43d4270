// The guide's limit in the firewall, loaded with the real nft into a network namespace of the
// test's own: a listener on the guide's port there, the guide's number of connections held at
// once from one address, the next one refused, another address let in, and a seat given back
// when a connection ends. The machine's own ruleset and network are never touched: everything
// happens in a child that first leaves for a new namespace, which ends with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/reaper.hpp"
#include "support/required_tools.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::ssh {
namespace {

using namespace std::chrono_literals;

constexpr char NFT[] = "/usr/sbin/nft";
// The child's exit status when the kernel gives it no namespace of its own.
constexpr int NO_NAMESPACE = 3;
constexpr int CONNECT_MILLISECONDS = 2000;

// The fenced block of the guide that holds the table (the block may be indented in a list).
std::string table_block(const std::string& guide, std::string_view table) {
  const auto named = guide.find(table);
  if (named == std::string::npos) return {};
  const auto fence = guide.rfind("```", named);
  const auto end = guide.find("```", named);
  if (fence == std::string::npos || end == std::string::npos) return {};
  const auto body = guide.find('\n', fence) + 1;
  return guide.substr(body, guide.rfind('\n', end) + 1 - body);
}

int number_after(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern + R"(\s+(\d+))")) ? std::stoi(match[1]) : -1;
}

sockaddr_in address_of(const char* ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// ---- In the child, inside the namespace

struct Connection {
  int client = -1;
  int server = -1;
};

// A connection from `source` to the listener, as a client sees it: "accepted", "refused" (a
// reset), "no answer" (dropped), or the error. An accepted one is taken by the listener and held.
std::string connect_from(const char* source, int port, int listener, std::vector<Connection>& held) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in from = address_of(source, 0);
  const sockaddr_in to = address_of("127.0.0.1", port);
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
  pollfd ready{listener, POLLIN, 0};
  const int server = poll(&ready, 1, CONNECT_MILLISECONDS) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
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
  char byte = 0;
  pollfd wait{connection.server, POLLIN, 0};
  shutdown(connection.client, SHUT_WR);
  if (poll(&wait, 1, CONNECT_MILLISECONDS) != 1 || read(connection.server, &byte, 1) != 0) return false;
  close(connection.server);
  wait = {connection.client, POLLIN, 0};
  if (poll(&wait, 1, CONNECT_MILLISECONDS) != 1 || read(connection.client, &byte, 1) != 0) return false;
  close(connection.client);
  return true;
}

bool bring_up_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return up;
}

ino_t network_namespace() {
  struct stat status{};
  return stat("/proc/self/ns/net", &status) == 0 ? status.st_ino : 0;
}

// `nft -f file`; empty when it loaded, else what nft said.
std::string load_ruleset(const std::string& file) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execl(NFT, NFT, "-f", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  const int status = pid > 0 ? testing::reap(pid) : -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "nft -f failed: " + (said.empty() ? std::string("status ") + std::to_string(status) : said);
}

// The whole trial, reported line by line: "<what>: <outcome>"; an outcome that is no outcome
// ends the report with "error: ...".
int trial_in_a_namespace(const std::string& ruleset_file, int port, int limit, ino_t outside, int report) {
  std::ostringstream out;
  const auto finish = [&](int status) {
    const std::string text = out.str();
    if (write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    return status;
  };
  if (unshare(CLONE_NEWNET) != 0) {
    out << "error: unshare(CLONE_NEWNET): " << std::strerror(errno) << "\n";
    return finish(NO_NAMESPACE);
  }
  // Never load a ruleset but into a namespace of the test's own.
  if (network_namespace() == 0 || network_namespace() == outside) {
    out << "error: still in the machine's network namespace\n";
    return finish(1);
  }
  if (!bring_up_loopback()) {
    out << "error: lo not brought up: " << std::strerror(errno) << "\n";
    return finish(1);
  }
  if (const std::string failed = load_ruleset(ruleset_file); !failed.empty()) {
    out << "error: " << failed << "\n";
    return finish(1);
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = address_of("0.0.0.0", port);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      listen(listener, limit + 16) != 0) {
    out << "error: no listener on port " << port << ": " << std::strerror(errno) << "\n";
    return finish(1);
  }
  std::vector<Connection> held;
  for (int i = 1; i <= limit + 1; ++i) out << "127.0.0.1 #" << i << ": " << connect_from("127.0.0.1", port, listener, held) << "\n";
  out << "127.0.0.2 #1: " << connect_from("127.0.0.2", port, listener, held) << "\n";
  if (held.empty() || !end_connection(held.front())) {
    out << "error: no held connection ended cleanly\n";
    return finish(1);
  }
  out << "127.0.0.1 after one ended: " << connect_from("127.0.0.1", port, listener, held) << "\n";
  return finish(0);
}

// ---- The test

TEST(Firewall, TheGuidesLimitRefusesOneConnectionTooManyFromAnAddressAndNoOtherAddress) {
  const std::string table = table_block(testing::read_file(LUMEKS_SERVING_MD), "table inet lumeks");
  ASSERT_FALSE(table.empty()) << LUMEKS_SERVING_MD << " shows no block with the nftables table `inet lumeks`";
  const int port = number_after(table, "tcp dport");
  const int limit = number_after(table, "ct count over");
  ASSERT_GT(port, 0) << "the table names no port:\n" << table;
  ASSERT_GT(limit, 0) << "the table names no count:\n" << table;
  if (access(NFT, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(NFT) + " is missing (nftables)");

  testing::TempDir dir("lumeks-nft");
  const std::string ruleset = dir.path() + "/lumeks.nft";
  testing::write_file(ruleset, table);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const ino_t outside = network_namespace();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    close(report[0]);
    _exit(trial_in_a_namespace(ruleset, port, limit, outside, report[1]));
  }
  close(report[1]);
  const auto status = testing::reap_by(child, {.deadline = std::chrono::steady_clock::now() + 30s, .whole_group = true});
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(report[0]);
  ASSERT_TRUE(status.has_value()) << "the trial did not end within 30 s; it had reported:\n" << text;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == NO_NAMESPACE) {
    LUMEKS_SKIP_WITHOUT_TOOL("no network namespace of the test's own: " + text);
  }
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;

  std::ostringstream expected;
  for (int i = 1; i <= limit; ++i) expected << "127.0.0.1 #" << i << ": accepted\n";
  expected << "127.0.0.1 #" << limit + 1 << ": refused\n"
           << "127.0.0.2 #1: accepted\n"
           << "127.0.0.1 after one ended: accepted\n";
  EXPECT_EQ(text, expected.str()) << "with the table\n" << table;
}

}  // namespace
}  // namespace lumeks::ssh
