// nginx as docs/serving.md puts it in front of wetty ("TLS, in nginx"): the guide's site, read out
// of the guide, in a minimal nginx.conf of the test's own (its own pid file, logs and temporary
// paths, never the machine's), with the guide's test certificate made by the guide's own line
// and free ports of 127.0.0.1 in place of 80 and 443. Stopped by its PID, with its workers.
// Needs no test framework.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "web/private_wetty.hpp"

namespace lumeks::web {

// Why nginx cannot be run here (nginx, openssl), or nothing.
std::optional<std::string> nginx_unavailable();

class PrivateNginx {
 public:
  // `network`: the school's network of the guide's allow-list, in place of its example; empty
  // keeps the example as it stands. `listen`: the address it listens on ("0.0.0.0" only in a
  // network namespace of the test's own).
  PrivateNginx(const PrivateWetty& wetty, const std::string& serving_md, std::string_view network = "127.0.0.1",
               std::string_view listen = "127.0.0.1");

  pid_t pid() const { return run_.pid; }
  // "https://127.0.0.1:<the TLS port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The same at another address of the machine it listens on.
  std::string url_at(std::string_view address, std::string_view path = "/") const;
  // The same port in plain http, and the guide's plain http port (its 80).
  std::string plain_url_of_tls_port(std::string_view path = "/") const;
  std::string http_url(std::string_view path = "/") const;
  // One line a request, as nginx writes them when a request ends (for a WebSocket: when it closes).
  std::string access_log() const;
  std::string log() const;

 private:
  ServerRun run_{"lumeks-nginx"};
  int tls_port_ = 0;
  int http_port_ = 0;
};

}  // namespace lumeks::web
