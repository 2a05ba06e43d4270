// The real binary in a real terminal: tmux on a private socket runs it under a small shell script
// that records the terminal modes before and after and the exit status. Tests type with
// send-keys, read the screen with capture-pane and poll it, with a deadline, until it shows what
// they wait for. Every instance has its own tmux server, so tests may run in parallel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "end_to_end/capture.hpp"
#include "end_to_end/sound.hpp"

namespace lumeks::e2e {

using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;
using namespace std::chrono_literals;

// Generous, for a loaded two-core CI machine; a passing test waits only as long as it must.
inline constexpr Millis DEFAULT_DEADLINE = 10s;

// How the program shows its 16 colours, as TERM and COLORTERM lead it to.
enum class Palette { truecolor, xterm256, ansi16, linux_console };

struct Launch {
  int columns = 80;
  int rows = 25;
  std::string term = "xterm-256color";  // empty: the one the terminal (or screen) sets
  std::string colorterm = "truecolor";  // empty: unset
  Palette palette = Palette::truecolor;
  // A shell command run in place of the built program (such as an ssh client); empty: the program.
  std::string command{};
  // Run under a bash with job control, so that Ctrl+Z stops the program and the script gives it
  // the terminal back with `fg` after a line has been typed to it.
  bool job_control = false;
  // Run inside GNU screen with the system's settings (Debian's: altscreen off); after the
  // program the script writes "shell: back" there, as a shell's next line would be.
  bool in_gnu_screen = false;
  // The whole sound configuration the program gets (ALSA_CONFIG_PATH), with "{dir}" standing for
  // the terminal's private directory. Sound goes nowhere unless a test asks for it, so that no
  // test beeps and none depends on the machine's sound setup.
  std::string sound_config = std::string(NULL_SOUND);
  // More of the program's environment, as NAME=value.
  std::vector<std::string> environment = {};
};

// A look at the screen: empty when it shows what is wanted, else what it shows instead.
using Check = std::function<std::string(const Capture&)>;

// What a wait for a screen has seen: the look that came nearest (the fewest checks failing, the
// first of equals) and the last. A screen that showed nearly what was waited for and then went
// on is reported by its own problems, not only by what came after it.
class Looks {
 public:
  // Runs every check on the screen; true when all hold.
  bool take(const Capture& screen, const std::vector<Check>& checks);
  // A capture that could not be read: a look at which every check failed.
  void take_error(const std::string& error, std::size_t checks);
  // The nearest look's problems and screen, then the last look's where it is another.
  std::string report() const;

 private:
  struct Look {
    int number = 0;
    std::size_t failed = 0;
    std::string problems;
    std::optional<Capture> screen;
  };
  void keep(Look look);

  int count_ = 0;
  std::optional<Look> nearest_;
  std::optional<Look> last_;
};

// The RGB colour and the SGR palette index (0-15) each of the 16 PC colours stands for.
struct PcColour {
  Rgb rgb;
  int ansi;
};
const PcColour& pc_colour(ConsoleColor colour);

// Empty when a cell's colour is the one the program asks for `pc` in `palette`.
std::string colour_mismatch(const Colour& colour, bool bold, ConsoleColor pc, Palette palette, bool foreground);

// The checks of TmuxTerminal::text and ::background, for a screen read from elsewhere (a browser's terminal).
Check text_check(Palette palette, int row, int column, std::string_view utf8, ConsoleColor fg, ConsoleColor bg = color::blue);
Check background_check(Palette palette, ConsoleColor bg);
Check shows_check(std::string_view utf8);

class TmuxTerminal {
 public:
  explicit TmuxTerminal(Launch launch = {});
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // ---- Input
  // tmux key names: "Enter", "Escape", "F1", "C-c", "1".
  void keys(std::initializer_list<std::string_view> names);
  void literal(std::string_view text);
  // Exactly these bytes, as a terminal that sends them would.
  void raw(std::string_view bytes);
  // A large amount of bytes at once, as a paste or a runaway sender gives them.
  void paste(std::string_view bytes);
  void resize(int columns, int rows);

  // ---- The screen
  // From now on every byte the pane is sent is also kept, as it came, for output().
  void record_output();
  std::string output() const;
  Capture capture();
  // A tmux format of the pane, such as #{alternate_on}.
  std::string pane_format(std::string_view format);
  // Polls until every check holds; at the deadline throws with what the nearest look and the last showed.
  Capture await(std::string_view what, const std::vector<Check>& checks, Millis deadline = DEFAULT_DEADLINE);

  // Checks in this terminal's palette. Blanks are checked by their background alone.
  Check text(int row, int column, std::string_view utf8, ConsoleColor fg, ConsoleColor bg = color::blue) const;
  Check background(ConsoleColor bg) const;
  Check shows_somewhere(std::string_view utf8) const;

  // ---- The program and what the script recorded
  pid_t program();
  unsigned long long program_start_time();
  // True once the script has written everything after the program ended.
  bool wait_finished(Millis deadline = DEFAULT_DEADLINE);
  std::optional<int> exit_status() const;
  // `stty -g` before the program, after it and (with job control) while it was stopped.
  std::string modes(std::string_view when) const;

  void kill_pane();
  void kill_server();
  // The GNU screen session, by the PID its socket is named after.
  void stop_gnu_screen();

  const Launch& launch() const { return launch_; }
  // A file in the terminal's private directory, removed with it.
  std::string file(std::string_view name) const { return path(name); }

 private:
  std::string tmux(std::vector<std::string> args, bool must_succeed = true);
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  Launch launch_;
  std::string socket_;
  std::string socket_path_;
  std::string dir_;
  pid_t program_ = 0;
  unsigned long long program_start_ = 0;
  bool server_up_ = false;
};

// ---- Timing

// Waits for the process to end; the time it took, or nothing at the deadline.
std::optional<Micros> wait_gone(pid_t pid, unsigned long long start_time, Millis deadline);

// A measured figure, into the test's output and its XML record.
void report_figure(const std::string& name, const std::string& value);
// "12.3 ms"
std::string milliseconds(Micros time);

}  // namespace lumeks::e2e
