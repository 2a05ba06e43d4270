#include "ssh/private_sshd.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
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
constexpr std::string_view GUIDE_ALSA = "ALSA_CONFIG_PATH=/dev/null";
constexpr std::string_view GUIDE_KEYS = "/etc/lumeks/authorized_keys";
constexpr std::string_view GUIDE_IDLE = "LUMEKS_IDLE_MINUTES=30";
constexpr char GUIDE_ACCOUNT[] = "quiz";
constexpr char DROP_IN_PATH[] = "/etc/ssh/sshd_config.d/lumeks.conf";
constexpr char LIMITS_PATH[] = "/etc/security/limits.d/lumeks.conf";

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

// The program the forced command names (its first absolute path), whatever else the line says.
void replace_program(std::string& drop_in, const std::string& binary) {
  const auto line = drop_in.find("ForceCommand ");
  const auto path = line == std::string::npos ? line : drop_in.find('/', line);
  const auto end = path == std::string::npos ? path : drop_in.find_first_of(" \t\n", path);
  if (path == std::string::npos || end == std::string::npos) throw std::runtime_error("the drop-in forces no program");
  drop_in.replace(path, end - path, binary);
}

// The lines of an account file without those of `name`, which the test's own replaces.
std::string without_entry(const std::string& file, const std::string& name) {
  std::istringstream in(testing::read_file(file));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name + ":")) kept += line + "\n";
  }
  return kept;
}

// Where the guide accounts' ids are claimed: one directory for the whole machine, whatever
// TMPDIR each run has.
constexpr char ID_CLAIMS[] = "/run/lock";

// Whether a process runs as `id` now (the owner of its /proc directory).
bool id_in_use(unsigned id) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    struct stat info{};
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) &&
        stat(entry.path().c_str(), &info) == 0 && info.st_uid == id) {
      return true;
    }
  }
  return false;
}

// Holds `id` for this process by a lock on its file; -1 where another holds it. The lock goes
// with the process, however it ends; a file found unlinked after the lock was taken is a claim
// just given up, and counts as held.
int claim(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat held{}, named{};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// An id that neither the users nor the groups have, among the system ones as adduser --system
// takes, that no process runs as; picked at random and claimed while this sshd runs. The
// account's process limit counts every process of its id, and another private sshd (a bench, a
// copy of the suite beside this one) makes its account, which these files do not show, with a
// free id too.
unsigned PrivateSshd::claim_free_system_id() {
  std::random_device seed;
  std::mt19937 random(seed());
  const bool claims = access(ID_CLAIMS, W_OK) == 0;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const unsigned id = 100 + random() % 900;
    if (getpwuid(id) != nullptr || getgrgid(id) != nullptr) continue;
    if (claims) {
      const std::string path = std::string(ID_CLAIMS) + "/lumeks-guide-id-" + std::to_string(id);
      const int fd = claim(path);
      if (fd < 0) continue;
      id_claim_ = fd;
      id_claim_path_ = path;
    }
    if (!id_in_use(id)) return id;
    release_id();
  }
  throw std::runtime_error("no free system id");
}

void PrivateSshd::release_id() {
  if (id_claim_ < 0) return;
  unlink(id_claim_path_.c_str());
  close(id_claim_);
  id_claim_ = -1;
}

namespace {

std::string random_password() {
  unsigned char bytes[12];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string password;
  for (const unsigned char b : bytes) password += DIGITS[b % 36];
  return password;
}

// The hash the guide has chpasswd make ("chpasswd -c SHA512 -s 5000"), or where it names none,
// as Debian's passwd makes it (yescrypt, pam_unix's setting).
std::string password_hash(const std::string& password, const std::string& serving_md) {
  const std::string guide = testing::read_file(serving_md);
  constexpr std::string_view SHA512 = "chpasswd -c SHA512 -s ";
  const auto named = guide.find(SHA512);
  const std::string prefix = named == std::string::npos ? "$y$" : "$6$";
  const unsigned long rounds = named == std::string::npos ? 0 : std::stoul(guide.substr(named + SHA512.size()));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix.c_str(), rounds, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("crypt_gensalt failed");
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt failed");
  return hash;
}

// The number that ends the line of `item` in a limits file: where it stands and how long it is.
std::pair<std::size_t, std::size_t> limit_value(const std::string& limits, std::string_view item) {
  const auto at = limits.find(" " + std::string(item) + " ");
  const auto end = at == std::string::npos ? at : limits.find('\n', at);
  const auto start = end == std::string::npos ? end : limits.find_last_not_of("0123456789", end - 1) + 1;
  if (start == std::string::npos || start >= end) throw std::runtime_error("the limits file sets no " + std::string(item));
  return {start, end - start};
}

// maxlogins becomes `seats`, nproc grows in proportion.
void scale_seats(std::string& limits, int seats) {
  const auto [logins_at, logins_length] = limit_value(limits, "maxlogins");
  const long logins = std::stol(limits.substr(logins_at, logins_length));
  if (limits.find(" nproc ") == std::string::npos) {
    limits.replace(logins_at, logins_length, std::to_string(seats));
    return;
  }
  const auto [nproc_at, nproc_length] = limit_value(limits, "nproc");
  const long nproc = std::stol(limits.substr(nproc_at, nproc_length));
  // The later one first, so that the earlier position still holds.
  const auto replace = [&](std::size_t at, std::size_t length, long value) { limits.replace(at, length, std::to_string(value)); };
  if (nproc_at > logins_at) {
    replace(nproc_at, nproc_length, nproc * seats / logins);
    replace(logins_at, logins_length, seats);
  } else {
    replace(logins_at, logins_length, seats);
    replace(nproc_at, nproc_length, nproc * seats / logins);
  }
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

std::optional<std::string> guide_account_unavailable() {
  if (geteuid() != 0) return std::string("the guide's account needs root (a mount namespace of sshd's own)");
  if (access("/etc/pam.d/sshd", R_OK) != 0) return std::string("/etc/pam.d/sshd is missing (openssh-server)");
  if (access("/bin/sh", X_OK) != 0) return std::string("/bin/sh is missing");
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("no mount namespace may be made here");
  return std::nullopt;
}

void replace_once(std::string& text, std::string_view what, const std::string& with) {
  const auto at = text.find(what);
  if (at == std::string::npos) throw std::runtime_error("the guide's text no longer holds \"" + std::string(what) + "\"");
  text.replace(at, what.size(), with);
}

std::string greeting_on(int fd, std::chrono::milliseconds deadline) {
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (fd >= 0 && got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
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
  // The fence may be indented, in a list; the block's lines lose that indentation.
  const auto fence = guide.find("```", named);
  const auto line_start = fence == std::string::npos ? fence : guide.rfind('\n', fence) + 1;
  const auto body = fence == std::string::npos ? fence : guide.find('\n', fence);
  const auto end = body == std::string::npos ? body : guide.find("```", body);
  if (end == std::string::npos) throw std::runtime_error(serving_md + " shows no block after " + std::string(name));
  const std::size_t indent = fence - line_start;
  std::istringstream lines(guide.substr(body + 1, guide.rfind('\n', end) - body));
  std::string block;
  for (std::string line; std::getline(lines, line);) block += (line.size() >= indent ? line.substr(indent) : line) + "\n";
  return block;
}

std::string block_holding(const std::string& serving_md, std::string_view text) {
  // Fence by fence, so that the prose around a block may name the text too.
  std::istringstream guide(testing::read_file(serving_md));
  bool inside = false;
  std::string body;
  for (std::string line; std::getline(guide, line);) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || line.compare(first, 3, "```") != 0) {
      if (inside) body += line + "\n";
      continue;
    }
    if (inside && body.find(text) != std::string::npos) return body;
    inside = !inside;
    body.clear();
  }
  return {};
}

std::string drop_in_from(const std::string& serving_md) { return block_after(serving_md, DROP_IN_PATH); }

PrivateSshd::PrivateSshd(const SshdOptions& options) {
  dir_ = testing::make_temp_dir("lumeks-ssh");
  const passwd* me = getpwuid(geteuid());
  guide_ = options.guide_account;
  user_ = guide_ ? GUIDE_ACCOUNT : me != nullptr ? me->pw_name : "";
  try {
    // As root sshd insists on its privilege separation directory; the package makes it at boot,
    // which a fresh container never had.
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) mkdir("/run/sshd", 0755);
    for (const char* key : {"host_key", "client_key"}) {
      if (key == std::string_view("host_key") && !options.host_key.empty()) {
        std::filesystem::copy_file(options.host_key, path(key));
        std::filesystem::copy_file(options.host_key + ".pub", path("host_key.pub"));
        chmod(path(key).c_str(), 0600);
        continue;
      }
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
    replace_program(drop_in, options.binary);
    if (!options.force_command.empty()) {
      const auto value = drop_in.find("ForceCommand ") + std::string_view("ForceCommand ").size();
      drop_in.replace(value, drop_in.find('\n', value) - value, options.force_command);
    }
    if (guide_) {
      write_guide_files(options);
      replace_once(drop_in, GUIDE_ALSA, "ALSA_CONFIG_PATH=" + path("alsa.conf"));
    } else {
      // The tests run as whatever account runs them, and its shell is often bash, which Debian
      // builds to read ~/.bashrc for a command from sshd (the guide's account has /bin/sh): a
      // bash that thinks it is not the first shell reads none, so the user's files stay out of it.
      replace_once(drop_in, GUIDE_ALSA, "ALSA_CONFIG_PATH=" + path("alsa.conf") + " SHLVL=1");
    }
    if (!options.idle_minutes.empty()) {
      replace_once(drop_in, GUIDE_IDLE, "LUMEKS_IDLE_MINUTES=" + options.idle_minutes);
    }
    testing::write_file(path("lumeks.conf"), drop_in);
    for (std::size_t i = 0; i < options.more_drop_ins.size(); ++i) {
      std::string more = block_after(options.serving_md, options.more_drop_ins[i]);
      if (more.find(GUIDE_USER) != std::string::npos) replace_once(more, GUIDE_USER, "Match User " + user_);
      while (more.find(GUIDE_KEYS) != std::string::npos) replace_once(more, GUIDE_KEYS, path("authorized_keys"));
      testing::write_file(path("more-" + std::to_string(i) + ".conf"), more);
    }
    network_namespace_ = options.network_namespace;
    address_ = options.address;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = options.port > 0 ? options.port : free_port();
      cpus_ = options.cpus;
      write_files(options);
      if (start()) return;
    }
    throw std::runtime_error("sshd did not start:\n" + log());
  } catch (...) {
    stop();
    release_id();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PrivateSshd::~PrivateSshd() {
  stop();
  release_id();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The account quiz as the guide makes it, for sshd's namespace only: an entry in copies of the
// account files, a home that root owns, a password of this run's own; the guide's limits file.
void PrivateSshd::write_guide_files(const SshdOptions& options) {
  // The account must reach the quiz's sound configuration; the directory is listed to nobody.
  chmod(dir_.c_str(), 0711);
  chmod(path("alsa.conf").c_str(), 0644);
  mkdir(path("home").c_str(), 0755);
  mkdir(path("limits.d").c_str(), 0755);
  const unsigned id = claim_free_system_id();
  const std::string ids = std::to_string(id);
  password_ = options.password.empty() ? random_password() : options.password;
  testing::write_file(path("passwd"), without_entry("/etc/passwd", GUIDE_ACCOUNT) + GUIDE_ACCOUNT + ":x:" + ids + ":" +
                                          ids + "::" + path("home") + ":/bin/sh\n");
  testing::write_file(path("group"), without_entry("/etc/group", GUIDE_ACCOUNT) + GUIDE_ACCOUNT + ":x:" + ids + ":\n");
  testing::write_file(path("shadow"), without_entry("/etc/shadow", GUIDE_ACCOUNT) + GUIDE_ACCOUNT + ":" +
                                          password_hash(password_, options.serving_md) + ":19000:0:99999:7:::\n");
  chmod(path("passwd").c_str(), 0644);
  chmod(path("group").c_str(), 0644);
  chmod(path("shadow").c_str(), 0640);
  std::string limits = block_after(options.serving_md, LIMITS_PATH);
  for (const auto& [what, with] : options.limits_changes) replace_once(limits, what, with);
  if (options.seats > 0) scale_seats(limits, options.seats);
  testing::write_file(path("limits.d/lumeks.conf"), limits);
  chmod(path("limits.d/lumeks.conf").c_str(), 0644);
  // A player at the password prompt: the client asks this program, which answers after the
  // pause the client's environment gives it.
  testing::write_file(path("askpass"), "#!/bin/sh\nsleep \"${LUMEKS_PASSWORD_DELAY:-0}\"\nprintf '%s\\n' '" + password_ + "'\n");
  chmod(path("askpass").c_str(), 0700);
}

void PrivateSshd::write_files(const SshdOptions& options) {
  std::string config;
  // Where a Debian server reads its drop-ins (sshd_config.d/*.conf): before its own lines, in
  // the order of their names as glob(3) sorts them in sshd's C locale, byte by byte.
  std::vector<std::pair<std::string, std::string>> drop_ins = {
      {std::filesystem::path(DROP_IN_PATH).filename().string(), path("lumeks.conf")}};
  for (std::size_t i = 0; i < options.more_drop_ins.size(); ++i) {
    drop_ins.emplace_back(std::filesystem::path(options.more_drop_ins[i]).filename().string(),
                          path("more-" + std::to_string(i) + ".conf"));
  }
  std::sort(drop_ins.begin(), drop_ins.end());
  for (const auto& [name, file] : drop_ins) config += "Include " + file + "\n";
  config += "Port " + std::to_string(port_) + "\n";
  config += "ListenAddress " + address_ + "\n";
  config += "HostKey " + path("host_key") + "\n";
  config += "PidFile none\n";
  if (guide_) {
    // What Debian's own sshd_config says besides its comments.
    config += "KbdInteractiveAuthentication no\n";
    config += "UsePAM yes\n";
    config += "X11Forwarding yes\n";
    config += "PrintMotd no\n";
    config += "AcceptEnv LANG LC_*\n";
    config += "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  } else {
    config += "AuthorizedKeysFile " + (options.key_for_every_account ? path("authorized_keys") : "none") + "\n";
  }
  // The temporary directory lies under the world-writable /tmp.
  if (!guide_) config += "StrictModes no\n";
  if (!guide_) config += "UsePAM no\n";
  if (!guide_) {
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
  }
  for (const std::string& line : options.last_lines) config += line + "\n";
  testing::write_file(path("sshd_config"), config);

  testing::write_file(path("ssh_config"), client_config(address_, port_, path("known_hosts")));
}

const char* PrivateSshd::host_alias() { return HOST_ALIAS; }

std::string PrivateSshd::client_config(const std::string& host, int port, const std::string& known_hosts,
                                       bool accept_new) const {
  std::string client;
  client += "Host " + std::string(HOST_ALIAS) + "\n";
  client += "  HostName " + host + "\n";
  client += "  Port " + std::to_string(port) + "\n";
  client += "  User " + user_ + "\n";
  client += "  HostKeyAlias " + std::string(HOST_ALIAS) + "\n";
  client += "  UserKnownHostsFile " + known_hosts + "\n";
  client += "  GlobalKnownHostsFile /dev/null\n";
  client += std::string("  StrictHostKeyChecking ") + (accept_new ? "accept-new" : "yes") + "\n";
  if (guide_) {
    // As a player logs in: the password, typed when asked.
    client += "  PreferredAuthentications password\n";
    client += "  PubkeyAuthentication no\n";
    client += "  NumberOfPasswordPrompts 1\n";
  } else {
    client += "  IdentityFile " + path("client_key") + "\n";
    client += "  IdentitiesOnly yes\n";
    client += "  BatchMode yes\n";
  }
  client += "  IdentityAgent none\n";
  client += "  ControlMaster no\n";
  client += "  ControlPath none\n";
  client += "  LogLevel ERROR\n";
  // The quiz's own keys only: ~. would end the connection from the client's side.
  client += "  EscapeChar none\n";
  client += "  SendEnv COLORTERM\n";
  client += "  ServerAliveInterval 0\n";
  return client;
}

bool PrivateSshd::start() {
  const std::string log_path = path("sshd.log");
  const std::string config = path("sshd_config");
  // Made before fork: after it, only plain system calls.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  for (const int core : cpus_) CPU_SET(core, &cores);
  struct Bind {
    std::string from, onto;
  };
  const std::vector<Bind> binds = {{path("passwd"), "/etc/passwd"},
                                   {path("group"), "/etc/group"},
                                   {path("shadow"), "/etc/shadow"},
                                   {path("limits.d"), "/etc/security/limits.d"}};
  // The server's own network, where it has one: entered by the child before sshd starts.
  const int network = network_namespace_.empty() ? -1 : open(("/run/netns/" + network_namespace_).c_str(), O_RDONLY | O_CLOEXEC);
  if (!network_namespace_.empty() && network < 0) throw std::runtime_error("no network namespace " + network_namespace_);
  const group* utmp_group = getgrnam("utmp");
  const gid_t utmp_gid = utmp_group != nullptr ? utmp_group->gr_gid : 0;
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
    if (!cpus_.empty() && sched_setaffinity(0, sizeof cores, &cores) != 0) _exit(125);
    if (network >= 0 && setns(network, CLONE_NEWNET) != 0) _exit(120);
    if (guide_) {
      // The account's files, and the login records that sshd and pam_limits keep and read
      // (utmp, wtmp, lastlog), are this sshd's alone.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(124);
      for (const Bind& bind : binds) {
        if (mount(bind.from.c_str(), bind.onto.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(123);
      }
      if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0 ||
          mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
        _exit(122);
      }
      mkdir("/run/sshd", 0755);
      for (const char* record : {"/run/utmp", "/var/log/wtmp", "/var/log/btmp", "/var/log/lastlog"}) {
        const int fd = open(record, O_WRONLY | O_CREAT, 0664);
        if (fd >= 0) {
          if (fchown(fd, 0, utmp_gid) != 0) _exit(121);
          close(fd);
        }
      }
    }
    execl(SSHD, SSHD, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (network >= 0) close(network);
  pid_ = pid;
  const std::string listening = "Server listening on " + address_ + " port " + std::to_string(port_);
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

std::vector<std::string> PrivateSshd::client_environment(double password_delay) const {
  if (!guide_) return {};
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.3f", password_delay);
  return {"SSH_ASKPASS=" + path("askpass"), "SSH_ASKPASS_REQUIRE=force", std::string("LUMEKS_PASSWORD_DELAY=") + delay};
}

std::string PrivateSshd::client(std::string_view options, std::string_view command) const {
  std::string line;
  for (const std::string& entry : client_environment()) line += entry + " ";
  line += "ssh -F '" + path("ssh_config") + "' " + std::string(options) + " " + HOST_ALIAS;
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
