// wetty as docs/serving.md runs it ("In a web browser"): its unit's environment and command line,
// its ssh configuration and the host key pinned in its known_hosts, all read out of the guide,
// with only the paths, the ports and the account replaced by a test's own. It listens on a free
// port of 127.0.0.1 in front of a private sshd and is stopped by its PID, with every ssh client it
// started. Needs no test framework, so that the load bench can use it too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/private_sshd.hpp"

namespace lumeks::web {

// The guide's drop-in for the web terminal's key, for SshdOptions::more_drop_ins.
inline constexpr std::string_view WEB_DROP_IN = "/etc/ssh/sshd_config.d/lumeks-web.conf";

// A server of a test's own, started in the background: its output into a log of its own, ready
// once the log says so. For wetty and the web server in front of it.
struct LoggedServer {
  std::vector<std::string> argv;         // argv[0] a full path
  std::vector<std::string> environment;  // all it gets
  std::string dir;                       // its working directory
  std::string log_path;                  // its standard output and standard error
  std::string ready;                     // what its log says once it listens
  std::string port_taken;                // what its log says where another program has its port
  std::string name;                      // for the messages
};

// Its PID once ready; -1 where it ended because its port was taken, for the caller to try another.
// Throws where it ended otherwise or was not ready within 20 s (and then it is stopped).
pid_t start_server(const LoggedServer& server);

// A server's scratch directory and its process, both gone with it: stopped by its PID (with
// everything it started) and removed, also where its owner's constructor gives up half-way.
struct ServerRun {
  explicit ServerRun(std::string_view prefix);
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;
  std::string dir;
  pid_t pid = -1;
};

// Why wetty cannot be run here (node, the npm packages of tests/web, wetty installed there in
// wetty/ from the guide's package.json), or nothing.
std::optional<std::string> wetty_unavailable(const std::string& web_dir, const std::string& serving_md);

class PrivateWetty {
 public:
  // `web_dir` holds wetty/, where tests/web/install_wetty.mjs installed wetty as the guide says.
  // wetty runs with the guide's guard, taken from the guide.
  PrivateWetty(const ssh::PrivateSshd& sshd, const std::string& serving_md, const std::string& web_dir);

  pid_t pid() const { return run_.pid; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The processes below wetty now (the ssh clients of its pages), pid and command name.
  std::vector<std::pair<pid_t, std::string>> processes() const;
  std::string log() const;
  // Stopped (with every ssh client of its pages), and started again on the same port: a restart
  // as `systemctl restart` makes it, in two steps.
  void stop();
  void start_again();

 private:
  ServerRun run_{"lumeks-web"};
  LoggedServer server_;
  int port_ = 0;
};

}  // namespace lumeks::web
