#include "console/terminal_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "console/screen_model.hpp"

namespace lumeks {
namespace {

TEST(TerminalPlatform, ColorModeFollowsTheEnvironment) {
  struct Case {
    const char* term;
    const char* colorterm;
    ColorMode mode;
  };
  const Case cases[] = {
      {"xterm-256color", "truecolor", ColorMode::truecolor},
      {"xterm", "24bit", ColorMode::truecolor},
      {nullptr, "truecolor", ColorMode::truecolor},
      {"xterm-256color", nullptr, ColorMode::palette256},
      {"screen-256color", "", ColorMode::palette256},
      {"xterm-256color", "yes", ColorMode::palette256},
      {"linux", nullptr, ColorMode::linux_console},
      {"linux-16color", nullptr, ColorMode::linux_console},
      {"xterm", nullptr, ColorMode::ansi16},
      {"vt100", nullptr, ColorMode::ansi16},
      {"256color", nullptr, ColorMode::ansi16},
      {"", nullptr, ColorMode::ansi16},
      {nullptr, nullptr, ColorMode::ansi16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " / " + (c.colorterm ? c.colorterm : "(unset)"));
    EXPECT_EQ(TerminalPlatform::detect_color_mode(c.term, c.colorterm), c.mode);
  }
}

// ---- Runs in a child process on a fresh pseudo-terminal, since the platform takes over the
// process's standard descriptors and signals.

struct Pty {
  int master = -1;
  std::string slave_name;
};

Pty open_pty() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return {};
  pty.slave_name = ptsname(pty.master);
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  ioctl(pty.master, TIOCSWINSZ, &size);
  return pty;
}

void report(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct ChildRun {
  std::string report;  // what the child wrote after "ready"
  std::string output;  // what the child showed on the terminal
};

// `child` runs with the pty as its controlling terminal and standard input and output, and
// reports a line; `user` acts on the master side once the child has said "ready" and the screen
// shows `ready_text`.
ChildRun run_on_pty(const std::function<std::string(int report_fd)>& child,
                    const std::function<void(int& master, pid_t child)>& user, std::string_view ready_text) {
  ChildRun run;
  Pty pty = open_pty();
  if (pty.master < 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    setsid();
    const int slave = open(pty.slave_name.c_str(), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    close(pty.master);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    // Kept open, so that the terminal stays up even when the child redirects both streams.
    alarm(20);  // a hang becomes a failed run instead of a stuck test
    const std::string result = child(pipe_fds[1]);
    report(pipe_fds[1], result);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string reported;
  bool acted = false;
  for (;;) {
    pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {pty.master, POLLIN, 0}};
    if (poll(fds, pty.master >= 0 ? 2 : 1, -1) < 0) continue;
    char buffer[4096];
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t count = read(pipe_fds[0], buffer, sizeof buffer);
      if (count <= 0) break;
      reported.append(buffer, static_cast<std::size_t>(count));
    }
    if (pty.master >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t count = read(pty.master, buffer, sizeof buffer);
      if (count > 0) run.output.append(buffer, static_cast<std::size_t>(count));
      if (count <= 0) {
        close(pty.master);
        pty.master = -1;
      }
    }
    if (!acted && reported.starts_with("ready\n") && run.output.find(ready_text) != std::string::npos) {
      acted = true;
      user(pty.master, pid);
    }
  }
  close(pipe_fds[0]);
  if (pty.master >= 0) close(pty.master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  run.report = reported.starts_with("ready\n") ? reported.substr(6) : "not ready: " + reported;
  return run;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string describe_mode(const termios& mode) {
  const bool raw = (mode.c_lflag & (ICANON | ECHO | IEXTEN)) == 0 && (mode.c_lflag & ISIG) != 0 &&
                   (mode.c_oflag & OPOST) == 0 && (mode.c_iflag & (IXON | ICRNL)) == 0 &&
                   (mode.c_cflag & CSIZE) == CS8 && mode.c_cc[VMIN] == 1 && mode.c_cc[VTIME] == 0;
  return raw ? "raw" : "not raw";
}

int count(std::string_view text, std::string_view part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The program as the platform sees it: show a word, read three bytes, leave.
std::string typical_run(int report_fd) {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  std::string result;
  TerminalPlatform platform(ColorMode::ansi16);
  try {
    platform.enter();
    termios during{};
    tcgetattr(STDIN_FILENO, &during);
    result += describe_mode(during);
    ScreenModel screen;
    screen.print("HELLO");
    platform.present(screen);
    platform.present(screen);  // unchanged: nothing is sent
    platform.wait_for_input(platform.monotonic_now(), WaitReason::pause);  // past: returns at once
    report(report_fd, "ready\n");
    std::string input;
    while (input.size() < 3) {
      platform.wait_for_input(NO_DEADLINE, WaitReason::key);
      input += platform.read_input();
    }
    result += " input " + input;
  } catch (const ExitRequest& request) {
    result += " exit " + std::to_string(request.status) + " " + std::to_string(request.signal);
  }
  platform.leave();
  termios after{};
  if (tcgetattr(STDIN_FILENO, &after) == 0) result += same_mode(before, after) ? " restored" : " changed";
  return result;
}

TEST(TerminalPlatform, RunsOnATerminalAndGivesItBackHoweverTheRunEnds) {
  struct Case {
    const char* name;
    std::function<void(int& master, pid_t child)> user;
    std::string report;  // a prefix, when the terminal is gone at the end
    int drawings;        // times the word was drawn
    int entries;         // times the screen modes were switched on
  };
  const auto type = [](std::string keys) {
    return [keys](int& master, pid_t) { report(master, keys); };
  };
  const Case cases[] = {
      {"keys", type("xyz"), "raw input xyz restored", 1, 1},
      {"ctrl+c", type("\x03"), "raw exit 130 0 restored", 1, 1},
      {"sigterm", [](int&, pid_t child) { kill(child, SIGTERM); }, "raw exit 143 15 restored", 1, 1},
      // Our process group is orphaned, so the stop itself is skipped; the rest must still happen.
      {"ctrl+z, then keys", type("\x1axyz"), "raw input xyz restored", 2, 2},
      {"resize, then keys",
       [](int& master, pid_t) {
         winsize size{};
         size.ws_col = 100;
         size.ws_row = 30;
         ioctl(master, TIOCSWINSZ, &size);
         report(master, "xyz");
       },
       "raw input xyz restored", 2, 1},
      {"hang-up",
       [](int& master, pid_t) {
         close(master);
         master = -1;
       },
       "raw exit 129 1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_on_pty(typical_run, c.user, "HELLO");
    EXPECT_TRUE(run.report.starts_with(c.report)) << run.report;
    if (getenv("DEBUGOUT")) fprintf(stderr, "REPORT %s\n", run.report.c_str());
    if (getenv("DEBUGOUT") && 0) { for (char ch : run.output) { if (ch == 27) fprintf(stderr, "\\e"); else fputc(ch, stderr);} fputc('\n', stderr); }
    if (std::string_view(c.name) == "hang-up") continue;
    EXPECT_EQ(count(run.output, "HELLO"), c.drawings);
    // Every mode switched on is switched off again, the last thing on the terminal.
    for (const char* on : {"\033[?1049h", "\033[?25l", "\033[?7l"}) EXPECT_EQ(count(run.output, on), c.entries);
    EXPECT_TRUE(run.output.ends_with("\033[0m\033[?7h\033[?25h\033[?1049l")) << run.output;
  }
}

TEST(TerminalPlatform, TerminalProblemNamesTheStreamThatIsNoTerminal) {
  struct Case {
    const char* name;
    bool input_terminal;
    bool output_terminal;
    const char* problem;
  };
  const Case cases[] = {
      {"both terminal", true, true, "none"},
      {"input redirected", false, true, "стандартный ввод не является терминалом"},
      {"output redirected", true, false, "стандартный вывод не является терминалом"},
      {"both redirected", false, false, "стандартный ввод не является терминалом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = [&c](int report_fd) {
      const int null = open("/dev/null", O_RDWR);
      if (!c.input_terminal) dup2(null, STDIN_FILENO);
      if (!c.output_terminal) dup2(null, STDOUT_FILENO);
      report(report_fd, "ready\n");
      return terminal_problem().value_or("none");
    };
    const ChildRun run = run_on_pty(child, [](int&, pid_t) {}, "");
    EXPECT_EQ(run.report, c.problem);
  }
}

}  // namespace
}  // namespace lumeks
