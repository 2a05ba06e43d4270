#include "console/linux/terminal_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen_model.hpp"
#include "console/sound/tone_player.hpp"
#include "support/pty.hpp"
#include "support/reaper.hpp"

namespace lumeks {
namespace {

// ---- Runs in a child process on a fresh pseudo-terminal, since the platform takes over the
// process's standard descriptors and signals.

void report(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct ChildRun {
  std::string report;  // what the child reported
  std::string output;  // what the child showed on the terminal
};

int count(std::string_view text, std::string_view part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// What the user does once the terminal shows `text` for the `times`th time.
struct Step {
  std::string_view text;
  int times;
  std::function<void(int& master, pid_t child)> act;
};

// `child` runs with a fresh pseudo-terminal as its controlling terminal, standard input and
// standard output, and returns its report; the parent plays the user by `steps`.
ChildRun run_on_pty(const std::function<std::string()>& child, const std::vector<Step>& steps) {
  ChildRun run;
  testing::Pty pty(80, 25);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  // The slave is kept open, so that the terminal stays up even when the child redirects both
  // streams; standard error stays the test's.
  const pid_t pid = testing::start_on(pty, {.standard_error = false, .keep_slave_open = true}, [&] {
    close(pipe_fds[0]);
    alarm(20);  // a hang becomes a failed run instead of a stuck test
    report(pipe_fds[1], child());
    _exit(0);
  });
  close(pipe_fds[1]);
  int master = pty.take_master();
  std::size_t next_step = 0;
  for (;;) {
    while (next_step < steps.size() && count(run.output, steps[next_step].text) >= steps[next_step].times) {
      steps[next_step++].act(master, pid);
    }
    pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    char buffer[4096];
    if (master >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        run.output.append(buffer, static_cast<std::size_t>(got));
        continue;  // the terminal is read to the end before the report
      }
      close(master);  // the child has closed it
      master = -1;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      run.report.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(pipe_fds[0]);
  if (master >= 0) close(master);
  const int status = testing::reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(next_step, steps.size()) << "the child ended before the user was done";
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

bool same_file(int fd, const struct stat& file) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

// The program as the platform sees it: show a word, read three bytes, leave.
std::string typical_run() {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  struct stat errors {}, null {};
  fstat(STDERR_FILENO, &errors);
  stat("/dev/null", &null);
  std::string result;
  TonePlayer silent(nullptr);
  TerminalPlatform platform(silent, ColorMode::ansi16);
  try {
    platform.enter();
    termios during{};
    tcgetattr(STDIN_FILENO, &during);
    result += describe_mode(during);
    result += same_file(STDERR_FILENO, null) ? " quiet" : " stderr shown";
    ScreenModel screen;
    screen.print("HELLO");
    screen.locate(SCREEN_ROWS, 70);
    screen.print("READY");  // drawn last
    platform.present(screen);
    platform.present(screen);  // unchanged: nothing is sent
    platform.wait_for_input(platform.monotonic_now(), WaitReason::pause);  // past: returns at once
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
  if (!same_file(STDERR_FILENO, errors)) result += " stderr lost";
  return result;
}

void type(int& master, std::string_view keys) { report(master, keys); }

TEST(TerminalPlatform, RunsOnATerminalAndGivesItBackHoweverTheRunEnds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string report;
    int drawings;  // times the screen was drawn whole
    int entries;   // times the screen modes were switched on
  };
  const auto keys = [](std::string_view typed) { return [typed](int& master, pid_t) { type(master, typed); }; };
  const auto send = [](int sig) { return [sig](int&, pid_t child) { kill(child, sig); }; };
  const auto resize = [](int& master, pid_t) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    ioctl(master, TIOCSWINSZ, &size);
  };
  const auto hang_up = [](int& master, pid_t) {
    close(master);
    master = -1;
  };
  const Case cases[] = {
      {"keys", {{"READY", 1, keys("xyz")}}, "raw quiet input xyz restored", 1, 1},
      {"ctrl+c", {{"READY", 1, keys("\x03")}}, "raw quiet exit 130 2 restored", 1, 1},
      {"sigterm", {{"READY", 1, send(SIGTERM)}}, "raw quiet exit 143 15 restored", 1, 1},
      // The child leads its own session, as under sshd: no shell could continue it, so a stop is
      // ignored whole, the terminal not even given back for a moment. The resize sent after the
      // stop shows that the stop has been dealt with by the time the screen is drawn again.
      {"ctrl+z", {{"READY", 1, keys("\x1a")}, {"READY", 1, keys("xyz")}}, "raw quiet input xyz restored", 1, 1},
      {"sigtstp", {{"READY", 1, send(SIGTSTP)}, {"READY", 1, send(SIGWINCH)}, {"READY", 2, keys("xyz")}},
       "raw quiet input xyz restored", 2, 1},
      {"continued", {{"READY", 1, send(SIGCONT)}, {"READY", 2, keys("xyz")}}, "raw quiet input xyz restored", 2, 2},
      {"resized", {{"READY", 1, resize}, {"READY", 2, keys("xyz")}}, "raw quiet input xyz restored", 2, 1},
      {"hung up", {{"READY", 1, hang_up}}, "raw quiet exit 129 1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = run_on_pty(typical_run, c.steps);
    EXPECT_EQ(run.report, c.report);
    if (std::string_view(c.name) == "hung up") continue;  // nothing more reaches the user
    EXPECT_EQ(count(run.output, "HELLO"), c.drawings);
    for (const char* on : {"\033[?1049h", "\033[?25l", "\033[?7l"}) EXPECT_EQ(count(run.output, on), c.entries);
    // Every mode switched on is switched off again, the last thing on the terminal, after the
    // colours, the screen and the cursor have been left as a shell wants them.
    EXPECT_TRUE(run.output.ends_with("\033[0m\033[2J\033[H\033[?7h\033[?25h\033[?1049l"));
  }
}

// A terminal can report its end through poll alone, with nothing left to read: a hang-up
// (POLLHUP, as a pipe or socket behind it gives when the other side goes) or an error (POLLERR).
// The wait must end the run then, not take it for input and poll again for ever.
TEST(TerminalPlatform, AHangUpOrErrorThatPollAloneReportsEndsTheWait) {
  struct Case {
    const char* name;
    bool error;  // the write end of a pipe without a reader: POLLERR; else the read end: POLLHUP
  };
  for (const Case& c : {Case{"POLLHUP", false}, Case{"POLLERR", true}}) {
    SCOPED_TRACE(c.name);
    const auto child = [&c]() -> std::string {
      TonePlayer silent(nullptr);
      TerminalPlatform platform(silent, ColorMode::ansi16);
      std::string result;
      try {
        platform.enter();
        int ends[2];
        if (pipe(ends) != 0) return "no pipe";
        dup2(ends[c.error ? 1 : 0], STDIN_FILENO);
        close(ends[0]);
        close(ends[1]);
        // A wait that spins instead is ended by the alarm, which is recorded as another exit.
        alarm(2);
        platform.wait_for_input(NO_DEADLINE, WaitReason::key);
        result = "the wait returned";
        platform.read_input();
        result += ", then read";
      } catch (const ExitRequest& request) {
        result += "exit " + std::to_string(request.status) + " " + std::to_string(request.signal);
      }
      alarm(0);
      return result;
    };
    EXPECT_EQ(run_on_pty(child, {}).report, "exit 129 1");
  }
}

// Each run's timer gets a phase of its own, anywhere in the tick: 32 draws that all fell within
// 10 ms of one another would happen about once in 10^22 tries.
TEST(TerminalPlatform, TheTickPhaseIsDrawnAtRandomWithinOneTick) {
  TonePlayer silent(nullptr);
  TerminalPlatform platform(silent, ColorMode::ansi16);
  Nanos lowest = Nanos::max(), highest = Nanos::min();
  for (int draw = 0; draw < 32; ++draw) {
    const Nanos phase = platform.tick_phase();
    EXPECT_GE(phase, Nanos::zero());
    EXPECT_LT(phase, tick_start(1));
    lowest = std::min(lowest, phase);
    highest = std::max(highest, phase);
  }
  EXPECT_GT(highest - lowest, std::chrono::milliseconds(10));
}

TEST(TerminalPlatform, TerminalProblemNamesTheStreamThatIsNoTerminal) {
  struct Case {
    const char* name;
    bool input_terminal;
    bool output_terminal;
    const char* problem;
    const char* term = "xterm-256color";  // null: unset
  };
  const Case cases[] = {
      {"both terminal", true, true, "none"},
      {"input redirected", false, true, "стандартный ввод не является терминалом"},
      {"output redirected", true, false, "стандартный вывод не является терминалом"},
      {"both redirected", false, false, "стандартный ввод не является терминалом"},
      // A terminal that cannot draw a screen would show the sequences as text.
      {"TERM unset", true, true, "не задан тип терминала (TERM): нужен полноэкранный терминал", nullptr},
      {"TERM empty", true, true, "не задан тип терминала (TERM): нужен полноэкранный терминал", ""},
      {"TERM dumb", true, true, "терминал TERM=dumb не умеет рисовать экран: нужен полноэкранный терминал", "dumb"},
      {"TERM dumb, input redirected", false, true, "стандартный ввод не является терминалом", "dumb"},
      {"TERM vt100", true, true, "none", "vt100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = [&c] {
      if (c.term != nullptr) {
        setenv("TERM", c.term, 1);
      } else {
        unsetenv("TERM");
      }
      const int null = open("/dev/null", O_RDWR);
      if (!c.input_terminal) dup2(null, STDIN_FILENO);
      if (!c.output_terminal) dup2(null, STDOUT_FILENO);
      return terminal_problem().value_or("none");
    };
    EXPECT_EQ(run_on_pty(child, {}).report, c.problem);
  }
}

}  // namespace
}  // namespace lumeks
