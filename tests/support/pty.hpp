// Pseudo-terminals for the tests and benches, all opened one way, and children started on them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

namespace lumeks::testing {

// The master side of a new pseudo-terminal of the given size; the slave is opened by name.
class Pty {
 public:
  explicit Pty(int columns = 80, int rows = 25);
  ~Pty() { close_master(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave_name() const { return slave_name_; }
  // A new window size; the kernel sends SIGWINCH to the terminal's foreground group.
  void resize(int columns, int rows);
  // Opens the slave side without making it anyone's controlling terminal.
  int open_slave() const;
  void close_master();
  // The master's descriptor, now the caller's to close.
  int take_master() { return std::exchange(master_, -1); }

 private:
  int master_ = -1;
  std::string slave_name_;
};

// How a child takes the terminal it is started on.
struct OnTerminal {
  // A session of its own (setsid), so that the terminal can become its controlling terminal.
  bool own_session = true;
  // The terminal as its controlling terminal (TIOCSCTTY): job control and SIGHUP reach it.
  bool controlling_terminal = true;
  // Standard error on the terminal too; otherwise it stays the parent's.
  bool standard_error = true;
  // The slave's own descriptor stays open beside the standard streams, so that the terminal
  // stays up even when the child redirects them.
  bool keep_slave_open = false;
};

// Forks a child whose standard input and output are the terminal, as `how` says, and runs
// `child` in it, which must not return (it execs or calls _exit). The master side is closed in
// the child. Gives the child's pid; throws when it cannot fork.
pid_t start_on(const Pty& pty, const OnTerminal& how, const std::function<void()>& child);

// Starts the program `argv[0]` without forking the caller (posix_spawn, cheap from a process of
// many threads, as the load bench is): a session of its own with the terminal as its controlling
// terminal and all three standard streams, default signal dispositions and no signal blocked.
// Gives the child's pid; throws when it cannot be started.
pid_t spawn_on(const Pty& pty, char* const argv[], char* const envp[]);

}  // namespace lumeks::testing
