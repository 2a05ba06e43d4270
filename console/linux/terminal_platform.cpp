#include "console/linux/terminal_platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "console/linux/color_query.hpp"
#include "console/linux/signals.hpp"
#include "console/linux/system_failure.hpp"
#include "console/linux/terminal_modes.hpp"
#include "console/linux/terminfo.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;

// Enough for the few tones an exit may find queued; a stuck device is given up sooner.
constexpr Nanos TONE_DRAIN_WAIT = 1500ms;

// Signal handling is per process: one platform at a time.
std::atomic<bool> platform_active{false};

Nanos clock_now(clockid_t clock, timespec& now) {
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

}  // namespace

std::optional<std::string> terminal_problem() {
  if (isatty(STDIN_FILENO) == 0) return "стандартный ввод не является терминалом";
  if (isatty(STDOUT_FILENO) == 0) return "стандартный вывод не является терминалом";
  // Without a type the terminal may be one that shows the screen's sequences as text.
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return "не задан тип терминала (TERM): нужен полноэкранный терминал";
  if (std::string_view(term) == "dumb") return "терминал TERM=dumb не умеет рисовать экран: нужен полноэкранный терминал";
  return std::nullopt;
}

TerminalPlatform::TerminalPlatform(ToneQueue& tones, const GlyphTable& glyphs)
    : TerminalPlatform(tones, choose_color_mode(std::getenv, read_terminfo_entry(std::getenv)), glyphs) {}

TerminalPlatform::TerminalPlatform(ToneQueue& tones, ColorChoice colors, const GlyphTable& glyphs)
    : glyphs_(glyphs), renderer_(colors.mode, glyphs_), tones_(tones), ask_colors_(colors.ask_terminal) {
  tzset();
}

TerminalPlatform::~TerminalPlatform() { leave(); }

// ---- Taking the terminal over and giving it back

void TerminalPlatform::enter() {
  if (entered_) return;
  try {
    open_session();
    take_terminal(terminal_undo_);
  } catch (...) {
    unwind(terminal_undo_);
    unwind(session_undo_);
    throw;
  }
  entered_ = true;
  // Once: a terminal that answers nothing costs its wait only at the start.
  if (std::exchange(ask_colors_, false) && terminal_takes_exact_colors(COLOR_REPLY_WAIT, early_input_)) {
    renderer_ = Renderer(ColorMode::truecolor, glyphs_);
  }
  update_size();
  repaint_pending_ = true;
}

void TerminalPlatform::leave() {
  if (!entered_) return;
  entered_ = false;
  unwind(terminal_undo_);
  unwind(session_undo_);
}

void TerminalPlatform::open_session() {
  if (platform_active.exchange(true)) throw std::logic_error("терминал уже занят");
  session_undo_.push_back([] { platform_active = false; });

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) fail_with_errno("не удалось создать канал для сигналов");
  wake_read_ = pipe_fds[0];
  session_undo_.push_back([this, pipe_fds] {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    wake_read_ = -1;
  });

  // A shell with job control runs each job in a process group of its own; ours being the
  // session's own group means none did (sshd, a terminal emulator or a plain `sh -c` started us).
  job_control_ = getpgrp() != getsid(0);

  // Whatever an earlier session recorded is of no concern to this one.
  clear_recorded_signals();
  install_signal_handlers(session_undo_, pipe_fds[1]);

  // Nothing may print over the screen, our libraries included; stderr comes back in leave().
  const int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stderr < 0 && errno != EBADF) fail_with_errno("не удалось сохранить стандартный поток ошибок");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
    const int error = errno;
    if (null >= 0 && null != STDERR_FILENO) close(null);
    if (saved_stderr >= 0) close(saved_stderr);
    errno = error;
    fail_with_errno("не удалось перенаправить стандартный поток ошибок");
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

// ---- Signals, recorded by the handlers and acted on here

bool TerminalPlatform::handle_signals() {
  // The flags are set before the pipe is written, so an empty set of flags needs no read.
  if (!signals_pending() && !resize_waiting_) return false;
  if (signals_pending()) drain_wake_pipe();
  if (take_interrupt()) {
    leave();
    // Died of SIGINT, not merely exited: a shell running us in a loop or a script stops there too.
    throw ExitRequest{128 + SIGINT, SIGINT};
  }
  if (const int sig = take_termination(); sig != 0) {
    leave();
    throw ExitRequest{128 + sig, sig};
  }
  bool repaint = false;
  // Where no one could continue us, a stop would leave the user before a dead screen for good
  // (under sshd's forced command there is not even a shell), so the key means nothing there.
  if (take_stop() && job_control_) {
    suspend();
    repaint = true;
  }
  // After suspend() this is the continue that woke us, already dealt with.
  if (take_resume() && !repaint) {
    reassert_terminal();
    repaint = true;
  }
  if (take_resize()) resize_waiting_ = true;
  if (resize_waiting_ && (repaint || monotonic_now() >= resize_due())) {
    resize_waiting_ = false;
    resize_drawn_at_ = monotonic_now();
    repaint = true;
  }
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
  unwind(terminal_undo_);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &stop, &ours);
  raise(SIGTSTP);  // the process stops here, and goes on when continued
  sigaction(SIGTSTP, &ours, nullptr);
  try {
    take_terminal(terminal_undo_);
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

Nanos TerminalPlatform::tick_phase() {
  std::uint64_t bits = 0;
  // Without the kernel's random bytes (none yet, early after boot) the moment of the start
  // serves: runs do not start at one nanosecond.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(monotonic_now().count());
  }
  return tick_phase_from(bits);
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

// ---- Tones

void TerminalPlatform::play_tone(const Tone& tone) { tones_.enqueue(tone); }

void TerminalPlatform::drain_tones() { tones_.drain(TONE_DRAIN_WAIT); }

}  // namespace lumeks
