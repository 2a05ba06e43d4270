/*
 * Opens pseudo-terminals and starts children on their slave side. Pty owns the master descriptor
 * and remembers the slave's name, by which both start functions open it in the child. start_on
 * forks and runs a callback with the terminal set up as asked, while spawn_on launches a program
 * through posix_spawn with a fixed setup. Both return a pid and leave waiting for the child to the
 * caller.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumeks::testing {

Pty::Pty(int columns, int rows) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // The slave can be opened only after grantpt and unlockpt, so they come before its name is
  // handed out.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    // The reason is saved before closing, which may change errno. The master is closed by hand
    // because a constructor that throws gets no destructor call.
    const std::string reason = std::strerror(errno);
    close_master();
    throw std::runtime_error("no pseudo-terminal: " + reason);
  }
  slave_name_ = name;
  resize(columns, rows);
}

void Pty::resize(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("the pseudo-terminal takes no size");
}

int Pty::open_slave() const {
  const int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open " + slave_name_ + ": " + std::strerror(errno));
  return slave;
}

void Pty::close_master() {
  if (master_ >= 0) close(master_);
  // -1 marks the master as gone, so the destructor may follow an explicit close, or take_master,
  // without closing a descriptor twice.
  master_ = -1;
}

pid_t start_on(const Pty& pty, const OnTerminal& how, const std::function<void()>& child) {
  // Everything the child needs is made before fork: after it, only calls safe there.
  const char* slave_name = pty.slave_name().c_str();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid != 0) return pid;
  // Must precede TIOCSCTTY, which only a session leader without a terminal may use.
  if (how.own_session) setsid();
  // A session leader without a terminal could take this one by opening it; say so outright.
  const int slave = open(slave_name, O_RDWR | O_NOCTTY);
  // Exit codes tell the cases apart: 126 when the slave cannot be opened, 125 when `child` returns
  // although it must not.
  if (slave < 0) _exit(126);
  if (how.controlling_terminal) ioctl(slave, TIOCSCTTY, 0);
  // A copy of the master left in the child would keep the terminal from hanging up when the parent
  // closes its own.
  close(pty.master());
  dup2(slave, STDIN_FILENO);
  dup2(slave, STDOUT_FILENO);
  if (how.standard_error) dup2(slave, STDERR_FILENO);
  // If the parent ran with a standard stream closed, open may have returned 0, 1 or 2; that
  // descriptor is now a stream of the child and must stay open.
  if (!how.keep_slave_open && slave > STDERR_FILENO) close(slave);
  child();
  _exit(125);
}

pid_t spawn_on(const Pty& pty, char* const argv[], char* const envp[]) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // The same set serves twice: the mask was copied while it was empty, so nothing is blocked, and
  // SIGPIPE is added only for the reset to default. Exec resets caught signals by itself but would
  // leave an ignored SIGPIPE ignored.
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // A session leader without a terminal gets the first one it opens as its own: the new session
  // comes before the file actions.
  posix_spawn_file_actions_init(&actions);
  // O_NOCTTY is left out on purpose here, since this open is what gives the new session its
  // controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, pty.slave_name().c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message is built from `failed` and not
  // from errno.
  if (failed != 0) throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(failed));
  return pid;
}

}  // namespace lumeks::testing
