#include "console/linux/signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "console/posix/crash_signals.hpp"
#include "console/linux/system_failure.hpp"
#include "console/linux/terminal_modes.hpp"

namespace lumeks {
namespace {

// What the handlers share with the main thread. Lock-free atomics only.
std::atomic<int> wake_fd{-1};
std::atomic<bool> got_interrupt{false};
std::atomic<int> got_termination{0};
std::atomic<bool> got_stop{false};
std::atomic<bool> got_continue{false};
std::atomic<bool> got_resize{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

termios crash_termios{};
std::atomic<bool> crash_termios_valid{false};
std::atomic<bool> crash_leaves_utf8{false};
constexpr char LEAVE_UTF8[] = "\033%@";

// Every signal whose default would end the process gives the terminal back first. Those sent
// from outside (kill, a timer, a resource limit) are recorded, and the run ends in the next wait
// as for SIGTERM; those a fault of the program raises (CRASH_SIGNALS) are crashes.
constexpr int RECORDED_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGTSTP, SIGCONT, SIGWINCH, SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL,  SIGPWR,
                                    SIGSTKFLT};

// The real-time signals end the process by default too; their range is known only at run time.
template <typename Each>
void for_each_recorded(Each each) {
  for (const int sig : RECORDED_SIGNALS) each(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) each(sig);
}

// The signals past the 31 standard ones that the C library keeps for itself (glibc: 32 for
// cancellation, 33 for set*id), which its sigaction refuses. One it has not taken a handler for
// would end the process with the terminal left as the quiz had it, so it gets the recording
// handler from the kernel directly: a copy of SIGINT's whole action, the C library's own return
// path included. Only where the kernel's action starts with the handler and takes four arguments.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv) || \
    defined(__powerpc__) || defined(__s390__)
constexpr int FIRST_RESERVED_SIGNAL = 32;

struct KernelAction {
  alignas(16) unsigned char bytes[64];  // larger than the kernel's struct on any of these
};

bool kernel_sigaction(int sig, const KernelAction* action, KernelAction* previous) {
  return syscall(SYS_rt_sigaction, sig, action, previous, (NSIG - 1) / 8) == 0;
}

bool at_default(const KernelAction& action) {
  void* handler = nullptr;
  std::memcpy(&handler, action.bytes, sizeof handler);
  return handler == nullptr;  // SIG_DFL
}

void take_reserved_signals(UndoStack& undo) {
  KernelAction recording{};
  if (!kernel_sigaction(SIGINT, nullptr, &recording)) return;
  for (int sig = FIRST_RESERVED_SIGNAL; sig < SIGRTMIN; ++sig) {
    struct sigaction probe {};
    if (sigaction(sig, nullptr, &probe) == 0) continue;  // the C library lets it be taken: not one of these
    KernelAction previous{};
    if (!kernel_sigaction(sig, nullptr, &previous) || !at_default(previous)) continue;
    if (!kernel_sigaction(sig, &recording, nullptr)) continue;
    undo.push_back([sig, previous] { kernel_sigaction(sig, &previous, nullptr); });
  }
}
#else
void take_reserved_signals(UndoStack&) {}
#endif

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
  if (crash_leaves_utf8.load() && write(STDOUT_FILENO, LEAVE_UTF8, sizeof LEAVE_UTF8 - 1) < 0) {
    // Nor for its character set.
  }
  if (crash_termios_valid.load()) tcsetattr(STDIN_FILENO, TCSANOW, &crash_termios);
  // SA_RESETHAND put the default action back; it takes effect as the handler returns.
  raise(sig);
}

}  // namespace

void install_signal_handlers(UndoStack& undo, int fd) {
  wake_fd = fd;
  undo.push_back([] { wake_fd = -1; });

  const auto install = [&undo](int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a stalled terminal must return for Ctrl+C to work.
    action.sa_flags = flags;
    struct sigaction previous {};
    if (sigaction(sig, &action, &previous) != 0) fail_with_errno("не удалось установить обработчик сигнала");
    undo.push_back([sig, previous] { sigaction(sig, &previous, nullptr); });
  };
  for_each_recorded([&](int sig) { install(sig, record_signal, 0); });
  for (int sig : CRASH_SIGNALS) install(sig, restore_and_crash, SA_RESETHAND);
  install(SIGPIPE, SIG_IGN, 0);
  take_reserved_signals(undo);  // after SIGINT's handler, which it copies

  // A parent may have left them blocked (the mask outlives exec): Ctrl+C, SIGTERM or a resize
  // would then never reach the handlers.
  sigset_t handled;
  sigemptyset(&handled);
  for_each_recorded([&](int sig) { sigaddset(&handled, sig); });
  for (int sig : CRASH_SIGNALS) sigaddset(&handled, sig);
  sigset_t previous_mask;
  if (const int error = pthread_sigmask(SIG_UNBLOCK, &handled, &previous_mask); error != 0) {
    errno = error;
    fail_with_errno("не удалось разблокировать сигналы");
  }
  undo.push_back([previous_mask] { pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr); });
}

void clear_recorded_signals() {
  got_interrupt = false;
  got_termination = 0;
  got_stop = false;
  got_continue = false;
  got_resize = false;
}

bool signals_pending() {
  return got_interrupt.load() || got_termination.load() != 0 || got_stop.load() || got_continue.load() ||
         got_resize.load();
}

bool take_interrupt() { return got_interrupt.exchange(false); }
int take_termination() { return got_termination.exchange(0); }
bool take_stop() { return got_stop.exchange(false); }
bool take_resume() { return got_continue.exchange(false); }
bool take_resize() { return got_resize.exchange(false); }

void end_by_signal(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(sig, &default_action, nullptr);  // refused for the library's own, already at their default
  // Not raise(), which refuses the signals the C library keeps for itself.
  kill(getpid(), sig);
}

void set_crash_termios(const termios& mode) {
  crash_termios = mode;
  crash_termios_valid = true;
}

void clear_crash_termios() { crash_termios_valid = false; }

void set_crash_leaves_utf8(bool leaves) { crash_leaves_utf8 = leaves; }

}  // namespace lumeks
