// An HAProxy of the caller's own in front of several private sshds: the guide's configuration
// (docs/serving.md, the block after /etc/haproxy/haproxy.cfg) with the addresses replaced by the
// caller's, its log and control socket in a temporary directory, in a network namespace of the
// caller's or on loopback. Run as Debian's service runs it (master and worker, a reload is
// SIGUSR2 to the master), stopped by its PID with every process it started. Needs no test
// framework, so that the load bench can use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumeks::ssh {

struct Endpoint {
  std::string address;
  int port = 0;
};

struct HaproxyOptions {
  std::string serving_md;
  // Where the pupils come in, for SSH and for the browser path.
  Endpoint ssh_front, https_front;
  // The servers, as many as given: each backend's server lines are made from the guide's first.
  std::vector<Endpoint> ssh_servers, https_servers;
  std::string network_namespace = {};  // as `ip netns add` names it; empty: the caller's network
  std::vector<int> cpus = {};          // the balancer's cores (empty: any)
};

// Why HAProxy cannot be run here, or nothing.
std::optional<std::string> haproxy_unavailable();

// The guide's configuration for these addresses, with what belongs to the machine (the system
// log, the control socket) moved into `dir`.
std::string haproxy_config(const HaproxyOptions& options, const std::string& dir);

class PrivateHaproxy {
 public:
  explicit PrivateHaproxy(const HaproxyOptions& options);
  ~PrivateHaproxy();
  PrivateHaproxy(const PrivateHaproxy&) = delete;
  PrivateHaproxy& operator=(const PrivateHaproxy&) = delete;

  pid_t master() const { return master_; }
  // The workers now: the new one, and after a reload the old ones still finishing their sessions.
  std::vector<pid_t> workers() const;
  // As `systemctl reload haproxy` does: SIGUSR2 to the master, which starts a new worker on the
  // same configuration and lets the old finish. Returns once the new worker has started.
  void reload();
  // Waits until the log holds `text` `count` times; false at the deadline.
  bool await_log(const std::string& text, int count, std::chrono::milliseconds deadline) const;
  std::string log() const;
  const std::string& config_file() const { return config_; }

 private:
  void stop();

  std::string dir_;
  std::string config_;
  pid_t master_ = -1;
};

}  // namespace lumeks::ssh
