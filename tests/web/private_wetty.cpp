/*
 * Runs the guide's systemd unit without systemd: the command line and environment are parsed out
 * of the unit's text, pointed at scratch files, a free port and the private sshd, and handed to
 * start_server. That function forks the server and watches its log until it is ready, has ended or
 * is out of time; ServerRun owns the resulting process and its directory. Both serve other servers
 * as well as wetty. The command that worked is kept in server_, so that stop() followed by
 * start_again() brings back the same server on the same port.
 */
#include "web/private_wetty.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::web {
namespace {

using namespace std::chrono_literals;

// What the guide names, replaced by the test's own.
constexpr std::string_view GUIDE_UNIT = "/etc/systemd/system/lumeks-web.service";
constexpr std::string_view GUIDE_SSH_CONFIG = "/etc/lumeks/wetty/ssh_config";
constexpr std::string_view GUIDE_FILES = "/etc/lumeks/wetty/";
// GUIDE_GUARD and GUIDE_PACKAGE begin with this path, as GUIDE_SSH_CONFIG begins with GUIDE_FILES,
// so the order of replacements in one text matters.
constexpr std::string_view GUIDE_INSTALL = "/opt/lumeks-web/";
constexpr std::string_view GUIDE_GUARD = "/opt/lumeks-web/lumeks-guard.cjs";
constexpr std::string_view GUIDE_PACKAGE = "/opt/lumeks-web/package.json";
constexpr std::string_view GUIDE_PORT = "--port 3000";
constexpr std::string_view GUIDE_SSH_PORT = "--ssh-port 22";
constexpr std::string_view GUIDE_SSH_USER = "--ssh-user quiz";
constexpr std::string_view GUIDE_HOST_ALIAS = "quiz-server";

// Splits at white space alone: "--port 3000" gives two words. A quote, backslash or dollar sign
// throws, since it would reach the program as a plain character.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    // The guide's lines are run here as the unit's words, so they may hold no quoting.
    if (word.find_first_of("\"'\\$") != std::string::npos) throw std::runtime_error("the unit's line quotes: " + line);
    out.push_back(word);
  }
  return out;
}

// The value of every line of the unit that starts with `key`, in order.
std::vector<std::string> unit_lines(const std::string& unit, std::string_view key) {
  // The key includes its equals sign, so "ExecStart=" does not pick up an "ExecStartPre=" line,
  // nor "Environment=" an "EnvironmentFile=" one. An indented or commented line does not match
  // either.
  std::vector<std::string> found;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) found.push_back(line.substr(key.size()));
  }
  return found;
}

}  // namespace

std::optional<std::string> wetty_unavailable(const std::string& web_dir, const std::string& serving_md) {
  if (access("/usr/bin/node", X_OK) != 0) return "/usr/bin/node is missing (nodejs)";
  if (access((web_dir + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0) {
    return "tests/web/node_modules/playwright-core is missing (npm ci in tests/web)";
  }
  // wetty as the guide installs it, from the guide's package.json as it stands now.
  const std::string install = "node tests/web/install_wetty.mjs";
  for (const char* module : {"wetty/build/main.js", "node-pty/build/Release/pty.node"}) {
    if (access((web_dir + "/wetty/node_modules/" + module).c_str(), R_OK) != 0) {
      return "tests/web/wetty/node_modules/" + std::string(module) + " is missing (" + install + ")";
    }
  }
  // Compared character by character, so even a change of spacing in the guide's package.json asks
  // for a new installation.
  if (testing::read_file(web_dir + "/wetty/package.json") != ssh::block_after(serving_md, GUIDE_PACKAGE)) {
    return "tests/web/wetty was installed from another package.json than the guide's (" + install + ")";
  }
  if (access("/usr/bin/chromium", X_OK) != 0) return "/usr/bin/chromium is missing (chromium)";
  return std::nullopt;
}

PrivateWetty::PrivateWetty(const ssh::PrivateSshd& sshd, const std::string& serving_md, const std::string& web_dir) {
  const passwd* me = getpwuid(geteuid());
  const std::string user = me != nullptr ? me->pw_name : "";
  const std::string files = run_.dir + "/";
  // Its key is the private sshd's client key, which that sshd takes only where the guide's
  // drop-in names the key file; the server's host key pinned under the guide's alias.
  std::filesystem::copy_file(sshd.path("client_key"), files + "id_ed25519");
  // The .pub file starts with the key's type and the key, so the alias in front of it makes a
  // complete known_hosts line.
  testing::write_file(files + "known_hosts",
                      std::string(GUIDE_HOST_ALIAS) + " " + testing::read_file(sshd.path("host_key.pub")));
  testing::write_file(files + "lumeks-guard.cjs", ssh::block_after(serving_md, GUIDE_GUARD));
  std::string ssh_config = ssh::block_after(serving_md, GUIDE_SSH_CONFIG);
  while (ssh_config.find(GUIDE_FILES) != std::string::npos) ssh::replace_once(ssh_config, GUIDE_FILES, files);
  testing::write_file(files + "ssh_config", ssh_config);

  const std::string unit = ssh::block_after(serving_md, GUIDE_UNIT);
  const auto exec = unit_lines(unit, "ExecStart=");
  if (exec.size() != 1) throw std::runtime_error("the guide's unit has no single ExecStart line");
  // execve passes on just this list, so nothing of the test's own environment reaches wetty unless
  // it is added here.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + run_.dir};
  for (const std::string& line : unit_lines(unit, "Environment=")) {
    // One Environment= line can hold several assignments: "A=1 B=2" adds two entries.
    for (const std::string& entry : words(line)) environment.push_back(entry);
  }
  // A port found free can be taken by another program before wetty binds it, hence the further
  // tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = ssh::free_port();
    std::string command = exec.front();
    // Must come before GUIDE_INSTALL is replaced: that path is the start of this one, and the
    // guard would then be sought under web_dir instead of in the scratch directory, where it was
    // written.
    ssh::replace_once(command, GUIDE_GUARD, files + "lumeks-guard.cjs");
    ssh::replace_once(command, GUIDE_INSTALL, web_dir + "/wetty/");
    ssh::replace_once(command, GUIDE_PORT, "--port " + std::to_string(port_));
    ssh::replace_once(command, GUIDE_SSH_PORT, "--ssh-port " + std::to_string(sshd.port()));
    ssh::replace_once(command, GUIDE_SSH_USER, "--ssh-user " + user);
    while (command.find(GUIDE_FILES) != std::string::npos) ssh::replace_once(command, GUIDE_FILES, files);
    server_ = {.argv = words(command),
               .environment = environment,
               .dir = run_.dir,
               .log_path = run_.dir + "/wetty.log",
               .ready = "\"Server started\"",
               .port_taken = "EADDRINUSE",
               .name = "wetty"};
    // On -1 the process has already been reaped, and run_ then holds no PID for its destructor to
    // stop.
    run_.pid = start_server(server_);
    if (run_.pid > 0) return;
  }
  throw std::runtime_error("wetty did not start:\n" + log());
}

void PrivateWetty::stop() {
  if (run_.pid > 0) ssh::stop_with_descendants(run_.pid);
  // Makes a second stop() and the destructor leave the old PID alone, which the system may have
  // given to another process.
  run_.pid = -1;
}

// Call stop() first: a wetty still running would hold the port, and its PID would be overwritten
// here.
void PrivateWetty::start_again() {
  // Its log starts again with it.
  run_.pid = start_server(server_);
  // No other port is tried, because addresses already handed out by url(), and an nginx in front,
  // name this one.
  if (run_.pid < 0) throw std::runtime_error("wetty's port was taken while it was stopped");
}

ServerRun::ServerRun(std::string_view prefix) : dir(testing::make_temp_dir(prefix)) {}

// The process is stopped before its directory goes, as it may still be writing there. Errors of
// the removal are dropped, since a destructor must not throw.
ServerRun::~ServerRun() {
  if (pid > 0) ssh::stop_with_descendants(pid);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

pid_t start_server(const LoggedServer& server) {
  // execve wants pointers to writable characters, so the strings are copied. The pointer lists are
  // built before the fork, because a child of a program with threads should not allocate memory
  // before its exec.
  std::vector<std::string> args = server.argv, env = server.environment;
  std::vector<char*> arg_pointers, env_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  for (std::string& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own keeps signals from the test's terminal, such as Ctrl-C, away from the
    // server.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    // Opened before chdir, so a relative log_path would count from the caller's directory.
    const int log = open(server.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    if (chdir(server.dir.c_str()) != 0) _exit(126);
    // Does no search of PATH and returns only on failure. The child then leaves by _exit, which
    // runs none of the exit handlers and flushes none of the buffers copied from the parent.
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string text = testing::read_file(server.log_path);
    if (text.find(server.ready) != std::string::npos) return pid;
    int status = 0;
    // WNOHANG gives 0 while the server runs, so the loop goes on. A match means it has ended and
    // been reaped, so its PID must not be used again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Another program took the port: try again with another. Anything else is for the caller.
      if (text.find(server.port_taken) != std::string::npos) return -1;
      throw std::runtime_error(server.name + " ended at its start:\n" + text);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Still running but never ready: it is stopped here because the caller, getting an exception,
  // never learns its PID.
  ssh::stop_with_descendants(pid);
  throw std::runtime_error(server.name + " did not start within 20 s:\n" + testing::read_file(server.log_path));
}

std::string PrivateWetty::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Looked up anew at each call, so the list changes as pages connect and leave.
std::vector<std::pair<pid_t, std::string>> PrivateWetty::processes() const { return ssh::processes_below(run_.pid); }

std::string PrivateWetty::log() const { return testing::read_file(run_.dir + "/wetty.log"); }

}  // namespace lumeks::web
