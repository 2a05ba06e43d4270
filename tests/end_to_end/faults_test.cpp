// What users and terminals do to a running program: signals, a stop and a resume, a terminal that
// goes away, streams that are no terminal, a flood of bytes. Each time nothing may be lost and
// the terminal must be left as it was found.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_command.hpp"
#include "console/clock.hpp"
#include "console/key_decoder.hpp"
#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "quiz_data/quiz_data.hpp"
#include "support/pty.hpp"
#include "support/quiz_record.hpp"
#include "support/reaper.hpp"

namespace lumeks::e2e {
namespace {

// ---- Signals at a question

struct SignalCase {
  const char* name;
  int signal;        // sent to the program alone; 0: typed as `key`
  const char* key;   // typed at the terminal, which signals the whole foreground group
  int status;        // as the shell reports it
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalsTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalsTest, EndTheProgramAtOnceAndGiveTheTerminalBack) {
  const SignalCase& c = GetParam();
  TmuxTerminal t;
  reach_first_question(t);
  const pid_t pid = t.program();
  const auto start_time = t.program_start_time();
  // A key goes through tmux, which takes some milliseconds of its own; they are counted in.
  const auto sent = std::chrono::steady_clock::now();
  if (c.signal != 0) {
    ASSERT_EQ(kill(pid, c.signal), 0);
  } else {
    t.keys({c.key});
  }
  ASSERT_TRUE(wait_gone(pid, start_time, 1s)) << "still running a second after " << c.name;
  report_figure(std::string("exit after ") + c.name,
                milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - sent)));
  expect_terminal_given_back(t, c.status);
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalsTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, nullptr, 128 + SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP, nullptr, 128 + SIGHUP},
                                           SignalCase{"CtrlC", 0, "C-c", 128 + SIGINT},
                                           SignalCase{"CtrlBackslash", 0, "C-\\", 128 + SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stopped and continued

// The same cells (characters and colours) as `before`, but for the two clocks of the status line.
Check same_screen_as(const Capture& before) {
  return [before](const Capture& screen) -> std::string {
    for (int row = 1; row <= before.rows(); ++row) {
      for (int column = 1; column <= before.columns(); ++column) {
        if (row == 3 && column >= 51 && column <= 68) continue;
        const PaneCell& was = before.cell(row, column);
        const PaneCell& is = screen.cell(row, column);
        if (was.ch != is.ch || was.bg != is.bg || (was.ch != U' ' && (was.fg != is.fg || was.bold != is.bold))) {
          return "row " + std::to_string(row) + " column " + std::to_string(column) + " differs";
        }
      }
    }
    return {};
  };
}

TEST(Faults, CtrlZStopsGivesTheTerminalBackAndFgBringsTheWholeScreenBack) {
  TmuxTerminal t({.job_control = true});
  const QuestionShown question = reach_first_question(t);
  const Capture before = t.await("question 1 at rest", question_screen(t, 1, "231:000:000", true));
  const pid_t pid = t.program();

  t.keys({"C-z"});
  t.await("the shell while the program is stopped", {t.shows_somewhere("lumeks: stopped")});
  EXPECT_EQ(process_stat(pid).value_or(ProcessStat{}).state, 'T');
  EXPECT_EQ(t.modes("suspended"), t.modes("before")) << "the terminal was left in the program's modes";
  EXPECT_EQ(t.pane_format("#{alternate_on} #{cursor_flag}"), "0 1");

  // The shell reads a line with echo, then continues the program.
  t.literal("hello");
  t.keys({"Enter"});
  t.await("the question back whole", {same_screen_as(before)});
  EXPECT_EQ(t.pane_format("#{alternate_on} #{cursor_flag}"), "1 0");

  answer(t, question, question.right, "231:001:000");
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
  t.await("the line typed while stopped", {t.shows_somewhere("typed: hello")});
}

// The line "lumeks: stopped" the shell shows at every stop, at least `times` of it.
Check stopped_lines(int times) {
  return [times](const Capture& screen) -> std::string {
    int found = 0;
    for (int row = 1; row <= screen.rows(); ++row) found += screen.row_text(row).find("lumeks: stopped") != std::string::npos;
    if (found >= times) return {};
    return std::to_string(found) + " stops shown, not " + std::to_string(times);
  };
}

// Every Ctrl+Z gives the terminal back, not only the first: after fg the stop is caught again.
TEST(Faults, ASecondCtrlZAfterFgGivesTheTerminalBackToo) {
  TmuxTerminal t({.job_control = true});
  const QuestionShown question = reach_first_question(t);
  const Capture before = t.await("question 1 at rest", question_screen(t, 1, "231:000:000", true));
  for (int stop = 1; stop <= 2; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    t.keys({"C-z"});
    t.await("the shell while the program is stopped", {stopped_lines(stop)});
    EXPECT_EQ(t.modes("suspended"), t.modes("before")) << "the terminal was left in the program's modes";
    EXPECT_EQ(t.pane_format("#{alternate_on} #{cursor_flag}"), "0 1");
    t.literal("line" + std::to_string(stop));
    t.keys({"Enter"});
    t.await("the question back whole", {same_screen_as(before)});
  }
  answer(t, question, question.right, "231:001:000");
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

// ---- The terminal closed under the program

struct ClosedCase {
  const char* name;
  bool stopped_first;  // Ctrl+Z before the terminal goes
  bool whole_server;   // kill-server rather than kill-pane
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

class TerminalClosedTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(TerminalClosedTest, TheProgramEndsWithinASecondAndNeverSpins) {
  const ClosedCase& c = GetParam();
  TmuxTerminal t({.job_control = c.stopped_first});
  reach_first_question(t);
  const pid_t pid = t.program();
  const auto start_time = t.program_start_time();

  // Waiting at a question costs next to nothing.
  const double idle_start = process_stat(pid).value().cpu_seconds;
  std::this_thread::sleep_for(1s);
  const double idle_cpu = process_stat(pid).value().cpu_seconds - idle_start;
  report_figure(std::string("CPU in a second at a question (") + c.name + ")", std::to_string(idle_cpu) + " s");
  EXPECT_LT(idle_cpu, 0.2);

  if (c.stopped_first) {
    t.keys({"C-z"});
    t.await("the shell while the program is stopped", {t.shows_somewhere("lumeks: stopped")});
  }
  const double cpu_before = process_stat(pid).value().cpu_seconds;
  if (c.whole_server) {
    t.kill_server();
  } else {
    t.kill_pane();
  }
  // The last look before it went tells whether it burnt the CPU meanwhile.
  double cpu_last = cpu_before;
  const auto started = std::chrono::steady_clock::now();
  while (process_running(pid, start_time) && std::chrono::steady_clock::now() - started < 1s) {
    if (const auto stat = process_stat(pid)) cpu_last = stat->cpu_seconds;
    std::this_thread::sleep_for(200us);
  }
  const auto gone = wait_gone(pid, start_time, 0ms);
  ASSERT_TRUE(gone) << "still running a second after the terminal closed";
  report_figure(std::string("exit after the terminal closed (") + c.name + ")",
                milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - started)));
  EXPECT_LT(cpu_last - cpu_before, 0.2) << "busy while the terminal was gone";
}

INSTANTIATE_TEST_SUITE_P(Faults, TerminalClosedTest,
                         ::testing::Values(ClosedCase{"KillPane", false, false}, ClosedCase{"KillServer", false, true},
                                           ClosedCase{"KillServerWhileStopped", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The program on a pseudo-terminal of the test's own, where its wait status can be seen

using testing::Pty;

// Starts the program with the standard streams `streams` sets up; with `own_session` it leads a
// session of its own, and the first terminal it opens without O_NOCTTY becomes its controlling
// terminal. `blocked` signals stay blocked in it, as a parent may leave them.
std::vector<std::string> program_environment() {
  return {"LC_ALL=C.UTF-8", "TERM=xterm-256color", null_sound_variable()};
}

pid_t spawn_program(const std::function<void(posix_spawn_file_actions_t*)>& streams, bool own_session,
                    const std::vector<int>& blocked = {}, std::vector<std::string> env = program_environment()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  streams(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask;
  sigemptyset(&mask);
  for (const int sig : blocked) sigaddset(&mask, sig);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // glibc's posix_spawn leaves the signals it keeps for itself (32 and 33) ignored in the child,
  // where a shell leaves them at their default; set by their bits, for sigaddset refuses them.
  sigset_t defaults;
  sigemptyset(&defaults);
  constexpr int WORD_BITS = 8 * sizeof(unsigned long);
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    reinterpret_cast<unsigned long*>(&defaults)[(sig - 1) / WORD_BITS] |= 1UL << ((sig - 1) % WORD_BITS);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                           (own_session ? POSIX_SPAWN_SETSID : 0)));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LUMEKS_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("the program cannot be started");
  return pid;
}

struct Ended {
  int status = 0;        // as waitpid gives it
  double cpu_seconds = 0;  // of the whole run
  long peak_kb = 0;      // the most memory it ever had resident
};

// Reads what comes from `fds` until every one of them is closed and the process has ended, or
// until the deadline; gives how it ended, or nothing at the deadline (the process is killed).
std::optional<Ended> collect(pid_t pid, std::vector<std::pair<int, std::string*>> fds, Millis deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  Ended end;
  bool ended = false;
  for (;;) {
    if (!ended) {
      rusage usage{};
      ended = wait4(pid, &end.status, WNOHANG, &usage) == pid;
      end.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      end.peak_kb = usage.ru_maxrss;
    }
    // A closed descriptor is -1 and ignored by poll.
    const bool open = std::any_of(fds.begin(), fds.end(), [](const auto& fd) { return fd.first >= 0; });
    if (ended && !open) return end;
    const auto left = std::chrono::duration_cast<Millis>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!ended) {
        kill(pid, SIGKILL);
        testing::reap(pid);
      }
      return std::nullopt;
    }
    std::vector<pollfd> polls;
    for (const auto& fd : fds) polls.push_back({fd.first, POLLIN, 0});
    if (poll(polls.data(), polls.size(), static_cast<int>(std::min<long>(left.count(), 5))) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].first < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].first, buffer, sizeof buffer);
      if (got > 0) {
        fds[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pseudo-terminal's master gives EIO once the last slave is closed.
        fds[i].first = -1;
      }
    }
  }
}

// Reads the terminal's output into `out` until it holds `text`; false at the deadline.
bool read_until(int fd, std::string& out, std::string_view text, Millis deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Millis>(give_up - std::chrono::steady_clock::now());
    pollfd fds{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&fds, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

struct DeathCase {
  const char* name;
  int signal;        // sent to the program; 0: `key` is typed
  const char* key;
  int dies_of;
  std::vector<int> blocked = {};  // by the parent, and left so in the program's mask
};

void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.name; }

class DiesOfTheSignalTest : public ::testing::TestWithParam<DeathCase> {};

// A program that catches a signal to clean up must then die of it: only so does a shell that
// runs it in a loop or a script see that the user asked to stop, and stop too. Signals a parent
// left blocked must still reach it.
TEST_P(DiesOfTheSignalTest, SoThatTheShellAroundItStopsToo) {
  const DeathCase& c = GetParam();
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave a core file, for the program inherits this
  Pty pty;
  const pid_t pid = spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
          posix_spawn_file_actions_addopen(actions, fd, pty.slave_name().c_str(), O_RDWR, 0);
        }
      },
      true, c.blocked);
  // The output is read all the while, so that the program never blocks on a full terminal.
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  if (c.signal != 0) {
    ASSERT_EQ(kill(pid, c.signal), 0);
  } else {
    ASSERT_EQ(write(pty.master(), c.key, 1), 1);
  }
  const std::optional<Ended> end = collect(pid, {{pty.master(), &output}}, 1s);
  ASSERT_TRUE(end) << "still running a second after " << c.name;
  // Where the parent keeps the signal blocked, its status is all that can be given back.
  const bool by_signal = WIFSIGNALED(end->status) && WTERMSIG(end->status) == c.dies_of;
  const bool by_status = WIFEXITED(end->status) && WEXITSTATUS(end->status) == 128 + c.dies_of;
  EXPECT_TRUE(c.blocked.size() == 0 ? by_signal : by_status) << "wait status " << end->status;
  EXPECT_TRUE(output.ends_with("\033[?1049l")) << "the alternate screen was left last";
}

INSTANTIATE_TEST_SUITE_P(Faults, DiesOfTheSignalTest,
                         ::testing::Values(DeathCase{"CtrlC", 0, "\x03", SIGINT},
                                           DeathCase{"CtrlBackslash", 0, "\x1c", SIGQUIT},
                                           DeathCase{"SIGTERM", SIGTERM, nullptr, SIGTERM},
                                           DeathCase{"SIGHUP", SIGHUP, nullptr, SIGHUP},
                                           DeathCase{"CtrlCWhileBlocked", 0, "\x03", SIGINT, {SIGINT, SIGWINCH}},
                                           DeathCase{"SIGTERMWhileBlocked", SIGTERM, nullptr, SIGTERM, {SIGTERM}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A terminal of any size the client claims

// The program with `pty` as its controlling terminal and its three streams.
pid_t spawn_on(const Pty& pty, std::vector<std::string> env = program_environment()) {
  return spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
          posix_spawn_file_actions_addopen(actions, fd, pty.slave_name().c_str(), O_RDWR, 0);
        }
      },
      true, {}, std::move(env));
}

struct HugeCase {
  const char* name;
  bool from_the_start;  // else it grows to the size at the title
};

void PrintTo(const HugeCase& c, std::ostream* out) { *out << c.name; }

class HugeTerminalTest : public ::testing::TestWithParam<HugeCase> {};

// Over SSH the size is whatever the client says, up to 65535 a side: it must cost no more memory
// than a normal one, and a client that goes away must not leave the quiz drawing for it.
TEST_P(HugeTerminalTest, CostsLittleMemoryAndTheQuizEndsWithinASecondOfTheHangUp) {
  const HugeCase& c = GetParam();
  Pty pty;
  if (c.from_the_start) pty.resize(65535, 65535);
  const pid_t pid = spawn_on(pty);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  if (!c.from_the_start) {
    pty.resize(65535, 65534);
    std::string repaint;
    ASSERT_TRUE(read_until(pty.master(), repaint, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title was not drawn again";
  }
  const auto closed = std::chrono::steady_clock::now();
  pty.close_master();
  const std::optional<Ended> end = collect(pid, {}, 1s);
  ASSERT_TRUE(end) << "still running a second after its terminal went away";
  report_figure(std::string("exit after the hang-up at 65535x65535 (") + c.name + ")",
                milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - closed)));
  report_figure(std::string("peak memory at 65535x65535 (") + c.name + ")", std::to_string(end->peak_kb) + " kB");
  EXPECT_LT(end->peak_kb, 16 * 1024) << "kB resident at the peak";
}

INSTANTIATE_TEST_SUITE_P(Faults, HugeTerminalTest,
                         ::testing::Values(HugeCase{"FromTheStart", true}, HugeCase{"GrownAtTheTitle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

int occurrences(std::string_view text, std::string_view part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A window dragged about, or a client that sends sizes by the hundred: the resizes close together
// are drawn as one, a few times a second, and the last size is drawn in the end.
TEST(Faults, AStormOfResizesCostsLittleCpuAndTheLastSizeIsDrawn) {
  constexpr auto STORM = 2s;
  constexpr auto EVERY = 5ms;  // 200 a second
  Pty pty;
  pty.resize(1000, 1000);
  const pid_t pid = spawn_on(pty);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  const double cpu_before = process_stat(pid).value().cpu_seconds;
  std::string during;
  const auto start = std::chrono::steady_clock::now();
  int resizes = 0;
  while (std::chrono::steady_clock::now() - start < STORM) {
    pty.resize(resizes % 2 == 0 ? 999 : 1000, 1000);
    ++resizes;
    // Read all the while, so that the program never waits on a full terminal.
    const auto next = start + resizes * EVERY;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(next - std::chrono::steady_clock::now());
      pollfd fd{pty.master(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
      char buffer[65536];
      const ssize_t got = read(pty.master(), buffer, sizeof buffer);
      if (got <= 0) break;
      during.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const double cpu = process_stat(pid).value().cpu_seconds - cpu_before;
  const double share = cpu / std::chrono::duration<double>(STORM).count();
  report_figure("CPU of a core in a storm of 200 resizes a second", std::to_string(share * 100) + " %");
  report_figure("repaints in the storm of " + std::to_string(resizes) + " resizes",
                std::to_string(occurrences(during, "\033[2J")));
  EXPECT_LT(share, 0.05);
  EXPECT_GE(occurrences(during, "\033[2J"), 2) << "the storm was never drawn";
  EXPECT_LE(occurrences(during, "\033[2J"), 12) << "the resizes were not merged";
  // The last size, whichever it was, comes out whole: a final size of its own, drawn at once.
  pty.resize(1000, 999);
  std::string last;
  ASSERT_TRUE(read_until(pty.master(), last, "ЛУМЕКС", 1s)) << "the last size was not drawn";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(collect(pid, {{pty.master(), &output}}, 1s));
}

// ---- Every signal that would end the program

struct EndingSignal {
  const char* name;
  int signal;
};

void PrintTo(const EndingSignal& c, std::ostream* out) { *out << c.name; }

class EndingSignalTest : public ::testing::TestWithParam<EndingSignal> {};

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Whether the last of `on` and `off` in the output is `off` (neither: nothing to give back).
bool switched_off_last(std::string_view output, std::string_view on, std::string_view off) {
  const auto last_on = output.rfind(on), last_off = output.rfind(off);
  return last_on == std::string_view::npos || (last_off != std::string_view::npos && last_off > last_on);
}

// Sent from outside or raised by a fault, the program dies of the signal, and the terminal is
// as it was before: the alternate screen left, the cursor shown, autowrap on, its mode back.
TEST_P(EndingSignalTest, GivesTheTerminalBackFirst) {
  const EndingSignal& c = GetParam();
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  Pty pty;
  // The test's own look at the terminal's mode, before and after.
  const int slave = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const pid_t pid = spawn_on(pty);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  termios during{};
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_FALSE(same_mode(before, during)) << "the program never took the terminal";
  ASSERT_EQ(kill(pid, c.signal), 0);
  // The test's own descriptor keeps the terminal open, so its output is read to the end after.
  const std::optional<Ended> end = collect(pid, {}, 1s);
  ASSERT_TRUE(end) << "still running a second after " << c.name;
  for (pollfd fd{pty.master(), POLLIN, 0}; poll(&fd, 1, 0) > 0;) {
    char buffer[4096];
    const ssize_t got = read(pty.master(), buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == c.signal) << "wait status " << end->status;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  close(slave);
  EXPECT_TRUE(same_mode(before, after)) << "the terminal's mode was not given back";
  EXPECT_TRUE(switched_off_last(output, "\033[?1049h", "\033[?1049l")) << "left on the alternate screen";
  EXPECT_TRUE(switched_off_last(output, "\033[?25l", "\033[?25h")) << "the cursor left hidden";
  EXPECT_TRUE(switched_off_last(output, "\033[?7l", "\033[?7h")) << "autowrap left off";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndingSignalTest,
    ::testing::Values(EndingSignal{"SIGHUP", SIGHUP}, EndingSignal{"SIGINT", SIGINT}, EndingSignal{"SIGQUIT", SIGQUIT},
                      EndingSignal{"SIGTERM", SIGTERM}, EndingSignal{"SIGUSR1", SIGUSR1}, EndingSignal{"SIGUSR2", SIGUSR2},
                      EndingSignal{"SIGALRM", SIGALRM}, EndingSignal{"SIGVTALRM", SIGVTALRM},
                      EndingSignal{"SIGPROF", SIGPROF}, EndingSignal{"SIGXCPU", SIGXCPU}, EndingSignal{"SIGXFSZ", SIGXFSZ},
                      EndingSignal{"SIGPOLL", SIGPOLL}, EndingSignal{"SIGPWR", SIGPWR},
                      EndingSignal{"SIGSTKFLT", SIGSTKFLT}, EndingSignal{"SIGRTMIN", SIGRTMIN},
                      EndingSignal{"SIGRTMAX", SIGRTMAX},
                      // Kept by the C library for itself (cancellation), which refuses a handler for it.
                      EndingSignal{"Signal32", 32},
                      // Crashes: the handler gives the terminal back at once and dies of the signal.
                      EndingSignal{"SIGSEGV", SIGSEGV}, EndingSignal{"SIGBUS", SIGBUS}, EndingSignal{"SIGFPE", SIGFPE},
                      EndingSignal{"SIGILL", SIGILL}, EndingSignal{"SIGABRT", SIGABRT}, EndingSignal{"SIGSYS", SIGSYS},
                      EndingSignal{"SIGTRAP", SIGTRAP}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A terminal that stops taking output

// Whether the process is inside the system call `number` (it blocks there, or is about to).
bool in_system_call(pid_t pid, long number) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long current = -1;
  return static_cast<bool>(file >> current) && current == number;
}

struct StalledCase {
  const char* name;
  int signal;       // sent to the program; 0: `key` is typed
  const char* key;
  int dies_of;
};

void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.name; }

class StalledOutputTest : public ::testing::TestWithParam<StalledCase> {};

// The terminal stops taking output (a frozen emulator, a client that reads nothing, Ctrl+S) in the
// middle of a frame: the write blocks, and Ctrl+C or SIGTERM must still end the run within a second.
TEST_P(StalledOutputTest, CtrlCOrSigtermStillEndsTheRunWithinASecond) {
  const StalledCase& c = GetParam();
  Pty pty;
  const int slave = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const pid_t pid = spawn_on(pty);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  // The terminal takes no more output; Enter asks for the version screen, whose frame then hangs.
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  ASSERT_EQ(write(pty.master(), "\r", 1), 1);
  const auto asked = std::chrono::steady_clock::now();
  while (!in_system_call(pid, SYS_write)) {
    ASSERT_LT(std::chrono::steady_clock::now() - asked, DEFAULT_DEADLINE) << "the program never wrote the next frame";
    std::this_thread::sleep_for(1ms);
  }
  if (c.signal != 0) {
    ASSERT_EQ(kill(pid, c.signal), 0);
  } else {
    ASSERT_EQ(write(pty.master(), c.key, 1), 1);
  }
  const auto sent = std::chrono::steady_clock::now();
  const std::optional<Ended> end = collect(pid, {}, 1s);
  tcflow(slave, TCOON);
  close(slave);
  ASSERT_TRUE(end) << "still running a second after " << c.name << " while its output was stalled";
  report_figure(std::string("exit after ") + c.name + " with the output stalled",
                milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - sent)));
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == c.dies_of) << "wait status " << end->status;
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledOutputTest,
                         ::testing::Values(StalledCase{"CtrlC", 0, "\x03", SIGINT},
                                           StalledCase{"SIGTERM", SIGTERM, nullptr, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A terminal left non-blocking by another program

// Reads what has come from `fd` so far, without waiting.
void read_waiting(int fd, std::string& out) {
  for (pollfd ready{fd, POLLIN, 0}; poll(&ready, 1, 0) > 0;) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

struct NonBlockingCase {
  const char* name;
  bool output_stopped;  // the terminal takes no output for a while: writes fail with EAGAIN
  bool input_shared;    // another program reads the same terminal: reads may find nothing, EAGAIN
};

void PrintTo(const NonBlockingCase& c, std::ostream* out) { *out << c.name; }

class NonBlockingTerminalTest : public ::testing::TestWithParam<NonBlockingCase> {};

// The program's streams share one open terminal with another program, which makes it
// non-blocking: a write or a read then fails with EAGAIN where it would have waited. That is no
// hang-up: the quiz waits for the terminal and goes on.
TEST_P(NonBlockingTerminalTest, EagainIsNoHangUpAndTheQuizGoesOn) {
  const NonBlockingCase& c = GetParam();
  Pty pty;
  const int shared = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(shared, 0);
  const pid_t pid = spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(actions, shared, fd);
      },
      true);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  ASSERT_EQ(fcntl(shared, F_SETFL, fcntl(shared, F_GETFL) | O_NONBLOCK), 0);
  if (c.output_stopped) {
    // Full: Enter asks for the version screen, which cannot be written; then the terminal drains.
    ASSERT_EQ(tcflow(shared, TCOOFF), 0);
    const long long read_before = bytes_read(pid);
    const long switches = status_kb(pid, "voluntary_ctxt_switches").value_or(0);
    ASSERT_EQ(write(pty.master(), "\r", 1), 1);
    // Once it has read the Enter, the program sleeps again only where it waits for room to write.
    const auto typed = std::chrono::steady_clock::now();
    while (bytes_read(pid) <= read_before || status_kb(pid, "voluntary_ctxt_switches").value_or(switches + 1) <= switches) {
      ASSERT_LT(std::chrono::steady_clock::now() - typed, DEFAULT_DEADLINE) << "the program never waited to write";
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(tcflow(shared, TCOON), 0);
    ASSERT_TRUE(read_until(pty.master(), output, "Версия", DEFAULT_DEADLINE)) << "the version screen never came";
  }
  if (c.input_shared) {
    // The other program takes what it can of the keys typed; each key it wins after the quiz
    // was told there is input leaves the quiz's read with nothing.
    std::atomic<bool> reading{true};
    std::thread other([&] {
      while (reading) {
        pollfd ready{shared, POLLIN, 0};
        if (poll(&ready, 1, 5) <= 0) continue;
        char byte;
        if (read(shared, &byte, 1) < 0) continue;
      }
    });
    for (int key = 0; key < 400; ++key) {
      if (write(pty.master(), "x", 1) != 1) break;
      std::this_thread::sleep_for(2ms);
      read_waiting(pty.master(), output);
    }
    reading = false;
    other.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended, wait status " << status;
  }
  // The quiz goes on: Enter on whatever holds now leads on to the first question.
  std::string later;
  for (int enter = 0; enter < 3 && later.find("Вопрос") == std::string::npos; ++enter) {
    ASSERT_EQ(write(pty.master(), "\r", 1), 1);
    read_until(pty.master(), later, "Вопрос", 2s);
  }
  EXPECT_NE(later.find("Вопрос"), std::string::npos) << "the quiz did not go on to a question";
  close(shared);  // the program's streams alone keep the terminal open now
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const std::optional<Ended> end = collect(pid, {{pty.master(), &later}}, 2s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == SIGTERM) << "wait status " << end->status;
}

INSTANTIATE_TEST_SUITE_P(Faults, NonBlockingTerminalTest,
                         ::testing::Values(NonBlockingCase{"OutputFullThenDrained", true, false},
                                           NonBlockingCase{"InputReadByAnotherProgram", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- 8-bit Cyrillic terminals on a server that has no such locale

std::string in_set(const std::string& set, std::string utf8) {
  const iconv_t cd = iconv_open(set.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv for " + set + ">";
  std::string out(utf8.size() * 4, '\0');
  char* in = utf8.data();
  std::size_t in_left = utf8.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  out.resize(out.size() - to_left);
  return out;
}

// The locale's name alone says what the terminal works in: LOCPATH points at a directory of the
// test's own with no locale in it, as on a server with only C and C.UTF-8.
TEST(Faults, WithoutTheLocaleInstalledTheTitleComesInTheSetItsNameGives) {
  const testing::TempDir no_locales("lumeks-locales");
  for (const std::string set : {"KOI8-R", "KOI8-U", "ISO-8859-5", "CP1251", "IBM866"}) {
    SCOPED_TRACE(set);
    Pty pty;
    std::vector<std::string> env = {"LOCPATH=" + no_locales.path(), "LANG=ru_RU." + set, "TERM=xterm-256color",
                                    null_sound_variable()};
    const pid_t pid = spawn_on(pty, env);
    std::string output;
    EXPECT_TRUE(read_until(pty.master(), output, in_set(set, "ЛУМЕКС"), DEFAULT_DEADLINE)) << "no title in " << set;
    EXPECT_EQ(output.find("ЛУМЕКС"), std::string::npos) << "the title came in UTF-8";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(collect(pid, {{pty.master(), &output}}, 1s));
  }
  // A set the quiz cannot be shown in: refused by name, before anything is drawn.
  Pty pty;
  const pid_t pid = spawn_on(pty, {"LOCPATH=" + no_locales.path(), "LANG=ja_JP.EUC-JP", "TERM=xterm-256color",
                                   null_sound_variable()});
  std::string output;
  const std::optional<Ended> end = collect(pid, {{pty.master(), &output}}, DEFAULT_DEADLINE);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 1) << "wait status " << end->status;
  EXPECT_NE(output.find("EUC-JP"), std::string::npos) << output;
  EXPECT_EQ(output.find('\033'), std::string::npos) << "the screen was taken";
}

// ---- A terminal that goes away without a hang-up signal

struct SilentHangUp {
  const char* name;
  int open_flags;  // O_NOCTTY: not the program's controlling terminal, so no SIGHUP comes
  std::vector<int> blocked;
};

void PrintTo(const SilentHangUp& c, std::ostream* out) { *out << c.name; }

class SilentHangUpTest : public ::testing::TestWithParam<SilentHangUp> {};

// The program must see for itself that its terminal is gone, and end, rather than wait or spin.
TEST_P(SilentHangUpTest, TheProgramStillEndsAtOnceAndNeverSpins) {
  const SilentHangUp& c = GetParam();
  Pty pty;
  const pid_t pid = spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
          posix_spawn_file_actions_addopen(actions, fd, pty.slave_name().c_str(), O_RDWR | c.open_flags, 0);
        }
      },
      true, c.blocked);
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE)) << "the title never showed";
  const double cpu_at_close = process_stat(pid).value_or(ProcessStat{}).cpu_seconds;
  const auto closed = std::chrono::steady_clock::now();
  pty.close_master();
  const std::optional<Ended> end = collect(pid, {}, 1s);
  ASSERT_TRUE(end) << "still running a second after its terminal went away";
  report_figure(std::string("exit after a silent hang-up (") + c.name + ")",
                milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - closed)));
  EXPECT_LT(end->cpu_seconds - cpu_at_close, 0.2) << "busy while its terminal was gone";
  // As after SIGHUP: the signal itself, or its status where the parent keeps it blocked.
  EXPECT_TRUE((WIFSIGNALED(end->status) && WTERMSIG(end->status) == SIGHUP) ||
              (WIFEXITED(end->status) && WEXITSTATUS(end->status) == 128 + SIGHUP))
      << "wait status " << end->status;
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentHangUpTest,
                         ::testing::Values(SilentHangUp{"NotTheControllingTerminal", O_NOCTTY, {}},
                                           SilentHangUp{"HangUpSignalBlocked", 0, {SIGHUP}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Standard streams that are no terminal

struct Streams {
  const char* name;
  bool input_terminal;
  bool output_terminal;
  const char* message;
};

void PrintTo(const Streams& s, std::ostream* out) { *out << s.name; }

class NotATerminalTest : public ::testing::TestWithParam<Streams> {};

TEST_P(NotATerminalTest, OneLineOfErrorAndStatusOneAtOnce) {
  const Streams& c = GetParam();
  // A pseudo-terminal of the test's own stands in where the case wants a terminal.
  Pty pty;
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, STDIN_FILENO, c.input_terminal ? pty.slave_name().c_str() : "/dev/null",
                                         O_RDWR | O_NOCTTY, 0);
        if (c.output_terminal) {
          posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, pty.slave_name().c_str(), O_RDWR | O_NOCTTY, 0);
        } else {
          posix_spawn_file_actions_adddup2(actions, out[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(actions, err[1], STDERR_FILENO);
      },
      false);
  close(out[1]);
  close(err[1]);
  std::string output, errors;
  // A program that waits for input instead fails here.
  const std::optional<Ended> end = collect(pid, {{out[0], &output}, {err[0], &errors}}, 2s);
  close(out[0]);
  close(err[0]);
  ASSERT_TRUE(end) << "the program did not end";
  const auto took = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - started);
  report_figure(std::string("exit with ") + c.name, milliseconds(took));
  EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 1) << "status " << end->status;
  EXPECT_EQ(errors, std::string("lumeks: ") + c.message + "\n");
  EXPECT_EQ(output, "") << "nothing may go to a standard output that is no terminal";
  EXPECT_LT(took, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NotATerminalTest,
    ::testing::Values(Streams{"InputNotATerminal", false, true, "стандартный ввод не является терминалом"},
                      Streams{"OutputNotATerminal", true, false, "стандартный вывод не является терминалом"},
                      Streams{"NeitherATerminal", false, false, "стандартный ввод не является терминалом"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A setting that is wrong

// An idle limit that cannot be read is reported before the terminal is touched, and no quiz
// runs: a seat on a server whose limit was mistyped must not run without one.
TEST(Faults, AnInvalidIdleLimitOnATerminalEndsWithStatusOneAndNoQuiz) {
  for (const char* minutes : {"30m", "-1", "1,5", "9999999"}) {
    SCOPED_TRACE(minutes);
    Pty pty;
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env = program_environment();
    env.push_back(std::string("LUMEKS_IDLE_MINUTES=") + minutes);
    const pid_t pid = spawn_program(
        [&](posix_spawn_file_actions_t* actions) {
          for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
            posix_spawn_file_actions_addopen(actions, fd, pty.slave_name().c_str(), O_RDWR, 0);
          }
          posix_spawn_file_actions_adddup2(actions, err[1], STDERR_FILENO);
        },
        true, {}, env);
    close(err[1]);
    std::string output, errors;
    const std::optional<Ended> end = collect(pid, {{pty.master(), &output}, {err[0], &errors}}, 2s);
    close(err[0]);
    ASSERT_TRUE(end) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 1) << "status " << end->status;
    EXPECT_EQ(errors, std::string("lumeks: LUMEKS_IDLE_MINUTES=") + minutes +
                          ": нужно число минут, например 30 или 0.5 (0 - без ограничения)\n");
    EXPECT_EQ(output, "") << "the terminal was touched";
  }
}

// ---- A flood of bytes that are no key here

// Printable characters other than the answer digits, bytes of broken UTF-8 and escape sequences
// of keys and reports the quiz does not know: none of it answers, asks for help, switches the
// sound or leaves.
std::string junk(std::size_t size, std::mt19937& random) {
  std::string finals;
  for (int c = 0x40; c <= 0x7E; ++c) {
    if (std::string_view("ABCDEFHPQRS~[").find(static_cast<char>(c)) == std::string_view::npos) {
      finals += static_cast<char>(c);
    }
  }
  const auto pick = [&](int low, int high) { return static_cast<char>(low + static_cast<int>(random() % (high - low + 1))); };
  std::string bytes;
  while (bytes.size() < size) {
    switch (random() % 4) {
      case 0: {
        char c;
        do {
          c = pick(0x20, 0x7E);
        } while (c >= '1' && c <= LAST_ANSWER_DIGIT);
        bytes += c;
        break;
      }
      case 1:
        bytes += pick(0x80, 0xFF);
        break;
      case 2: {
        bytes += "\x1b[";
        for (int n = static_cast<int>(random() % 9); n > 0; --n) bytes += pick(0x30, 0x3F);
        if (random() % 4 == 0) bytes += pick(0x20, 0x2F);
        bytes += finals[random() % finals.size()];
        break;
      }
      default:
        bytes += "\x1bO";
        bytes += finals[random() % finals.size()];
        break;
    }
  }
  return bytes;
}

// A burst of 100 kB, then ten more. The first may make the program's buffers grow once; the
// others must find them big enough, or the memory grows with what is typed. (The kernel's count
// of resident pages lags by a few hundred kB, so the bound is half of the megabyte typed.)
TEST(Faults, BurstsOfJunkAtAQuestionChangeNothingAndTheNextAnswerCounts) {
  constexpr std::size_t BURST = 100 * 1024;
  constexpr int MORE_BURSTS = 10;
  TmuxTerminal t;
  const QuestionShown question = reach_first_question(t);
  const pid_t pid = t.program();
  const long peak_before = status_kb(pid, "VmHWM").value();
  long peak_after_first = 0;
  std::mt19937 random(20240);
  for (int burst = 0; burst <= MORE_BURSTS; ++burst) {
    const long long read_before = bytes_read(pid);
    const std::string bytes = junk(BURST, random);
    const auto started = std::chrono::steady_clock::now();
    t.paste(bytes);
    while (bytes_read(pid) - read_before < static_cast<long long>(bytes.size())) {
      ASSERT_LT(std::chrono::steady_clock::now() - started, 20s) << "the program stopped reading its input";
      ASSERT_TRUE(process_running(pid, t.program_start_time())) << "the program ended";
      std::this_thread::sleep_for(5ms);
    }
    if (burst == 0) {
      report_figure("100 kB burst read in",
                    milliseconds(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - started)));
      peak_after_first = status_kb(pid, "VmHWM").value();
      // Still the same question, unanswered, the sound on: no part of the junk was a key here.
      t.await("question 1 untouched", question_screen(t, 1, "231:000:000", true));
    }
  }
  const long peak_at_end = status_kb(pid, "VmHWM").value();
  report_figure("peak memory before the burst, after it, after 1 MB more",
                std::to_string(peak_before) + ", " + std::to_string(peak_after_first) + ", " +
                    std::to_string(peak_at_end) + " kB");
  EXPECT_LT(peak_after_first - peak_before, 1024) << "kB more at the peak after the first burst";
  EXPECT_LT(peak_at_end - peak_after_first, 512) << "kB more at the peak after 1 MB more of junk";
  t.await("question 1 untouched after all of it", question_screen(t, 1, "231:000:000", true));

  const auto answered = std::chrono::steady_clock::now();
  t.keys({std::to_string(question.right)});
  t.await("the mark of the answer", marked_options(t, question.right, question.right));
  const auto took = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - answered);
  report_figure("answer marked after the bursts in", milliseconds(took));
  EXPECT_LT(took, 1s) << "the answer waited behind the junk";
  t.await("question 2", question_screen(t, 2, "231:001:000", true, question.name));
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

// Writes all of `bytes`, waiting while the terminal's buffer is full; false when it closes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Drains the terminal's output into `out` until `done` holds; false at the deadline.
bool read_while(int fd, std::string& out, const std::function<bool()>& done, Millis deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    const auto left = std::chrono::duration_cast<Millis>(give_up - std::chrono::steady_clock::now());
    pollfd fds{fd, POLLIN, 0};
    if (left.count() <= 0) return false;
    if (poll(&fds, 1, static_cast<int>(std::min<long>(left.count(), 10))) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Typing from the first byte on: 4 MB while the program waits for the terminal's answers to its
// colour query, then 100 MB at the first question, as fast as the terminal takes them, most of
// it keys that do nothing there. Whatever the program keeps of it, it keeps a bounded part: its
// peak memory stays small, and a digit typed once the flood is over answers at once (timed by
// the program's own CPU time, which a loaded machine does not stretch, and loosely by the clock).
TEST(Faults, AFloodFromTheFirstByteCostsLittleMemoryAndTheNextDigitAnswers) {
  constexpr std::size_t BLOCK = 1 << 20;
  constexpr int DURING_QUERY_BLOCKS = 4, AT_QUESTION_BLOCKS = 100;
  // At the query, keys alone: junk may hold what looks like the terminal's last answer (ESC [ ?
  // ... c), which ends the query early. At the question, mostly keys, with junk between.
  const std::string letters(BLOCK, 'x');
  std::mt19937 random(1049);
  std::string block;
  while (block.size() < BLOCK) block += junk(64, random) + std::string(448, 'x');
  Pty pty;
  const pid_t pid = spawn_on(pty);  // TERM=xterm-256color and nothing else: the program asks
  // Whatever fails, the program is gone at the end (and with it a writer blocked on its terminal).
  bool reaped = false;
  const auto end_program = [&] {
    if (std::exchange(reaped, true)) return;
    kill(pid, SIGKILL);
    testing::reap(pid);
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{end_program};
  std::string output;
  ASSERT_TRUE(read_until(pty.master(), output, "\033[c", DEFAULT_DEADLINE)) << "the program never asked";
  const long peak_at_query = status_kb(pid, "VmHWM").value_or(-1);
  std::atomic<bool> flooded{false};
  const auto flood = [&](const std::string& bytes, int blocks) {
    flooded = false;
    std::thread writer([&, blocks] {
      for (int i = 0; i < blocks && write_all(pty.master(), bytes); ++i) {
      }
      flooded = true;
    });
    return writer;
  };
  std::thread writer = flood(letters, DURING_QUERY_BLOCKS);
  // The blanks between the words are left as they were: the cursor steps over them.
  const auto question_shown = [&] { return output.find("Вопрос\033[C№") != std::string::npos; };
  const bool reached = read_while(pty.master(), output, [&] { return flooded && question_shown(); }, 60s);
  if (!reached) end_program();
  writer.join();
  ASSERT_TRUE(reached) << "the first question never came after the flood at the query";
  const long peak_after_query = status_kb(pid, "VmHWM").value_or(-1);

  output.clear();
  const long long read_before = bytes_read(pid);
  const auto flood_started = std::chrono::steady_clock::now();
  writer = flood(block, AT_QUESTION_BLOCKS);
  // The flood's end: the program has read all of it and, the keys it kept worked off, sleeps
  // again. (A digit read with the last of the flood would find the queue full, as a keyboard
  // buffer would.)
  const auto flood_over = [&] {
    if (!flooded || bytes_read(pid) - read_before < static_cast<long long>(AT_QUESTION_BLOCKS * BLOCK)) return false;
    const auto stat = process_stat(pid);
    return stat && stat->state == 'S';
  };
  const bool drained = read_while(pty.master(), output, flood_over, 120s);
  if (!drained) end_program();
  writer.join();
  ASSERT_TRUE(drained) << "the program stopped reading its input";
  const auto flood_ended = std::chrono::steady_clock::now();
  const double cpu_before = process_stat(pid).value().cpu_seconds;

  // Option 1, right or wrong: some option is drawn again in the colour of its mark (its last
  // word is enough to tell).
  output.clear();
  ASSERT_EQ(write(pty.master(), "1", 1), 1);
  const auto marked = [&] {
    const auto shown = [&](const testing::RecordedOption& o) {
      return output.find(o.label.substr(o.label.rfind(' ') + 1)) != std::string::npos;
    };
    return std::any_of(testing::OPTION_RECORD.begin(), testing::OPTION_RECORD.end(), shown);
  };
  const bool answered = read_while(pty.master(), output, marked, 5s);
  const auto took = std::chrono::steady_clock::now() - flood_ended;
  const double cpu_taken = process_stat(pid).value().cpu_seconds - cpu_before;
  const long peak_at_end = status_kb(pid, "VmHWM").value_or(-1);
  kill(pid, SIGTERM);
  collect(pid, {{pty.master(), &output}}, 5s);  // reaps it, killed at the deadline
  reaped = true;

  report_figure("100 MB flood at the question read in",
                milliseconds(std::chrono::duration_cast<Micros>(flood_ended - flood_started)));
  report_figure("peak memory at the query, after 4 MB there, after 100 MB more",
                std::to_string(peak_at_query) + ", " + std::to_string(peak_after_query) + ", " +
                    std::to_string(peak_at_end) + " kB");
  report_figure("digit after the flood marked in",
                milliseconds(std::chrono::duration_cast<Micros>(took)) + " (CPU " +
                    std::to_string(static_cast<int>(cpu_taken * 1000)) + " ms)");
  // What one look at the keyboard keeps is 64 kB; the rest of the start-up takes a few hundred.
  EXPECT_LT(peak_after_query - peak_at_query, 2048) << "kB more at the peak after the flood at the query";
  EXPECT_LT(peak_at_end, 16 * 1024) << "kB at the peak";
  ASSERT_TRUE(answered) << "the digit after the flood was never answered";
  EXPECT_LT(cpu_taken, 0.1) << "seconds of CPU time between the flood's end and the answer";
  EXPECT_LT(took, 2s) << "the answer waited behind the flood";
}

// The program held up (stopped here, as by a debugger, a job controller or a loaded machine)
// between reading the ESC of a sequence and the rest of it, which came meanwhile: the sequence
// is still one key, not an Esc that leaves the round and junk after it. On a machine too slow to
// stop the program within the Esc pause, the attempt is made again; an attempt stopped too late
// still checks that nothing but an Esc of its own, or one key, came of the bytes.
TEST(Faults, AHoldUpInsideASequenceMakesNoEsc) {
  TmuxTerminal t;
  reach_first_question(t);
  const pid_t pid = t.program();
  constexpr int ATTEMPTS = 4;
  int too_late = 0;
  bool held_up_in_time = false;
  for (int attempt = 1; attempt <= ATTEMPTS && !held_up_in_time; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const long long read_before = bytes_read(pid);
    // Counted from before the ESC is sent: the program cannot have read it any earlier.
    const auto sent = std::chrono::steady_clock::now();
    t.raw("\x1b");
    while (bytes_read(pid) == read_before) {
      ASSERT_LT(std::chrono::steady_clock::now() - sent, 5s) << "the ESC was never read";
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto stopped_after = std::chrono::steady_clock::now() - sent;
    t.raw("[99~");
    // The hold-up itself: well past the pause after which a lone ESC counts as Esc.
    std::this_thread::sleep_until(sent + 3 * KeyDecoder::ESC_TIMEOUT);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    held_up_in_time = stopped_after < KeyDecoder::ESC_TIMEOUT;
    if (held_up_in_time) {
      // Keys are taken in order: the sound switched on question 1 shows the bytes before it left nothing.
      t.keys({"F2"});
      t.await("the sound switched off on question 1", question_screen(t, 1, "231:000:000", false));
      break;
    }
    // Stopped only after the pause: the ESC may rightly have been an Esc of its own by then, the
    // rest dropped by the prompt key by key; or the program had not yet looked and took the
    // bytes as one key. Nothing else may come of them.
    ++too_late;
    const Check prompt_up = t.text(13, 10, PROMPT, color::light_grey);
    const std::vector<Check> question_up = question_screen(t, 1, "231:000:000", true);
    const Check either = [&](const Capture& screen) -> std::string {
      if (prompt_up(screen).empty()) return {};
      for (const Check& check : question_up) {
        if (std::string problem = check(screen); !problem.empty()) return "neither the prompt nor question 1: " + problem;
      }
      return {};
    };
    const Capture seen = t.await("the prompt, or question 1 untouched", {either});
    if (prompt_up(seen).empty()) {
      t.keys({"Enter"});
      reach_first_question(t);
    }
  }
  report_figure("hold-ups stopped too late to be inside the sequence", std::to_string(too_late));
  // A lone Esc still leaves, so that it is the hold-up alone that made no Esc above.
  t.raw("\x1b");
  t.await("the prompt", {t.text(13, 10, PROMPT, color::light_grey)});
}

// ---- The colour query on a pseudo-terminal that answers as the test pleases

struct QueryCase {
  const char* name;
  std::vector<std::string> pieces;  // written one after another, with a pause between
  bool late;                        // written only once the title shows
  bool exact;                       // the first frame is in exact colours
  bool waits_out_the_bound;         // no device attributes in time: the program waits its 150 ms
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.name; }

class ColourQueryTest : public ::testing::TestWithParam<QueryCase> {};

constexpr std::string_view DEVICE_ATTRIBUTES = "\033[?64;1;2;6;9;15;16;17;18;21;22;28c";
constexpr std::string_view EXACT_SGR = "\033P1$r0;48:2::1:2:3m\033\\";
// The blue background as the first frame sets it, in exact colours or the 256-colour palette.
constexpr std::string_view EXACT_BLUE = "48;2;0;0;170";
constexpr std::string_view PALETTE_BLUE = "48;5;19";

// TERM=xterm-256color and nothing else: no variable decides, so the program asks. The replies
// (or their absence) decide the colours of the first frame; no reply is ever shown or read as a
// key (a stray Esc on the title would lead to the prompt), and the title comes within the bound.
TEST_P(ColourQueryTest, TheRepliesDecideTheColoursAndTheTitleComesInTime) {
  const QueryCase& c = GetParam();
  Pty pty;
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn_program(
      [&](posix_spawn_file_actions_t* actions) {
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
          posix_spawn_file_actions_addopen(actions, fd, pty.slave_name().c_str(), O_RDWR, 0);
        }
      },
      true);
  std::string output;
  const bool asked = read_until(pty.master(), output, "\033[c", DEFAULT_DEADLINE);
  const auto seen = std::chrono::steady_clock::now();
  const auto answer = [&] {
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      EXPECT_EQ(write(pty.master(), c.pieces[i].data(), c.pieces[i].size()), static_cast<ssize_t>(c.pieces[i].size()));
    }
  };
  if (!c.late) answer();
  const bool titled = asked && read_until(pty.master(), output, "ЛУМЕКС", DEFAULT_DEADLINE);
  const auto title = std::chrono::steady_clock::now();
  if (c.late) answer();
  // The version screen after the title's hold: no reply became a key that ended it early.
  const bool version = titled && read_until(pty.master(), output, "Версия", DEFAULT_DEADLINE);
  const auto version_at = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  collect(pid, {}, 5s);
  ASSERT_TRUE(asked) << "the program never asked";
  ASSERT_TRUE(titled) << "the title never showed";
  ASSERT_TRUE(version) << "the version screen never showed";

  const auto ms = [](auto d) { return std::chrono::duration_cast<Millis>(d).count(); };
  report_figure(std::string("start-up to the title, ") + c.name, std::to_string(ms(title - started)) + " ms");
  const auto query_to_title = title - seen;
  if (c.waits_out_the_bound) {
    // The query is seen here after the program has sent it, up to a tick later on a loaded machine.
    EXPECT_GE(query_to_title, 150ms - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(SECONDS_PER_TICK)))
        << "gave up on the replies before the bound";
    EXPECT_LT(query_to_title, 150ms + 250ms) << "waited past the bound";
  } else {
    EXPECT_LT(query_to_title, 150ms + 30ms * static_cast<long>(c.pieces.size()))
        << "waited for a timer though the terminal answered";
  }
  EXPECT_EQ(output.find(EXACT_BLUE) != std::string::npos, c.exact) << "exact colours";
  EXPECT_EQ(output.find(PALETTE_BLUE) != std::string::npos, !c.exact) << "the palette's colours";
  EXPECT_EQ(output.find("$r"), std::string::npos) << "a reply came back on the screen";
  // The hold is more than 3 s on the quiz's clock, which counts in ticks: seen from here its first
  // tick may be all but over when it begins, and each of the two screens may be seen up to a
  // tick late on a loaded machine.
  const auto tick = std::chrono::duration_cast<Micros>(std::chrono::duration<double>(SECONDS_PER_TICK));
  EXPECT_GE(version_at - title, 3s - 2 * tick) << "the title was left before its hold";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ColourQueryTest,
    ::testing::Values(
        // xterm: the SGR back with its 24-bit colour, no capabilities, its device attributes.
        QueryCase{"AnswersLikeXterm", {std::string(EXACT_SGR) + std::string(DEVICE_ATTRIBUTES)}, false, true, false},
        QueryCase{"AnswersByTheRgbCapability",
                  {"\033P0$r\033\\\033P1+r524742=382F382F38\033\\\033[?62;22c"}, false, true, false},
        // st, urxvt, tmux, GNU screen: the device attributes alone.
        QueryCase{"AnswersOnlyTheDeviceAttributes", {"\033[?1;2c"}, false, false, false},
        QueryCase{"TakesThe24BitColourAsAPaletteOne", {"\033P1$r0;48:5:16m\033\\\033[?6c"}, false, false, false},
        QueryCase{"AnswersInPieces", {"\033P1$r0;48:2::1", ":2:3m\033", "\\\033[?64;1", ";2c"}, false, true, false},
        QueryCase{"AnswersNothing", {}, false, false, true},
        QueryCase{"AnswersHalfThenNothing", {"\033P1$r0;48:2::1:2"}, false, false, true},
        QueryCase{"AnswersTooLate", {std::string(EXACT_SGR) + std::string(DEVICE_ATTRIBUTES)}, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeks::e2e
