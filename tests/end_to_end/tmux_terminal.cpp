/*
 * Drives a program inside a pane of a private tmux server and watches it from outside, mostly by
 * running tmux as a short-lived client. The constructor starts a generated shell script in the
 * pane; the script runs the program and leaves its exit status, the terminal modes and an end
 * marker as files in a temporary directory. Input goes in as key names, hex bytes or a paste
 * buffer. The screen comes back as a capture, which await() takes again and again until its checks
 * all return an empty string or the deadline passes. The destructor needs the directory until the
 * server has been stopped.
 */
#include "end_to_end/tmux_terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "console/cp866.hpp"
#include "end_to_end/processes.hpp"
#include "support/files.hpp"
#include "support/reaper.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace lumeks::e2e {
namespace {

using testing::read_file;
using testing::write_file;

constexpr Millis POLL_INTERVAL = 10ms;

// The colours as the PC's text modes showed them, and the SGR palette entry of each.
constexpr std::array<PcColour, 16> PC_COLOURS = {{
    {{0, 0, 0}, 0}, {{0, 0, 170}, 4}, {{0, 170, 0}, 2}, {{0, 170, 170}, 6},
    {{170, 0, 0}, 1}, {{170, 0, 170}, 5}, {{170, 85, 0}, 3}, {{170, 170, 170}, 7},
    {{85, 85, 85}, 8}, {{85, 85, 255}, 12}, {{85, 255, 85}, 10}, {{85, 255, 255}, 14},
    {{255, 85, 85}, 9}, {{255, 85, 255}, 13}, {{255, 255, 85}, 11}, {{255, 255, 255}, 15},
}};

// The standard xterm palette beyond the 16 themable colours: a 6x6x6 cube and a grey ramp.
Rgb xterm_palette(int index) {
  // Valid for index 16 to 255: below 16 the cube arithmetic would index LEVELS with a negative
  // number, so colour_mismatch() tests the index first.
  static constexpr std::array<int, 6> LEVELS = {0, 95, 135, 175, 215, 255};
  if (index >= 232) {
    // Index 232 gives 8 and index 255 gives 238, so the value fits in a byte.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  // Three base-6 digits, red first. Index 110 is cube 94: 94 / 36 = 2, 15 % 6 = 3 and 94 % 6 = 4,
  // which makes 135, 175, 215.
  const int cube = index - 16;
  return {static_cast<std::uint8_t>(LEVELS[static_cast<std::size_t>(cube / 36)]),
          static_cast<std::uint8_t>(LEVELS[static_cast<std::size_t>(cube / 6 % 6)]),
          static_cast<std::uint8_t>(LEVELS[static_cast<std::size_t>(cube % 6)])};
}

// Each channel is held to the tolerance by itself; the differences are not added up.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

// Within single quotes the shell expands nothing, so only the quote itself needs care: close,
// escaped quote, reopen. The text it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Takes an unsigned char because a negative one would index before DIGITS. ESC, 27, gives "1b".
std::string hex_byte(unsigned char byte) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  return {DIGITS[byte >> 4], DIGITS[byte & 15]};
}

// The script the pane runs. It waits at the end, so that the pane (and its modes) can still be
// looked at once the program has gone.
std::string wrapper_script(const Launch& launch, const std::string& dir) {
  const std::string q = shell_quote(dir);
  std::string script;
  // With job control the program gets a process group of its own, so that a stop hands the
  // terminal back to the script and fg %1 can continue it.
  if (launch.job_control) script += "set -m\n";
  // An empty term keeps the TERM that the pane was given.
  if (!launch.term.empty()) script += "export TERM=" + shell_quote(launch.term) + "\n";
  script += launch.colorterm.empty() ? "unset COLORTERM\n" : "export COLORTERM=" + shell_quote(launch.colorterm) + "\n";
  // The colours follow TERM and COLORTERM alone, whatever the machine's user forces.
  script += "unset LUMEKS_COLORS\n";
  script += "export LC_ALL=C.UTF-8\n";
  script += "export " + shell_quote(write_sound_config(dir, launch.sound_config)) + "\n";
  // Exported after the settings above, so a variable named here overrides them.
  for (const std::string& variable : launch.environment) script += "export " + shell_quote(variable) + "\n";
  // The script must outlive a Ctrl+C or Ctrl+\\ to the foreground group, to write down the status.
  script += "trap : INT QUIT\n";
  // Ctrl+\\ ends the program by SIGQUIT, which would leave a core file behind.
  script += "ulimit -c 0\n";
  // Taken before the program starts, as the state to compare with the modes saved in "suspended"
  // and "after".
  script += "stty -g > " + q + "/before\n";
  // A launch command goes in unquoted and may use shell syntax; the binary's path is one quoted
  // word. Since the trap runs a command instead of ignoring the signals, the child starts with
  // their default action and can still be ended by Ctrl+C.
  script += (launch.command.empty() ? shell_quote(LUMEKS_BINARY) : launch.command) + "\n";
  // Must follow the program directly: the next command would overwrite $?.
  script += "status=$?\n";
  if (launch.job_control) {
    // 148 is 128 + SIGTSTP: the program stopped. The shell has the terminal now; show that it
    // works by reading a line, then continue the program. Not in a loop: bash leaves a loop
    // whose foreground job stops, so a second stop would end the script.
    script += "on_stop() {\n";
    script += "  stty -g > " + q + "/suspended\n";
    script += "  echo 'lumeks: stopped'\n";
    script += "  read -r line\n";
    script += "  echo \"typed: $line\"\n";
    script += "  fg %1 > /dev/null\n";
    script += "  status=$?\n";
    script += "}\n";
    // Each line tests the status that the previous on_stop left, so up to five stops are handled;
    // once the program has ended, the remaining lines do nothing.
    for (int stop = 0; stop < 5; ++stop) script += "[ $status -eq 148 ] && on_stop\n";
  }
  // The order matters: "finished" is created last, so whoever sees it can read "status" and
  // "after" complete.
  script += "echo $status > " + q + "/status\n";
  script += "stty -g > " + q + "/after\n";
  script += ": > " + q + "/finished\n";
  if (launch.in_gnu_screen) script += "echo 'shell: back'\n";
  // Replaces the shell by a sleep of a day; the pane stays open until it or the server is killed.
  script += "exec sleep 86400\n";
  return script;
}

}  // namespace

// The mask keeps the index within the 16 entries, whatever higher bits the value carries.
const PcColour& pc_colour(ConsoleColor colour) { return PC_COLOURS[colour & 15]; }

// Returns an empty string for a match, otherwise what was found and what was wanted. Callers pass
// bold as false for a background.
std::string colour_mismatch(const Colour& colour, bool bold, ConsoleColor pc, Palette palette, bool foreground) {
  const PcColour& want = pc_colour(pc);
  const std::string have = describe(colour) + (bold ? " bold" : "");
  switch (palette) {
    case Palette::truecolor:
      if (colour.kind == Colour::Kind::rgb && colour.rgb == want.rgb) return {};
      break;
    // A tolerance of 25 admits a single cube level per channel: 170 is 5 from 175, but 35 from 135
    // and 45 from 215. Greys may also match neighbouring steps of the ramp.
    case Palette::xterm256:
      // The nearest entry of the cube or the ramp; the first 16 are themable and never used.
      if (colour.kind == Colour::Kind::palette && colour.index >= 16 && near(xterm_palette(colour.index), want.rgb, 25)) {
        return {};
      }
      break;
    // The PC and SGR orders differ: PC blue is 1 and must arrive as palette entry 4.
    case Palette::ansi16:
      if (colour.kind == Colour::Kind::palette && colour.index == want.ansi) return {};
      break;
    // PC colour 12 has entry 9, and 9 % 8 = 1: as a foreground it must be entry 1 with bold, as a
    // background entry 1 alone.
    case Palette::linux_console:
      // Eight colours; bold brightens a foreground, a bright background is given up for the dark one.
      if (colour.kind == Colour::Kind::palette && colour.index == want.ansi % 8 && (!foreground || bold == (pc >= 8))) {
        return {};
      }
      break;
  }
  return have + " for PC colour " + std::to_string(pc);
}

// ---- Set-up

TmuxTerminal::TmuxTerminal(Launch launch) : launch_(std::move(launch)) {
  // Tells apart the terminals of one process, as the process id does those of test programs
  // running side by side.
  static std::atomic<int> counter{0};
  socket_ = "lumeks-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  dir_ = testing::make_temp_dir("lumeks-e2e");
  write_file(path("run.sh"), wrapper_script(launch_, dir_));
  // bash where the script relies on its job control, as on_stop does; plain sh otherwise.
  std::string command = (launch_.job_control ? "bash " : "sh ") + shell_quote(path("run.sh"));
  if (launch_.in_gnu_screen) {
    // Its sockets in a directory of our own; no ~/.screenrc, only the system's settings.
    std::filesystem::create_directory(path("screens"));
    // Screen refuses a socket directory whose mode is not 700.
    std::filesystem::permissions(path("screens"), std::filesystem::perms::owner_all);
    command = "env SCREENDIR=" + shell_quote(path("screens")) + " screen -c /dev/null " + command;
  }
  // Detached, so no client's window decides the size: it is what -x and -y say.
  tmux({"new-session", "-d", "-s", "e2e", "-x", std::to_string(launch_.columns), "-y", std::to_string(launch_.rows),
        command});
  server_up_ = true;
  socket_path_ = tmux({"display-message", "-p", "#{socket_path}"});
  while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
}

TmuxTerminal::~TmuxTerminal() {
  // Screen would outlive the server: on a hang-up it detaches and runs on.
  if (launch_.in_gnu_screen) stop_gnu_screen();
  // The server may have gone already, for instance after its last pane was killed, so a failing
  // status is accepted.
  if (server_up_) tmux({"kill-server"}, false);
  // A killed server may leave its socket behind.
  std::error_code ignored;
  if (!socket_path_.empty()) std::filesystem::remove(socket_path_, ignored);
  // Last, because the tmux() call above still writes its error file there.
  std::filesystem::remove_all(dir_, ignored);
}

std::string TmuxTerminal::tmux(std::vector<std::string> args, bool must_succeed) {
  // The socket name keeps this server apart from one the user runs, and /dev/null as configuration
  // keeps the user's settings out.
  std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers lead into the strings of argv, which must not change or go away before the spawn.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of children; the copy made for standard output loses
  // the flag and stays open in tmux.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for tmux");
  const std::string errors = path("tmux-errors");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Truncated at each call, so the file holds the errors of the latest command only.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "tmux", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the write end, read() would never report the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("tmux cannot be started");
  }
  std::string output;
  char buffer[8192];
  // Zero is the end of the output; a read interrupted by a signal is tried again.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  close(out[0]);
  // Only after the pipe is drained: a tmux blocked on a full pipe would never exit to be reaped.
  const int status = testing::reap(pid);
  if (must_succeed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    throw std::runtime_error("tmux " + args.front() + " failed: " + read_file(errors));
  }
  return output;
}

// ---- Input

void TmuxTerminal::keys(std::initializer_list<std::string_view> names) {
  std::vector<std::string> args = {"send-keys", "-t", "e2e"};
  for (const std::string_view name : names) args.emplace_back(name);
  tmux(args);
}

// With -l nothing is looked up as a key name: "Enter" arrives as five letters.
void TmuxTerminal::literal(std::string_view text) { tmux({"send-keys", "-t", "e2e", "-l", std::string(text)}); }

void TmuxTerminal::raw(std::string_view bytes) {
  // Hex passes bytes that no key name stands for: "\x1b[[A" is sent as 1b 5b 5b 41.
  std::vector<std::string> args = {"send-keys", "-t", "e2e", "-H"};
  for (const char byte : bytes) args.push_back(hex_byte(static_cast<unsigned char>(byte)));
  tmux(args);
}

void TmuxTerminal::paste(std::string_view bytes) {
  // Through a file, so the content needs no quoting and is not bound by the limits on arguments.
  // The buffer is deleted once pasted.
  write_file(path("paste"), bytes);
  tmux({"load-buffer", "-b", "burst", path("paste")});
  // -r: the bytes go as they are, with no line feed turned into a carriage return.
  tmux({"paste-buffer", "-r", "-d", "-b", "burst", "-t", "e2e"});
}

void TmuxTerminal::resize(int columns, int rows) {
  // The program redraws in its own time afterwards, so a test has to await the new screen.
  tmux({"resize-window", "-t", "e2e", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

// ---- The screen

std::string TmuxTerminal::pane_format(std::string_view format) {
  std::string value = tmux({"display-message", "-p", "-t", "e2e", std::string(format)});
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

void TmuxTerminal::record_output() {
  // Output from before this call is not recorded. Because of -o, a second call closes the pipe
  // instead of opening another.
  tmux({"pipe-pane", "-t", "e2e", "-o", "cat >> " + shell_quote(path("output"))});
}

std::string TmuxTerminal::output() const { return read_file(path("output")); }

Capture TmuxTerminal::capture() {
  // One call, so that the size belongs to the very screen that is captured.
  const std::string text = tmux({"capture-pane", "-p", "-e", "-N", "-t", "e2e", ";", "display-message", "-p", "-t",
                                 "e2e", "#{pane_width} #{pane_height}"});
  // Starts before the final line feed, so it finds the one that separates the screen from the size
  // line, such as "80 25".
  const auto last_line = text.rfind('\n', text.size() - 2);
  std::istringstream size(text.substr(last_line + 1));
  int columns = 0, rows = 0;
  size >> columns >> rows;
  return Capture(std::string_view(text).substr(0, last_line), columns, rows);
}

bool Looks::take(const Capture& screen, const std::vector<Check>& checks) {
  // Looks count from 1. Every check runs even after one has failed, since the number of failures
  // ranks the looks.
  Look look{++count_, 0, {}, screen};
  for (const Check& check : checks) {
    if (std::string problem = check(screen); !problem.empty()) {
      ++look.failed;
      look.problems += "\n  " + problem;
    }
  }
  if (look.failed == 0) return true;
  keep(std::move(look));
  return false;
}

void Looks::take_error(const std::string& error, std::size_t checks) {
  // An unreadable capture counts as failing all the checks, so it cannot displace a look already
  // held as nearest.
  keep(Look{++count_, checks, "\n  " + error, std::nullopt});
}

void Looks::keep(Look look) {
  // Strictly fewer failures, so the earliest of equal looks stays. The copy has to come before the
  // move below.
  if (!nearest_ || look.failed < nearest_->failed) nearest_ = look;
  last_ = std::move(look);
}

std::string Looks::report() const {
  if (!nearest_) return "no look at the screen";
  const auto describe = [](const Look& look) {
    return look.problems + (look.screen ? "\nscreen:\n" + look.screen->dump() : std::string());
  };
  std::string text = "nearest at look " + std::to_string(nearest_->number) + " of " + std::to_string(count_) + ":" +
                     describe(*nearest_);
  // keep() sets both looks together, so last_ holds a value whenever nearest_ does.
  if (last_->number != nearest_->number) text += "\nlast look:" + describe(*last_);
  return text;
}

Capture TmuxTerminal::await(std::string_view what, const std::vector<Check>& checks, Millis deadline) {
  // The deadline is tested after a look, so even a deadline of zero gets one. The capture returned
  // is the very one that passed, and the caller can examine it further.
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  Looks looks;
  for (;;) {
    try {
      Capture screen = capture();
      if (looks.take(screen, checks)) return screen;
    } catch (const CaptureError& error) {
      looks.take_error(error.what(), checks.size());
    }
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("waited " + std::to_string(deadline.count()) + " ms for " + std::string(what) + "; " +
                               looks.report());
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

Check TmuxTerminal::text(int row, int column, std::string_view utf8, ConsoleColor fg, ConsoleColor bg) const {
  return text_check(launch_.palette, row, column, utf8, fg, bg);
}

Check TmuxTerminal::background(ConsoleColor bg) const { return background_check(launch_.palette, bg); }

Check text_check(Palette palette, int row, int column, std::string_view utf8, ConsoleColor fg, ConsoleColor bg) {
  // The text is copied into the closure, because the check runs later, when the view's characters
  // may be gone.
  return [=, want = std::string(utf8)](const Capture& screen) -> std::string {
    int cells = 0;
    // Counts characters, one cell each: "ЗВУК" is 8 bytes but 4 cells, so from column 71 it ends
    // at 74.
    for (std::size_t pos = 0; pos < want.size(); ++cells) decode_utf8(want, pos);
    if (row > screen.rows() || column + cells - 1 > screen.columns()) return "the pane is too small";
    // The characters first, then the colours cell by cell.
    const std::string shown = screen.text(row, column, column + cells - 1);
    if (shown != want) {
      return "row " + std::to_string(row) + " column " + std::to_string(column) + " shows \"" + shown + "\", not \"" +
             want + "\"";
    }
    for (int c = column; c < column + cells; ++c) {
      const PaneCell& cell = screen.cell(row, c);
      const std::string where = " at row " + std::to_string(row) + " column " + std::to_string(c) + " (\"" + want + "\")";
      // A blank shows no foreground, so only its background is compared.
      if (cell.ch != U' ') {
        if (auto problem = colour_mismatch(cell.fg, cell.bold, fg, palette, true); !problem.empty()) {
          return "foreground " + problem + where;
        }
      }
      if (auto problem = colour_mismatch(cell.bg, false, bg, palette, false); !problem.empty()) {
        return "background " + problem + where;
      }
    }
    return {};
  };
}

Check background_check(Palette palette, ConsoleColor bg) {
  return [=](const Capture& screen) -> std::string {
    for (int row = 1; row <= screen.rows(); ++row) {
      for (int column = 1; column <= screen.columns(); ++column) {
        if (auto problem = colour_mismatch(screen.cell(row, column).bg, false, bg, palette, false); !problem.empty()) {
          return "background " + problem + " at row " + std::to_string(row) + " column " + std::to_string(column);
        }
      }
    }
    return {};
  };
}

Check TmuxTerminal::shows_somewhere(std::string_view utf8) const { return shows_check(utf8); }

Check shows_check(std::string_view utf8) {
  return [want = std::string(utf8)](const Capture& screen) -> std::string {
    for (int row = 1; row <= screen.rows(); ++row) {
      if (screen.row_text(row).find(want) != std::string::npos) return {};
    }
    return "\"" + want + "\" is nowhere on the screen";
  };
}

// ---- The program

pid_t TmuxTerminal::program() {
  // Looked up once and then kept, so the number stays available after the program has ended.
  if (program_ != 0) return program_;
  const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
  const pid_t pane = static_cast<pid_t>(std::stol(pane_format("#{pane_pid}")));
  for (;;) {
    if (const auto pid = find_descendant(pane, "lumeks")) {
      // The process may end between the search and this reading; then the search goes on. The
      // start time is kept because the system can give a process number out again.
      if (const auto stat = process_stat(*pid)) {
        program_ = *pid;
        program_start_ = stat->start_time;
        return program_;
      }
    }
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the program never started");
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

unsigned long long TmuxTerminal::program_start_time() {
  program();
  return program_start_;
}

bool TmuxTerminal::wait_finished(Millis deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (access(path("finished").c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return true;
}

std::optional<int> TmuxTerminal::exit_status() const {
  const std::string text = read_file(path("status"));
  // The redirection creates the file before echo fills it, so an empty text means that there is no
  // status yet.
  if (text.empty()) return std::nullopt;
  return std::stoi(text);
}

std::string TmuxTerminal::modes(std::string_view when) const { return read_file(path(when)); }

void TmuxTerminal::kill_pane() { tmux({"kill-pane", "-t", "e2e"}, false); }

void TmuxTerminal::stop_gnu_screen() {
  std::error_code ignored;
  for (const auto& socket : std::filesystem::directory_iterator(path("screens"), ignored)) {
    // Named <pid>.<tty>.<host>.
    const std::string name = socket.path().filename().string();
    // Reads the digits before the first dot: "4242.pts-3.host" gives 4242. A name without a
    // leading number gives 0 and is passed over.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    const auto stat = pid > 0 ? process_stat(pid) : std::nullopt;
    if (!stat) continue;
    kill(pid, SIGTERM);
    // Screen gets three seconds to end by itself. The start time keeps the wait from following a
    // new process with the same number.
    if (!wait_gone(pid, stat->start_time, 3000ms)) kill(pid, SIGKILL);
  }
}

void TmuxTerminal::kill_server() {
  tmux({"kill-server"}, false);
  // Keeps the destructor from calling kill-server again.
  server_up_ = false;
}

std::optional<Micros> wait_gone(pid_t pid, unsigned long long start_time, Millis deadline) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Taken before the look at the process, so the time returned does not include that look.
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!process_running(pid, start_time)) return std::chrono::duration_cast<Micros>(waited);
    if (waited > deadline) return std::nullopt;
    std::this_thread::sleep_for(200us);
  }
}

void report_figure(const std::string& name, const std::string& value) {
  ::testing::Test::RecordProperty(name, value);
  std::printf("[   FIGURE ] %s: %s\n", name.c_str(), value.c_str());
}

std::string milliseconds(Micros time) {
  char text[32];
  // 1234 microseconds become "1.2 ms".
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

}  // namespace lumeks::e2e
