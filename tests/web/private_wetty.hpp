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

// Why wetty cannot be run here (node, the npm packages of tests/web), or nothing.
std::optional<std::string> wetty_unavailable(const std::string& web_dir);

class PrivateWetty {
 public:
  // `web_dir` holds package.json and the node_modules that `npm ci` made from it.
  PrivateWetty(const ssh::PrivateSshd& sshd, const std::string& serving_md, const std::string& web_dir);
  ~PrivateWetty();
  PrivateWetty(const PrivateWetty&) = delete;
  PrivateWetty& operator=(const PrivateWetty&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The processes below wetty now (the ssh clients of its pages), pid and command name.
  std::vector<std::pair<pid_t, std::string>> processes() const;
  std::string log() const;

 private:
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace lumeks::web
