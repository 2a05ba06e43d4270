// An sshd of the test's own on 127.0.0.1: its configuration, host key, client key and known
// hosts made in a temporary directory, the quiz as the forced command under the very drop-in
// that docs/serving.md gives. By default the account is the one the tests run as, logged in by
// key; `guide_account` makes it the guide's own server instead: the account quiz with /bin/sh
// and a password, Debian's sshd_config lines and PAM, the guide's limits file. It never reads
// the machine's ssh configuration and is stopped by its PID (with every process it started)
// when it goes. Needs no test framework, so that the load bench can use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeks::ssh {

struct SshdOptions {
  std::string binary;      // the forced command
  std::string serving_md;  // the guide the drop-in is taken from
  // Lines put after everything else; the load bench raises the start-up limit so (for
  // MaxStartups, the last value sshd reads counts).
  std::vector<std::string> last_lines = {};
  // Further drop-ins of the guide, by the path it saves them at, read with the first in the order
  // of their names, as sshd reads /etc/ssh/sshd_config.d/; the guide's account and key file are
  // replaced in them.
  std::vector<std::string> more_drop_ins{};
  // The client's key opens every account, as a key in each user's authorized_keys would; or only
  // where a drop-in names the key file (the guide's /etc/lumeks/authorized_keys).
  bool key_for_every_account = true;
  // The idle limit in minutes, in place of the guide's own; empty keeps the guide's.
  std::string idle_minutes = {};
  // The guide's account, PAM and limits. The account exists only for this sshd: sshd runs in a
  // mount namespace of its own where /etc/passwd, /etc/group, /etc/shadow, the limits.d
  // directory, /run (utmp) and /var/log (wtmp, lastlog) are the test's own files, so the
  // machine's stay untouched. Needs root.
  bool guide_account = false;
  // Changes to the guide's limits file, each a text and what it becomes ("maxlogins 200" to
  // "maxlogins 2"): a test of the seats need not fill two hundred.
  std::vector<std::pair<std::string, std::string>> limits_changes = {};
  // Seats for this many players instead of the guide's: maxlogins, and nproc in proportion, as
  // the guide says to raise them (0: the guide's own).
  int seats = 0;
  // sshd and everything below it run on these cores only (empty: on any).
  std::vector<int> cpus = {};
  // One of several servers behind a balancer: sshd in the named network namespace (made by the
  // caller, as `ip netns add` makes them; empty: the namespace the caller is in, which a test may
  // have moved into first), on this address and port (0: a free one of loopback); the host key
  // given (its .pub beside it) instead of a new one, so that every server shows the same; the
  // guide account's password given instead of one of its own.
  std::string network_namespace = {};
  std::string address = "127.0.0.1";
  int port = 0;
  std::string host_key = {};
  std::string password = {};
  // The whole forced command in place of the guide's `exec <program>` (such as one that runs a
  // program of its own with the quiz); empty: the guide's, its program replaced by `binary`.
  std::string force_command = {};
};

// Why sshd cannot be run here, or nothing.
std::optional<std::string> sshd_unavailable();
// Why the guide's account cannot be made here (not root, no mount namespaces), or nothing.
std::optional<std::string> guide_account_unavailable();

// The fenced block that follows the first mention of `name` (such as a file's path) in the guide.
std::string block_after(const std::string& serving_md, std::string_view name);
// The fenced block of the guide that holds `text` (such as a table's name), even where the block
// is indented in a list; empty where there is none.
std::string block_holding(const std::string& serving_md, std::string_view text);
// The fenced block that follows the line naming the drop-in's path in the guide.
std::string drop_in_from(const std::string& serving_md);
// Replaces the first `what` in `text`; throws, naming `what`, where the text no longer holds it.
void replace_once(std::string& text, std::string_view what, const std::string& with);

// What the other side of a connection sends first, up to its first line or the deadline (sshd's
// version line when it took the connection; nothing, or why not, when it did not).
std::string greeting_on(int fd, std::chrono::milliseconds deadline);

// A port of 127.0.0.1 nobody listens on just now.
int free_port();
// Every process below `pid` now, with its command name.
std::vector<std::pair<pid_t, std::string>> processes_below(pid_t pid);

// Stops a process the caller started and everything below it (found before it goes, while they
// are still its descendants): SIGTERM, then SIGKILL after three seconds. Reaps `pid`.
void stop_with_descendants(pid_t pid);

class PrivateSshd {
 public:
  explicit PrivateSshd(const SshdOptions& options);
  ~PrivateSshd();
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // The client's command line, a shell command: `ssh -F <own config> <options> lumeks-test [command]`.
  std::string client(std::string_view options = "-tt", std::string_view command = "") const;
  // The same as an argument list, for exec.
  std::vector<std::string> client_arguments(const std::vector<std::string>& options, std::string_view command = "") const;
  // The client's configuration for another way in (a balancer in front): the same account, key
  // or password and host key alias, to `host` and `port`, the host keys known from `known_hosts`
  // (with `accept_new` a host key not yet there is taken and written down, as a player's first
  // visit does). Its host alias is `host_alias()`.
  std::string client_config(const std::string& host, int port, const std::string& known_hosts, bool accept_new = false) const;
  static const char* host_alias();
  // What the client's environment needs besides: with the guide's account, the program that
  // gives the password as a player types it, `password_delay` seconds after it is asked for.
  std::vector<std::string> client_environment(double password_delay = 0) const;
  bool guide_account() const { return guide_; }

  // The quizzes running under this sshd now, and every process below it (pid and command name).
  std::vector<pid_t> quizzes() const;
  std::vector<std::pair<pid_t, std::string>> processes() const;
  // Waits until a quiz runs that is not among `known`; gives it, or nothing at the deadline.
  std::optional<pid_t> wait_new_quiz(const std::vector<pid_t>& known, std::chrono::milliseconds deadline) const;
  // The environment of a process of this sshd, one NAME=value a line.
  static std::vector<std::string> environment(pid_t pid);

  // What sshd wrote to its log (-e: its standard error).
  std::string log() const;

 private:
  void write_files(const SshdOptions& options);
  bool start();
  void stop();

  void write_guide_files(const SshdOptions& options);
  unsigned claim_free_system_id();
  void release_id();

  std::string dir_;
  std::string user_;
  bool guide_ = false;
  std::string password_;
  std::vector<int> cpus_;
  std::string network_namespace_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  // The claim on the guide account's id: a locked file of the machine's, while this sshd runs.
  int id_claim_ = -1;
  std::string id_claim_path_;
};

}  // namespace lumeks::ssh
