/*
 * Turns the guide's certificate command and nginx site into a running server: both are cut out of
 * the guide's text, their paths, ports and addresses are swapped for the test's own, and the
 * result goes into the scratch directory of run_. The constructor makes the certificate before it
 * starts nginx, which loads it at start, then tries pairs of ports until start_server returns a
 * PID. The URL methods use the ports of that try, and the log methods read the files that nginx
 * writes.
 */
#include "web/private_nginx.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/files.hpp"
#include "support/run_command.hpp"

namespace lumeks::web {
namespace {

constexpr char NGINX[] = "/usr/sbin/nginx";

// What the guide names, replaced by the test's own.
constexpr std::string_view GUIDE_SITE = "/etc/nginx/sites-available/lumeks-web";
// The semicolon is part of the match, so a replacement has to bring its own; "listen 80;" cannot
// match inside "listen 8080;".
constexpr std::string_view GUIDE_HTTP = "listen 80;";
constexpr std::string_view GUIDE_TLS = "listen 443 ssl;";
constexpr std::string_view GUIDE_CERTIFICATES = "/etc/ssl/lumeks/";
constexpr std::string_view GUIDE_WETTY = "http://127.0.0.1:3000;";
constexpr std::string_view GUIDE_NETWORK = "allow 192.0.2.0/24;";
constexpr std::string_view GUIDE_CERTIFICATE = "openssl req ";

// The one line of the guide that starts with `start`.
std::string guide_line(const std::string& serving_md, std::string_view start) {
  // Reads on after a match, so that a second line with the same start is noticed and refused
  // rather than the first one taken.
  std::istringstream guide(testing::read_file(serving_md));
  std::vector<std::string> found;
  for (std::string line; std::getline(guide, line);) {
    if (line.starts_with(start)) found.push_back(line);
  }
  if (found.size() != 1) throw std::runtime_error(serving_md + " has no single line starting \"" + std::string(start) + "\"");
  return found.front();
}

// Run as root, nginx's workers take the user nobody; Debian has no group of that name.
std::string workers_user() {
  // Without root nginx cannot change its workers' user and would only warn about the directive, so
  // none is written.
  if (geteuid() != 0) return "";
  const passwd* nobody = getpwnam("nobody");
  // nginx looks for a group named like the user where none is given, so the name of nobody's
  // primary group is written out, as in "user nobody nogroup;".
  const group* its_group = nobody != nullptr ? getgrgid(nobody->pw_gid) : nullptr;
  if (its_group == nullptr) throw std::runtime_error("no user nobody for nginx's workers");
  return "user nobody " + std::string(its_group->gr_name) + ";\n";
}

}  // namespace

std::optional<std::string> nginx_unavailable() {
  if (access(NGINX, X_OK) != 0) return std::string(NGINX) + " is missing (nginx)";
  if (!cli::have_program("openssl")) return "openssl is missing (openssl)";
  return std::nullopt;
}

PrivateNginx::PrivateNginx(const PrivateWetty& wetty, const std::string& serving_md, std::string_view network,
                           std::string_view listen) {
  // The workers (nobody, where this is root) make their temporary files below it.
  chmod(run_.dir.c_str(), 0711);
  // Ends in a slash as GUIDE_CERTIFICATES does: with the directory /tmp/run,
  // "/etc/ssl/lumeks/x.pem" becomes "/tmp/run/x.pem".
  const std::string files = run_.dir + "/";
  // The guide's test certificate, made by the guide's own line.
  std::string make_certificate = guide_line(serving_md, GUIDE_CERTIFICATE);
  while (make_certificate.find(GUIDE_CERTIFICATES) != std::string::npos) {
    ssh::replace_once(make_certificate, GUIDE_CERTIFICATES, files);
  }
  // The guide's line is a shell command, so a shell runs it and handles its quoting.
  const cli::Result certificate =
      cli::run_piped({.argv = {"/bin/sh", "-c", make_certificate}, .env = {}, .deadline = std::chrono::seconds(20)});
  if (certificate.status != 0) throw std::runtime_error("openssl made no certificate:\n" + certificate.err);

  const std::string site_of_the_guide = ssh::block_after(serving_md, GUIDE_SITE);
  for (int attempt = 0; attempt < 5; ++attempt) {
    tls_port_ = ssh::free_port();
    http_port_ = ssh::free_port();
    // Both numbers are asked for before nginx binds either, so they can be equal; such a pair
    // costs one of the five tries.
    if (http_port_ == tls_port_) continue;
    // A fresh copy for each try, since a text already filled in no longer holds the guide's ports
    // to replace.
    std::string site = site_of_the_guide;
    ssh::replace_once(site, GUIDE_HTTP, "listen 127.0.0.1:" + std::to_string(http_port_) + ";");
    // Only the TLS listener follows `listen`; the plain http one above stays on 127.0.0.1.
    ssh::replace_once(site, GUIDE_TLS, "listen " + std::string(listen) + ":" + std::to_string(tls_port_) + " ssl;");
    while (site.find(GUIDE_CERTIFICATES) != std::string::npos) ssh::replace_once(site, GUIDE_CERTIFICATES, files);
    // Fixed for the life of this nginx. It stays right when wetty is restarted, because
    // start_again() keeps wetty's port.
    ssh::replace_once(site, GUIDE_WETTY, "http://127.0.0.1:" + std::to_string(wetty.port()) + ";");
    if (!network.empty()) ssh::replace_once(site, GUIDE_NETWORK, "allow " + std::string(network) + ";");
    // The site as the guide's server has it, inside an http block like Debian's nginx.conf,
    // with nothing of the machine's: its own pid file, logs and temporary paths.
    testing::write_file(files + "nginx.conf",
                        workers_user() + "pid " + files + "nginx.pid;\n" +  //
                            "error_log stderr notice;\n"
                            "worker_processes 1;\n"
                            // As many as Debian's own nginx.conf allows a worker.
                            "events { worker_connections 768; }\n"
                            "http {\n"
                            "  access_log " + files + "access.log;\n" +
                            "  client_body_temp_path " + files + "client_body;\n" +
                            "  proxy_temp_path " + files + "proxy;\n" +
                            "  fastcgi_temp_path " + files + "fastcgi;\n" +
                            "  uwsgi_temp_path " + files + "uwsgi;\n" +
                            "  scgi_temp_path " + files + "scgi;\n" +  //
                            site + "}\n");
    // "daemon off;" keeps nginx's master in the process that start_server forked; otherwise that
    // process would end at once and its PID be of no use. The ready text is a message of level
    // notice, so error_log must stay at notice or lower and go to stderr, which start_server sends
    // to nginx.out.
    run_.pid = start_server({.argv = {NGINX, "-p", files, "-c", files + "nginx.conf", "-e", "stderr", "-g",
                                     "daemon off;"},
                            .environment = {"PATH=/usr/bin:/bin"},
                            .dir = run_.dir,
                            .log_path = files + "nginx.out",
                            .ready = "start worker process",
                            .port_taken = "Address already in use",
                            .name = "nginx"});
    // -1 means that a port was taken, and the next try picks both anew.
    if (run_.pid > 0) return;
  }
  throw std::runtime_error("nginx did not start:\n" + log());
}

std::string PrivateNginx::url(std::string_view path) const { return url_at("127.0.0.1", path); }

std::string PrivateNginx::url_at(std::string_view address, std::string_view path) const {
  return "https://" + std::string(address) + ":" + std::to_string(tls_port_) + std::string(path);
}

std::string PrivateNginx::plain_url_of_tls_port(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(tls_port_) + std::string(path);
}

std::string PrivateNginx::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string PrivateNginx::access_log() const { return testing::read_file(run_.dir + "/access.log"); }

// Holds the error log too, as that goes to stderr. A new start empties the file, so after failed
// tries it tells of the last one.
std::string PrivateNginx::log() const { return testing::read_file(run_.dir + "/nginx.out"); }

}  // namespace lumeks::web
