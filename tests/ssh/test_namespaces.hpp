// Network namespaces of a test's own, for the tests of the guide's firewall and of a player cut
// off: a server namespace and a client namespace joined by a veth pair, tools run in either, the
// guide's kernel settings written into one. Whoever makes them moves into the server's; the
// machine's own network is never touched, and the namespaces end with the last process or
// descriptor holding them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumeks::ssh {

inline constexpr char NFT[] = "/usr/sbin/nft";
inline constexpr char IP[] = "/usr/sbin/ip";
// The server's end of the link; the client's addresses are in the same /24.
inline constexpr char SERVER_ADDRESS[] = "10.203.0.1";
// The two ends' interface names (each in its own namespace, so no other run's).
inline constexpr char SERVER_LINK[] = "lumeks-s";
inline constexpr char CLIENT_LINK[] = "lumeks-c";

// Descriptors of the namespaces: the one the caller came from, the server's and the client's.
struct Namespaces {
  int outside = -1;
  int server = -1;
  int client = -1;
};

// Makes both namespaces, the client's with `client_addresses`, and moves the caller (its thread)
// into the server's; empty when done, else why not. `unavailable` says the kernel gave none.
std::string make_namespaces(Namespaces& ns, const std::vector<std::string>& client_addresses, bool& unavailable);

// A tool run to its end in the namespace `where` (-1: the caller's): whether it exited with 0,
// and what it printed (and, with `errors`, what it said on its standard error).
struct ToolRun {
  bool ok = false;
  std::string said;
};
ToolRun run_in(std::vector<std::string> argv, int where = -1, bool errors = true);
// Empty when the tool exited with 0, else its command line and what it said.
std::string run_tool(const std::vector<std::string>& argv, int where = -1);

// The guide's settings for the kernel (`name = value` lines, each a net.* one) written into the
// caller's network namespace; empty when done, else what failed.
std::string apply_sysctls(const std::string& lines);

// The number after `pattern` (a regular expression) in `text`, or -1.
int number_after(const std::string& text, const std::string& pattern);

}  // namespace lumeks::ssh
