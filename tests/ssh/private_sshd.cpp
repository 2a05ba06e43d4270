#include "ssh/private_sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "end_to_end/processes.hpp"
#include "support/files.hpp"
#include "support/reaper.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::ssh {
namespace {

using namespace std::chrono_literals;

constexpr char SSHD[] = "/usr/sbin/sshd";
constexpr char HOST_ALIAS[] = "lumeks-test";
// What the guide names, replaced by the test's own.
constexpr std::string_view GUIDE_USER = "Match User quiz";
constexpr std::string_view GUIDE_BINARY = "/usr/games/lumeks";
constexpr std::string_view GUIDE_ALSA = "ALSA_CONFIG_PATH=/dev/null";
constexpr std::string_view GUIDE_KEYS = "/etc/lumeks/authorized_keys";
constexpr std::string_view GUIDE_IDLE = "LUMEKS_IDLE_MINUTES=30";

// Runs a program to its end; true when it exited with 0.
bool run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  const int status = testing::reap(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void all_below(pid_t pid, std::vector<pid_t>& out) {
  for (const pid_t child : e2e::child_processes(pid)) {
    out.push_back(child);
    all_below(child, out);
  }
}

std::string command_name(pid_t pid) {
  std::string name = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::optional<std::string> sshd_unavailable() {
  if (access(SSHD, X_OK) != 0) return std::string(SSHD) + " is missing (openssh-server)";
  for (const char* tool : {"ssh", "ssh-keygen"}) {
    if (!on_path(tool)) return std::string(tool) + " is missing (openssh-client)";
  }
  if (geteuid() == 0 && getpwnam("sshd") == nullptr) return "sshd's privilege separation user is missing";
  const passwd* me = getpwuid(geteuid());
  if (me == nullptr) return "the tests' user has no account entry";
  // sshd runs the forced command through the account's shell.
  const std::string shell = me->pw_shell != nullptr ? me->pw_shell : "";
  if (shell.empty() || shell.ends_with("nologin") || shell.ends_with("false") || access(shell.c_str(), X_OK) != 0) {
    return "the tests' user has no shell to run a forced command";
  }
  return std::nullopt;
}

void replace_once(std::string& text, std::string_view what, const std::string& with) {
  const auto at = text.find(what);
  if (at == std::string::npos) throw std::runtime_error("the guide's text no longer holds \"" + std::string(what) + "\"");
  text.replace(at, what.size(), with);
}

// A port nobody listens on just now; sshd may still lose it to another program, so start()
// is tried again with a fresh one.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string block_after(const std::string& serving_md, std::string_view name) {
  const std::string guide = testing::read_file(serving_md);
  const auto named = guide.find(name);
  if (named == std::string::npos) throw std::runtime_error(serving_md + " does not name " + std::string(name));
  const auto fence = guide.find("\n```", named);
  const auto body = fence == std::string::npos ? fence : guide.find('\n', fence + 1);
  const auto end = body == std::string::npos ? body : guide.find("\n```", body);
  if (end == std::string::npos) throw std::runtime_error(serving_md + " shows no block after " + std::string(name));
  return guide.substr(body + 1, end - body);
}

std::string drop_in_from(const std::string& serving_md) {
  return block_after(serving_md, "/etc/ssh/sshd_config.d/lumeks.conf");
}

PrivateSshd::PrivateSshd(const SshdOptions& options) {
  dir_ = testing::make_temp_dir("lumeks-ssh");
  const passwd* me = getpwuid(geteuid());
  user_ = me != nullptr ? me->pw_name : "";
  try {
    // As root sshd insists on its privilege separation directory; the package makes it at boot,
    // which a fresh container never had.
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) mkdir("/run/sshd", 0755);
    for (const char* key : {"host_key", "client_key"}) {
      if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "lumeks-test", "-f", path(key)})) {
        throw std::runtime_error("ssh-keygen failed");
      }
    }
    std::filesystem::copy_file(path("client_key.pub"), path("authorized_keys"));
    testing::write_file(path("known_hosts"), std::string(HOST_ALIAS) + " " + testing::read_file(path("host_key.pub")));
    // No sound from any quiz of a test: the default PCM discards what it is given.
    testing::write_file(path("alsa.conf"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    std::string drop_in = drop_in_from(options.serving_md);
    replace_once(drop_in, GUIDE_USER, "Match User " + user_);
    replace_once(drop_in, GUIDE_BINARY, options.binary);
    // The tests run as whatever account runs them, and its shell is often bash, which Debian
    // builds to read ~/.bashrc for a command from sshd (the guide's account has /bin/sh): a bash
    // that thinks it is not the first shell reads none, so the user's files stay out of it.
    replace_once(drop_in, GUIDE_ALSA, "ALSA_CONFIG_PATH=" + path("alsa.conf") + " SHLVL=1");
    if (!options.idle_minutes.empty()) {
      replace_once(drop_in, GUIDE_IDLE, "LUMEKS_IDLE_MINUTES=" + options.idle_minutes);
    }
    testing::write_file(path("lumeks.conf"), drop_in);
    for (std::size_t i = 0; i < options.more_drop_ins.size(); ++i) {
      std::string more = block_after(options.serving_md, options.more_drop_ins[i]);
      replace_once(more, GUIDE_USER, "Match User " + user_);
      while (more.find(GUIDE_KEYS) != std::string::npos) replace_once(more, GUIDE_KEYS, path("authorized_keys"));
      testing::write_file(path("more-" + std::to_string(i) + ".conf"), more);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_files(options);
      if (start()) return;
    }
    throw std::runtime_error("sshd did not start:\n" + log());
  } catch (...) {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PrivateSshd::~PrivateSshd() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PrivateSshd::write_files(const SshdOptions& options) {
  std::string config;
  // Where a Debian server reads its drop-ins: before its own lines.
  config += "Include " + path("lumeks.conf") + "\n";
  for (std::size_t i = 0; i < options.more_drop_ins.size(); ++i) {
    config += "Include " + path("more-" + std::to_string(i) + ".conf") + "\n";
  }
  config += "Port " + std::to_string(port_) + "\n";
  config += "ListenAddress 127.0.0.1\n";
  config += "HostKey " + path("host_key") + "\n";
  config += "PidFile none\n";
  config += "AuthorizedKeysFile " + (options.key_for_every_account ? path("authorized_keys") : "none") + "\n";
  // The temporary directory lies under the world-writable /tmp.
  config += "StrictModes no\n";
  config += "UsePAM no\n";
  config += "PasswordAuthentication no\n";
  config += "KbdInteractiveAuthentication no\n";
  config += "PermitRootLogin prohibit-password\n";
  // As a stock server has them, so that the drop-in is seen to take them away from the quiz.
  config += "X11Forwarding yes\n";
  config += "AllowAgentForwarding yes\n";
  config += "AllowTcpForwarding yes\n";
  config += "PermitUserRC yes\n";
  config += "AcceptEnv LANG LC_* BASH_ENV\n";
  config += "Subsystem sftp internal-sftp\n";
  for (const std::string& line : options.last_lines) config += line + "\n";
  testing::write_file(path("sshd_config"), config);

  std::string client;
  client += "Host " + std::string(HOST_ALIAS) + "\n";
  client += "  HostName 127.0.0.1\n";
  client += "  Port " + std::to_string(port_) + "\n";
  client += "  User " + user_ + "\n";
  client += "  HostKeyAlias " + std::string(HOST_ALIAS) + "\n";
  client += "  UserKnownHostsFile " + path("known_hosts") + "\n";
  client += "  GlobalKnownHostsFile /dev/null\n";
  client += "  StrictHostKeyChecking yes\n";
  client += "  IdentityFile " + path("client_key") + "\n";
  client += "  IdentitiesOnly yes\n";
  client += "  IdentityAgent none\n";
  client += "  BatchMode yes\n";
  client += "  ControlMaster no\n";
  client += "  ControlPath none\n";
  client += "  LogLevel ERROR\n";
  // The quiz's own keys only: ~. would end the connection from the client's side.
  client += "  EscapeChar none\n";
  client += "  SendEnv COLORTERM\n";
  client += "  ServerAliveInterval 0\n";
  testing::write_file(path("ssh_config"), client);
}

bool PrivateSshd::start() {
  const std::string log_path = path("sshd.log");
  const std::string config = path("sshd_config");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A quiz ended by Ctrl+\ must leave no core file in the account's home.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execl(SSHD, SSHD, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (log().find(listening) != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return false;
}

void stop_with_descendants(pid_t pid) {
  // Everything it started, found before it goes and they are handed to init.
  std::vector<pid_t> below;
  all_below(pid, below);
  std::vector<std::pair<pid_t, unsigned long long>> started;
  for (const pid_t child : below) {
    if (const auto stat = e2e::process_stat(child)) started.emplace_back(child, stat->start_time);
  }
  kill(pid, SIGTERM);
  for (const auto& [child, start_time] : started) {
    if (e2e::process_running(child, start_time)) kill(child, SIGTERM);
  }
  const auto give_up = std::chrono::steady_clock::now() + 3s;
  testing::reap_by(pid, {give_up});
  for (const auto& [child, start_time] : started) {
    while (e2e::process_running(child, start_time) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    if (e2e::process_running(child, start_time)) kill(child, SIGKILL);
  }
}

void PrivateSshd::stop() {
  if (pid_ <= 0) return;
  stop_with_descendants(pid_);
  pid_ = -1;
}

std::string PrivateSshd::client(std::string_view options, std::string_view command) const {
  std::string line = "ssh -F '" + path("ssh_config") + "' " + std::string(options) + " " + HOST_ALIAS;
  if (!command.empty()) line += " " + std::string(command);
  return line;
}

std::vector<std::string> PrivateSshd::client_arguments(const std::vector<std::string>& options,
                                                       std::string_view command) const {
  std::vector<std::string> argv = {"ssh", "-F", path("ssh_config")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back(HOST_ALIAS);
  if (!command.empty()) argv.emplace_back(command);
  return argv;
}

std::vector<std::pair<pid_t, std::string>> processes_below(pid_t pid) {
  std::vector<pid_t> below;
  if (pid > 0) all_below(pid, below);
  std::vector<std::pair<pid_t, std::string>> named;
  for (const pid_t child : below) named.emplace_back(child, command_name(child));
  return named;
}

std::vector<std::pair<pid_t, std::string>> PrivateSshd::processes() const { return processes_below(pid_); }

std::vector<pid_t> PrivateSshd::quizzes() const {
  std::vector<pid_t> found;
  for (const auto& [pid, name] : processes()) {
    if (name == "lumeks") found.push_back(pid);
  }
  return found;
}

std::optional<pid_t> PrivateSshd::wait_new_quiz(const std::vector<pid_t>& known, std::chrono::milliseconds deadline) const {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (const pid_t pid : quizzes()) {
      if (std::find(known.begin(), known.end(), pid) == known.end()) return pid;
    }
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> PrivateSshd::environment(pid_t pid) {
  const std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::string PrivateSshd::log() const { return testing::read_file(path("sshd.log")); }

}  // namespace lumeks::ssh
