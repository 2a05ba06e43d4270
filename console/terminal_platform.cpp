#include "console/terminal_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "console/alsa_tone_sink.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;

// Enough for the few tones an exit may find queued; a stuck device is given up sooner.
constexpr Nanos TONE_DRAIN_WAIT = 1500ms;

// ---- What the signal handlers share with the main thread. Lock-free atomics only.

std::atomic<bool> platform_active{false};
std::atomic<int> wake_fd{-1};
std::atomic<bool> got_interrupt{false};
std::atomic<int> got_termination{0};
std::atomic<bool> got_stop{false};
std::atomic<bool> got_continue{false};
std::atomic<bool> got_resize{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Left behind where the switch back from the alternate screen is not honoured (GNU screen with
// altscreen off, terminals without one): default colours, an empty screen, the cursor home, so
// that the shell goes on from the top. Where the switch works, the shell's own screen returns.
#define LEAVE_CLEAN "\033[0m\033[2J\033[H"

// What a crashing program still owes the terminal, prepared beforehand because the crash
// handler may call nothing but write() and tcsetattr().
constexpr char CRASH_RESTORE[] = LEAVE_CLEAN "\033[?7h\033[?25h\033[?1049l";
termios crash_termios{};
std::atomic<bool> crash_termios_valid{false};

constexpr int RECORDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The screen modes enter() switches on, each with the sequence that switches it off again.
struct ScreenMode {
  std::string_view on, off;
};
constexpr ScreenMode SCREEN_MODES[] = {
    {"\033[?1049h", "\033[?1049l"},  // alternate screen: the shell's screen comes back at the end
    {"\033[?25l", "\033[?25h"},      // a cursor would jump about as the screen is drawn
    {"\033[?7l", "\033[?7h"},        // the bottom-right cell must not scroll the screen
    {"", LEAVE_CLEAN},               // the drawing's colours and last screen must not stay
};
#undef LEAVE_CLEAN
constexpr char REASSERT_MODES[] = "\033[?1049h\033[?25l\033[?7l";

void record_signal(int sig) {
  const int saved_errno = errno;
  switch (sig) {
    case SIGINT: got_interrupt = true; break;
    case SIGTSTP: got_stop = true; break;
    case SIGCONT: got_continue = true; break;
    case SIGWINCH: got_resize = true; break;
    default: got_termination = sig; break;
  }
  // Wakes a ppoll() that started just before the flag was set.
  const int fd = wake_fd.load();
  if (fd >= 0) {
    const char byte = 0;
    if (write(fd, &byte, 1) < 0) {
      // A full pipe already holds a wake-up.
    }
  }
  errno = saved_errno;
}

void restore_and_crash(int sig) {
  if (write(STDOUT_FILENO, CRASH_RESTORE, sizeof CRASH_RESTORE - 1) < 0) {
    // Nothing more can be done for the screen.
  }
  if (crash_termios_valid.load()) tcsetattr(STDIN_FILENO, TCSANOW, &crash_termios);
  // SA_RESETHAND put the default action back; it takes effect as the handler returns.
  raise(sig);
}

bool signals_pending() {
  return got_interrupt.load() || got_termination.load() != 0 || got_stop.load() || got_continue.load() ||
         got_resize.load();
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

termios raw_mode(termios mode) {
  mode.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK);
  mode.c_oflag &= ~tcflag_t(OPOST);
  mode.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  // Ctrl+C and Ctrl+Z stay signals, so that they work the same in every state of the program.
  mode.c_lflag |= ISIG;
  mode.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

bool set_mode(const termios& mode) {
  while (tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// For the few fixed sequences of entering and leaving; signals wait for the next platform call.
bool put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

Nanos clock_now(clockid_t clock, timespec& now) {
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

}  // namespace

std::optional<std::string> terminal_problem() {
  if (isatty(STDIN_FILENO) == 0) return "стандартный ввод не является терминалом";
  if (isatty(STDOUT_FILENO) == 0) return "стандартный вывод не является терминалом";
  return std::nullopt;
}

std::string read_terminfo_entry(const Environment& environment) {
  const auto get = [&](const char* name) -> std::string {
    const char* value = environment(name);
    return value != nullptr ? value : "";
  };
  const std::string term = get("TERM");
  // A name, not a path.
  if (term.empty() || term.front() == '.' || term.find('/') != std::string::npos) return {};

  std::vector<std::string> directories;
  if (const std::string dir = get("TERMINFO"); !dir.empty()) directories.push_back(dir);
  if (const std::string home = get("HOME"); !home.empty()) directories.push_back(home + "/.terminfo");
  const auto add_system = [&] {
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) directories.emplace_back(dir);
  };
  const std::string dirs = get("TERMINFO_DIRS");
  for (std::size_t start = 0; !dirs.empty() && start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end == start) {
      add_system();  // an empty element stands for the system's directories
    } else {
      directories.push_back(dirs.substr(start, end - start));
    }
    start = end + 1;
  }
  add_system();

  static constexpr char HEX[] = "0123456789abcdef";
  const auto first = static_cast<unsigned char>(term.front());
  const std::string subdirs[] = {std::string(1, term.front()), {HEX[first >> 4], HEX[first & 15]}};
  for (const std::string& dir : directories) {
    for (const std::string& subdir : subdirs) {
      std::ifstream file(dir + "/" + subdir + "/" + term, std::ios::binary);
      if (!file) continue;
      // The header and the numbers come first; an entry is at most a few kilobytes.
      std::string entry(32768, '\0');
      file.read(entry.data(), static_cast<std::streamsize>(entry.size()));
      entry.resize(static_cast<std::size_t>(file.gcount()));
      return entry;
    }
  }
  return {};
}

TerminalPlatform::TerminalPlatform(const GlyphTable& glyphs)
    : TerminalPlatform(detect_color_mode(std::getenv, read_terminfo_entry(std::getenv)), glyphs) {}

TerminalPlatform::TerminalPlatform(ColorMode mode, const GlyphTable& glyphs)
    : glyphs_(glyphs), renderer_(mode, glyphs_), tones_(make_alsa_tone_sink()) {
  tzset();
}

TerminalPlatform::~TerminalPlatform() { leave(); }

// ---- Taking the terminal over and giving it back

void TerminalPlatform::enter() {
  if (entered_) return;
  try {
    open_session();
    take_terminal();
  } catch (...) {
    unwind(terminal_undo_);
    unwind(session_undo_);
    throw;
  }
  entered_ = true;
  update_size();
  repaint_pending_ = true;
}

void TerminalPlatform::leave() {
  if (!entered_) return;
  entered_ = false;
  unwind(terminal_undo_);
  unwind(session_undo_);
}

void TerminalPlatform::unwind(UndoStack& undo) {
  while (!undo.empty()) {
    const std::function<void()> step = std::move(undo.back());
    undo.pop_back();
    try {
      step();
    } catch (...) {
      // Giving back is best effort: one failing step must not keep the others from running.
    }
  }
}

void TerminalPlatform::open_session() {
  if (platform_active.exchange(true)) throw std::logic_error("терминал уже занят");
  session_undo_.push_back([] { platform_active = false; });

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("не удалось создать канал для сигналов");
  wake_read_ = pipe_fds[0];
  wake_fd = pipe_fds[1];
  session_undo_.push_back([this, pipe_fds] {
    wake_fd = -1;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    wake_read_ = -1;
  });

  // A shell with job control runs each job in a process group of its own; ours being the
  // session's own group means none did (sshd, a terminal emulator or a plain `sh -c` started us).
  job_control_ = getpgrp() != getsid(0);

  // Whatever an earlier session recorded is of no concern to this one.
  got_interrupt = false;
  got_termination = 0;
  got_stop = false;
  got_continue = false;
  got_resize = false;

  const auto install = [this](int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a stalled terminal must return for Ctrl+C to work.
    action.sa_flags = flags;
    struct sigaction previous {};
    if (sigaction(sig, &action, &previous) != 0) fail("не удалось установить обработчик сигнала");
    session_undo_.push_back([sig, previous] { sigaction(sig, &previous, nullptr); });
  };
  for (int sig : RECORDED_SIGNALS) install(sig, record_signal, 0);
  for (int sig : CRASH_SIGNALS) install(sig, restore_and_crash, SA_RESETHAND);
  // A vanished terminal shows up as EPIPE/EIO from write(), handled there.
  install(SIGPIPE, SIG_IGN, 0);

  // A parent may have left them blocked (the mask outlives exec): Ctrl+C, SIGTERM or a resize
  // would then never reach the handlers.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : RECORDED_SIGNALS) sigaddset(&handled, sig);
  for (int sig : CRASH_SIGNALS) sigaddset(&handled, sig);
  sigset_t previous_mask;
  if (const int error = pthread_sigmask(SIG_UNBLOCK, &handled, &previous_mask); error != 0) {
    errno = error;
    fail("не удалось разблокировать сигналы");
  }
  session_undo_.push_back([previous_mask] { pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr); });

  // Nothing may print over the screen, our libraries included; stderr comes back in leave().
  const int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stderr < 0 && errno != EBADF) fail("не удалось сохранить стандартный поток ошибок");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
    const int error = errno;
    if (null >= 0 && null != STDERR_FILENO) close(null);
    if (saved_stderr >= 0) close(saved_stderr);
    errno = error;
    fail("не удалось перенаправить стандартный поток ошибок");
  }
  if (null != STDERR_FILENO) close(null);  // with stderr closed, open() took its number
  session_undo_.push_back([saved_stderr] {
    if (saved_stderr >= 0) {
      dup2(saved_stderr, STDERR_FILENO);
      close(saved_stderr);
    } else {
      close(STDERR_FILENO);
    }
  });
}

void TerminalPlatform::take_terminal() {
  // Read afresh each time: the user may have changed the settings while we were suspended.
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) fail("не удалось прочитать режим терминала");
  const termios raw = raw_mode(saved);
  if (!set_mode(raw)) fail("не удалось перевести терминал в нужный режим");
  crash_termios = saved;
  crash_termios_valid = true;
  terminal_undo_.push_back([saved] {
    crash_termios_valid = false;
    set_mode(saved);
  });
  for (const ScreenMode& mode : SCREEN_MODES) {
    if (!put(mode.on)) fail("не удалось вывести на терминал");
    terminal_undo_.push_back([off = mode.off] { put(off); });
  }
}

void TerminalPlatform::reassert_terminal() {
  // After a stop we did not see coming, the shell may have reset the terminal; failures show up
  // at the next read or write.
  termios current{};
  if (tcgetattr(STDIN_FILENO, &current) == 0) set_mode(raw_mode(current));
  put(REASSERT_MODES);
}

void TerminalPlatform::give_back_terminal() { unwind(terminal_undo_); }

// ---- Signals, recorded by the handlers and acted on here

bool TerminalPlatform::handle_signals() {
  // The flags are set before the pipe is written, so an empty set of flags needs no read.
  if (!signals_pending()) return false;
  drain_wake_pipe();
  if (got_interrupt.exchange(false)) {
    leave();
    // Died of SIGINT, not merely exited: a shell running us in a loop or a script stops there too.
    throw ExitRequest{128 + SIGINT, SIGINT};
  }
  if (const int sig = got_termination.exchange(0); sig != 0) {
    leave();
    throw ExitRequest{128 + sig, sig};
  }
  bool repaint = false;
  // Where no one could continue us, a stop would leave the user before a dead screen for good
  // (under sshd's forced command there is not even a shell), so the key means nothing there.
  if (got_stop.exchange(false) && job_control_) {
    suspend();
    repaint = true;
  }
  // After suspend() this is the continue that woke us, already dealt with.
  if (got_continue.exchange(false) && !repaint) {
    reassert_terminal();
    repaint = true;
  }
  if (got_resize.exchange(false)) repaint = true;
  if (repaint) update_size();
  return repaint;
}

void TerminalPlatform::drain_wake_pipe() {
  if (wake_read_ < 0) return;
  char buffer[64];
  while (read(wake_read_, buffer, sizeof buffer) > 0) {
  }
}

void TerminalPlatform::suspend() {
  give_back_terminal();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &stop, &ours);
  raise(SIGTSTP);  // the process stops here, and goes on when continued
  sigaction(SIGTSTP, &ours, nullptr);
  try {
    take_terminal();
  } catch (const std::system_error&) {
    terminal_gone();
  }
}

void TerminalPlatform::update_size() {
  winsize size{};
  if ((ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 || ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) &&
      size.ws_col > 0 && size.ws_row > 0) {
    renderer_.set_size({size.ws_col, size.ws_row});
  } else {
    renderer_.invalidate();
  }
  repaint_pending_ = true;
}

void TerminalPlatform::terminal_gone() {
  leave();
  throw ExitRequest{128 + SIGHUP, SIGHUP};
}

// ---- Clocks

Nanos TerminalPlatform::monotonic_now() {
  timespec now{};
  return clock_now(CLOCK_MONOTONIC, now);
}

Nanos TerminalPlatform::wall_time_of_day() {
  timespec now{};
  clock_now(CLOCK_REALTIME, now);
  tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return Nanos::zero();
  // A leap second counts as the last one of its minute, so that the day never reaches 24 h.
  return std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
         std::chrono::seconds(local.tm_sec < 60 ? local.tm_sec : 59) + Nanos(now.tv_nsec);
}

// ---- Input

void TerminalPlatform::wait_for_input(Nanos deadline, WaitReason) {
  input_known_empty_until_ = Nanos::min();
  for (;;) {
    if (handle_signals()) {
      if (have_last_) draw(last_screen_);
      return;
    }
    timespec timeout{};
    const timespec* limit = nullptr;
    if (deadline != NO_DEADLINE) {
      const Nanos left = deadline - monotonic_now();
      if (left <= Nanos::zero()) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>((left - seconds).count());
      limit = &timeout;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ppoll(fds, 2, limit, nullptr);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      terminal_gone();
    }
    if (ready == 0) {
      // Nothing came before the deadline: the reads of the moment that follows need not ask
      // again. A key that comes in that moment is found by the next wait, which returns at once.
      input_known_empty_until_ = monotonic_now() + INPUT_KNOWN_EMPTY_FOR;
      return;
    }
    // A signal goes first, so that a resume or resize is drawn before the keys are read.
    if ((fds[1].revents & POLLIN) != 0) {
      drain_wake_pipe();
      continue;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_gone();
    if ((fds[0].revents & POLLIN) != 0) return;
  }
}

std::string TerminalPlatform::read_input() {
  if (monotonic_now() < input_known_empty_until_) return {};
  std::string input;
  char buffer[4096];
  // Bounded, so that a flood of input cannot keep us here.
  for (int round = 0; round < 16; ++round) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&fd, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      terminal_gone();
    }
    if (ready == 0) break;
    if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_gone();
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
      input.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) break;
    // End of file or EIO: the terminal has hung up. Never read on in a loop that gets nothing.
    terminal_gone();
  }
  return input;
}

// ---- Output

void TerminalPlatform::present(const ScreenModel& screen) {
  handle_signals();  // a repaint it asks for is done by drawing this screen whole
  if (!repaint_pending_ && have_last_ && last_source_ == &screen && last_revision_ == screen.revision()) return;
  last_screen_ = screen;
  last_source_ = &screen;
  last_revision_ = screen.revision();
  have_last_ = true;
  draw(screen);
}

void TerminalPlatform::draw(const ScreenModel& screen) {
  for (;;) {
    frame_.clear();
    renderer_.render(screen, frame_);
    repaint_pending_ = false;
    if (send(frame_)) return;
    // A resize or a resume came in the middle of the frame; the renderer now starts over whole.
  }
}

bool TerminalPlatform::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (signals_pending() && handle_signals()) return false;
    const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;  // the loop looks at the signal first
    if (written < 0 && errno == EAGAIN) {
      wait_writable();
      continue;
    }
    // EIO or EPIPE: the terminal is gone. Anything else would only repeat.
    terminal_gone();
  }
  return true;
}

void TerminalPlatform::wait_writable() {
  // Someone made the terminal non-blocking under us; wait for room, or for a signal.
  pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
  if (ppoll(fds, 2, nullptr, nullptr) <= 0) return;
  if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_gone();
  // A stale wake-up would otherwise return at once for ever.
  if ((fds[1].revents & POLLIN) != 0) drain_wake_pipe();
}

// ---- Tones

void TerminalPlatform::play_tone(const Tone& tone) { tones_.enqueue(tone); }

void TerminalPlatform::drain_tones() { tones_.drain(TONE_DRAIN_WAIT); }

}  // namespace lumeks
