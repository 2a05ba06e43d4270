/*
 * Builds two joined network namespaces for a test and runs tools inside them. make_namespaces
 * creates the namespaces, keeps a descriptor for each, and hands the wiring to run_tool as a list
 * of ip commands. run_tool wraps run_in, which forks, enters the chosen namespace in the child
 * alone and collects the output through a pipe. Errors travel as strings, where empty means
 * success. apply_sysctls writes to whichever namespace the caller is in, so it belongs after
 * make_namespaces.
 */
#include "ssh/test_namespaces.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/reaper.hpp"

namespace lumeks::ssh {
namespace {

// Works on the lo of the namespace the calling thread is in at that moment, so make_namespaces
// calls it once in each. The flags are read first and written back with IFF_UP added, which keeps
// the others as they were.
bool bring_up_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return up;
}

// The inode number identifies a namespace: two paths that lead to the same one give the same
// number. 0 means the path could not be examined.
ino_t namespace_id(const std::string& path) {
  struct stat status{};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

int open_namespace() { return open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC); }

// Names the descriptor through this process's own pid, because the path is resolved by another
// process (ip), for which /proc/self would be itself.
std::string fd_path(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace

std::string make_namespaces(Namespaces& ns, const std::vector<std::string>& client_addresses, bool& unavailable) {
  unavailable = false;
  ns.outside = open_namespace();
  // Only a failure here counts as unavailable; every later failure leaves the flag false and is
  // reported as an error.
  if (unshare(CLONE_NEWNET) != 0) {
    unavailable = true;
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  ns.server = open_namespace();
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  ns.client = open_namespace();
  // The second unshare left the thread in the client's namespace, so this is the client's lo; the
  // setns below then returns to the server's.
  if (!bring_up_loopback()) return std::string("the client's lo not brought up: ") + std::strerror(errno);
  if (setns(ns.server, CLONE_NEWNET) != 0) return std::string("setns: ") + std::strerror(errno);
  // Never go on but in a namespace of the test's own.
  const ino_t here = namespace_id("/proc/self/ns/net");
  if (here == 0 || here == namespace_id(fd_path(ns.outside)) || here == namespace_id(fd_path(ns.client))) {
    return "still in the machine's network namespace";
  }
  if (!bring_up_loopback()) return std::string("lo not brought up: ") + std::strerror(errno);
  // The order matters: the first command creates both ends and puts the peer straight into the
  // client's namespace, and the later ones address links that must exist by then. -1 runs a
  // command in the server's namespace, where the caller now is.
  std::vector<std::pair<std::vector<std::string>, int>> steps = {
      {{IP, "link", "add", SERVER_LINK, "type", "veth", "peer", "name", CLIENT_LINK, "netns", fd_path(ns.client)}, -1},
      {{IP, "address", "add", std::string(SERVER_ADDRESS) + "/24", "dev", SERVER_LINK}, -1},
      {{IP, "link", "set", SERVER_LINK, "up"}, -1}};
  for (const std::string& address : client_addresses) {
    steps.push_back({{IP, "address", "add", address + "/24", "dev", CLIENT_LINK}, ns.client});
  }
  steps.push_back({{IP, "link", "set", CLIENT_LINK, "up"}, ns.client});
  for (const auto& [argv, where] : steps) {
    if (const std::string failed = run_tool(argv, where); !failed.empty()) return failed;
  }
  return {};
}

ToolRun run_in(std::vector<std::string> argv, int where, bool errors) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {false, "no pipe"};
  std::vector<char*> pointers;
  // The pointers refer into argv's own strings, which must not change until execv; they are
  // gathered before fork so that the child allocates nothing.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 126 tells a namespace that could not be entered from 127, a tool that could not be executed.
    if (where >= 0 && setns(where, CLONE_NEWNET) != 0) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    if (errors) dup2(out[1], STDERR_FILENO);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read loop would never see the
  // end of the output.
  close(out[1]);
  ToolRun run;
  char buffer[512];
  // Reads to the end before reaping; a tool that printed more than the pipe holds would otherwise
  // block while the parent waited for it.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) run.said.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  const int status = pid > 0 ? testing::reap(pid) : -1;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // This is the raw wait status, not the exit code: a silent exit with 127 reads "status 32512"
  // (127 * 256). A failed fork gives "status -1".
  if (!run.ok && run.said.empty()) run.said = "status " + std::to_string(status);
  return run;
}

std::string run_tool(const std::vector<std::string>& argv, int where) {
  const ToolRun run = run_in(argv, where);
  if (run.ok) return {};
  std::string line;
  for (const std::string& arg : argv) line += arg + " ";
  return line + "failed: " + run.said;
}

std::string apply_sysctls(const std::string& lines) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    // The whole line must match, so blank lines, comments and values of more than one word are
    // passed over without an error.
    if (!std::regex_match(line, match, std::regex(R"(\s*([a-z0-9_.]+)\s*=\s*(\S+)\s*)"))) continue;
    // Only the network's settings, which are each namespace's own: never the machine's.
    if (!match[1].str().starts_with("net.")) return match[1].str() + " is not a setting of the network namespace";
    std::string path = "/proc/sys/" + match[1].str();
    // For example, net.ipv4.ip_forward becomes /proc/sys/net/ipv4/ip_forward.
    std::replace(path.begin(), path.end(), '.', '/');
    std::ofstream file(path);
    // The flush makes the write happen now, so that a value the kernel refuses shows in the
    // stream's state. Settings from earlier lines stay written.
    if (!(file << match[2].str() << "\n" << std::flush)) return "cannot set " + match[1].str() + " in the namespace";
  }
  return {};
}

int number_after(const std::string& text, const std::string& pattern) {
  std::smatch match;
  // The number is read as group 1, so `pattern` must have no capturing group of its own. With
  // "packets", the text "packets 12 bytes" gives 12.
  return std::regex_search(text, match, std::regex(pattern + R"(\s+(\d+))")) ? std::stoi(match[1]) : -1;
}

}  // namespace lumeks::ssh
