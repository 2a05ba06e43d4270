/*
 * Turns the HAProxy block of the guide into a configuration for private addresses, runs it in a
 * forked child and removes all traces afterwards. The constructor writes the rewritten text to a
 * temporary directory, starts the master and waits for its start message. The child's output goes
 * to one log file there, and polling that file is how both a start and a reload are noticed.
 * Stopping comes before the directory is removed, on the failure path as well as in the
 * destructor.
 */
#include "ssh/private_haproxy.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ssh/private_sshd.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::ssh {
namespace {

using namespace std::chrono_literals;

constexpr char HAPROXY[] = "/usr/sbin/haproxy";
constexpr char CONFIG_PATH[] = "/etc/haproxy/haproxy.cfg";
// What the guide names, replaced by the caller's own.
constexpr char GUIDE_FRONT[] = "192.0.2.10";
constexpr std::string_view GUIDE_LOG = "log /dev/log local0";
constexpr std::string_view GUIDE_SOCKET = "/run/haproxy/admin.sock";
constexpr char STARTED[] = "Loading success.";

std::string endpoint_text(const Endpoint& at) { return at.address + ":" + std::to_string(at.port); }

// The backend's server lines (those whose address ends in `port`), made again for `servers` from
// the first of them: its name numbered on, its options kept.
std::string with_servers(const std::string& config, const std::string& port, const std::vector<Endpoint>& servers) {
  std::istringstream in(config);
  std::string out, first;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("server quiz");
    const auto address = line.find(' ', at + 7);
    const auto end = address == std::string::npos ? address : line.find(' ', address + 1);
    const bool a_server = at != std::string::npos && end != std::string::npos &&
                          line.substr(address + 1, end - address - 1).ends_with(":" + port);
    if (!a_server) {
      out += line + "\n";
      continue;
    }
    // The first server line has already been expanded into the whole list, so later ones for this
    // port are dropped.
    if (!first.empty()) continue;
    first = line;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // The text before `at` keeps the indentation, and the text from `end` starts with the space
      // that separates the options.
      out += line.substr(0, at) + "server quiz" + std::to_string(i + 1) + " " + endpoint_text(servers[i]) + line.substr(end) + "\n";
    }
  }
  if (first.empty()) throw std::runtime_error("the guide's HAProxy configuration has no server on port " + port);
  return out;
}

// HAProxy wants two descriptors a connection; where this process may not have as many as the
// guide's maxconn asks for (a container's limit), the limit is what it may have.
void fit_maxconn(std::string& config) {
  const auto at = config.find("maxconn ");
  if (at == std::string::npos) return;
  const auto number = at + 8;
  const auto end = config.find('\n', number);
  const long wanted = std::stol(config.substr(number, end - number));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // A hard limit of 4096 gives (4096 - 200) / 2 = 1948: a maxconn of 4000 becomes 1948, one of
  // 1000 stays.
  const long room = files.rlim_max == RLIM_INFINITY ? wanted : (static_cast<long>(files.rlim_max) - 200) / 2;
  if (room < wanted) config.replace(number, end - number, std::to_string(room));
}

}  // namespace

std::optional<std::string> haproxy_unavailable() {
  if (access(HAPROXY, X_OK) != 0) return std::string(HAPROXY) + " is missing (haproxy)";
  return std::nullopt;
}

std::string haproxy_config(const HaproxyOptions& options, const std::string& dir) {
  std::string config = block_after(options.serving_md, CONFIG_PATH);
  // The child's stderr is haproxy.log, so traffic lines land in the file that log() reads. Each
  // replacement throws when the guide's wording has changed.
  replace_once(config, GUIDE_LOG, "log stderr format raw local0");
  replace_once(config, GUIDE_SOCKET, dir + "/admin.sock");
  // The newline in the pattern makes the port end the line, so ":22" cannot match the start of a
  // longer port.
  replace_once(config, std::string("bind ") + GUIDE_FRONT + ":22\n", "bind " + endpoint_text(options.ssh_front) + "\n");
  replace_once(config, std::string("bind ") + GUIDE_FRONT + ":443\n", "bind " + endpoint_text(options.https_front) + "\n");
  config = with_servers(config, "22", options.ssh_servers);
  config = with_servers(config, "443", options.https_servers);
  fit_maxconn(config);
  return config;
}

PrivateHaproxy::PrivateHaproxy(const HaproxyOptions& options) {
  dir_ = testing::make_temp_dir("lumeks-haproxy");
  try {
    config_ = dir_ + "/haproxy.cfg";
    testing::write_file(config_, haproxy_config(options, dir_));
    const std::string log_path = dir_ + "/haproxy.log";
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (const int core : options.cpus) CPU_SET(core, &cores);
    // Opened before the fork so that a missing namespace can be thrown as an error; close-on-exec
    // keeps it out of HAProxy.
    const int network = options.network_namespace.empty()
                            ? -1
                            : open(("/run/netns/" + options.network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (!options.network_namespace.empty() && network < 0) {
      throw std::runtime_error("no network namespace " + options.network_namespace);
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      setsid();
      const int null = open("/dev/null", O_RDWR);
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, STDIN_FILENO);
      // Both streams share one open file and so one offset; neither overwrites the other.
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      if (!options.cpus.empty() && sched_setaffinity(0, sizeof cores, &cores) != 0) _exit(125);
      if (network >= 0 && setns(network, CLONE_NEWNET) != 0) _exit(124);
      // -W: a master and its worker, as Debian's service runs it; -db: in the foreground.
      execl(HAPROXY, HAPROXY, "-W", "-db", "-f", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (network >= 0) close(network);
    // Set before waiting, so that await_log() can notice an early exit and stop() can end the
    // child if the wait fails.
    master_ = pid;
    if (!await_log(STARTED, 1, 10s)) throw std::runtime_error("haproxy did not start:\n" + log());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the cleanup is repeated here.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PrivateHaproxy::~PrivateHaproxy() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivateHaproxy::stop() {
  // Also keeps -1 from reaching kill(), where it would address every process this one may signal.
  if (master_ <= 0) return;
  stop_with_descendants(master_);
  master_ = -1;
}

std::vector<pid_t> PrivateHaproxy::workers() const {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : processes_below(master_)) {
    if (name == "haproxy") found.push_back(pid);
  }
  return found;
}

void PrivateHaproxy::reload() {
  // Counted before the signal: with one start message in the log, the wait is for a second.
  // Counting afterwards could include the new worker's message and wait for one too many.
  const std::string text = log();
  int started = 0;
  for (auto at = text.find(STARTED); at != std::string::npos; at = text.find(STARTED, at + 1)) ++started;
  kill(master_, SIGUSR2);
  if (!await_log(STARTED, started + 1, 10s)) throw std::runtime_error("haproxy did not reload:\n" + log());
}

bool PrivateHaproxy::await_log(const std::string& text, int count, std::chrono::milliseconds deadline) const {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const std::string now = log();
    int seen = 0;
    for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    // Ended already (looked at, not reaped: stop() reaps it).
    siginfo_t ended{};
    // With WNOHANG, waitid also returns 0 while the master still runs; si_pid, zeroed beforehand,
    // tells the two cases apart.
    if (master_ > 0 && waitid(P_PID, static_cast<id_t>(master_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == master_) {
      return false;
    }
    // Checked after the log has been read, so even a zero deadline gets one look.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string PrivateHaproxy::log() const { return testing::read_file(dir_ + "/haproxy.log"); }

}  // namespace lumeks::ssh
