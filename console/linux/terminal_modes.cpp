#include "console/linux/terminal_modes.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "console/linux/signals.hpp"
#include "console/linux/system_failure.hpp"

namespace lumeks {
namespace {

// The screen modes the quiz switches on, each with the sequence that switches it off again.
struct ScreenMode {
  std::string_view on, off;
};
constexpr ScreenMode SCREEN_MODES[] = {
    {"\033[?1049h", "\033[?1049l"},  // alternate screen: the shell's screen comes back at the end
    {"\033[?25l", "\033[?25h"},      // a cursor would jump about as the screen is drawn
    {"\033[?7l", "\033[?7h"},        // the bottom-right cell must not scroll the screen
    {"", LUMEKS_LEAVE_CLEAN},        // the drawing's colours and last screen must not stay
};
constexpr char REASSERT_MODES[] = "\033[?1049h\033[?25l\033[?7l";
// ISO 2022's switch to UTF-8 and back to the terminal's own 8-bit set.
constexpr ScreenMode UTF8_MODE = {"\033%G", "\033%@"};

// Giving the terminal back must end even when the terminal takes no output (a frozen emulator, a
// client that has stopped reading): the run ends when asked, with what could be sent. Once it
// has taken nothing for this long, the rest of the way back is not waited for either. Long
// enough for a reader held up on a loaded server, short enough to end within a second.
constexpr int STALLED_OUTPUT_WAIT_MS = 500;
bool output_stalled = false;

// Writes all of `bytes`, waiting for room where another program has made the terminal
// non-blocking: for as long as it takes, or (`bounded`, on the way back) at most
// STALLED_OUTPUT_WAIT_MS, and not at all once the output has stalled. Whether all went out.
bool write_all(std::string_view bytes, bool bounded) {
  while (!bytes.empty()) {
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    const int ready = poll(&fd, 1, !bounded ? -1 : output_stalled ? 0 : STALLED_OUTPUT_WAIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) output_stalled = true;
    if (ready <= 0 || (fd.revents & POLLOUT) == 0) return false;
    const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

void put_back(std::string_view bytes) { write_all(bytes, true); }

}  // namespace

termios raw_mode(termios mode) {
  mode.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK);
  mode.c_oflag &= ~tcflag_t(OPOST);
  mode.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  mode.c_lflag |= ISIG;
  mode.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

bool set_mode(const termios& mode) {
  // Output that will never drain is not waited for.
  while (tcsetattr(STDIN_FILENO, output_stalled ? TCSANOW : TCSADRAIN, &mode) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool put(std::string_view bytes) { return write_all(bytes, false); }

void take_terminal(UndoStack& undo, bool utf8) {
  // Read afresh each time: the user may have changed the settings while we were suspended.
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) fail_with_errno("не удалось прочитать режим терминала");
  output_stalled = false;
  const termios raw = raw_mode(saved);
  if (!set_mode(raw)) fail_with_errno("не удалось перевести терминал в нужный режим");
  set_crash_termios(saved);
  undo.push_back([saved] {
    clear_crash_termios();
    set_mode(saved);
  });
  // Undone last of all, so that the shell gets its set back after everything else is written.
  if (utf8) {
    if (!put(UTF8_MODE.on)) fail_with_errno("не удалось вывести на терминал");
    set_crash_leaves_utf8(true);
    undo.push_back([] {
      set_crash_leaves_utf8(false);
      put(UTF8_MODE.off);
    });
  }
  for (const ScreenMode& mode : SCREEN_MODES) {
    if (!put(mode.on)) fail_with_errno("не удалось вывести на терминал");
    undo.push_back([off = mode.off] { put_back(off); });
  }
}

void reassert_terminal(bool utf8) {
  // Failures show up at the next read or write.
  termios current{};
  if (tcgetattr(STDIN_FILENO, &current) == 0) set_mode(raw_mode(current));
  if (utf8) put(UTF8_MODE.on);
  put(REASSERT_MODES);
}

}  // namespace lumeks
