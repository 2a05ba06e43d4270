// The platform's input and output: waiting for keys or a deadline, reading what came, and
// sending frames, with signals looked at while waiting and between writes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "console/linux/clocks.hpp"
#include "console/linux/signals.hpp"
#include "console/linux/terminal_modes.hpp"
#include "console/linux/terminal_platform.hpp"

namespace lumeks {
namespace {

// Waits until `wake` (none: for ever) for the terminal or the wake pipe: what ppoll gives, or
// nothing where the moment has passed already.
std::optional<int> poll_until(Nanos wake, Nanos now, pollfd (&fds)[2]) {
  timespec timeout{};
  const timespec* limit = nullptr;
  if (wake != NO_DEADLINE) {
    if (wake <= now) return std::nullopt;
    timeout = timeout_of(wake - now);
    limit = &timeout;
  }
  return ppoll(fds, 2, limit, nullptr);
}

}  // namespace

// ---- Input

void TerminalPlatform::wait_for_input(Nanos deadline, WaitReason) {
  input_known_empty_until_ = Nanos::min();
  if (!early_input_.empty()) return;
  for (;;) {
    if (handle_signals()) {
      if (have_last_) draw(last_screen_);
      return;
    }
    // A resize waiting for its turn wakes us when it is due.
    const Nanos wake = resize_waiting_ ? std::min(deadline, resize_due()) : deadline;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const std::optional<int> polled = poll_until(wake, monotonic_now(), fds);
    if (!polled) {
      if (wake == deadline) return;
      continue;
    }
    const int ready = *polled;
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      terminal_gone();
    }
    if (ready == 0 && wake != deadline) continue;  // the resize's turn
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
  std::string input = std::exchange(early_input_, {});
  if (monotonic_now() < input_known_empty_until_) return input;
  char buffer[4096];
  // Bounded, so that a flood of input cannot keep us here nor grow what we hold.
  for (int round = 0; round < 16 && input.size() < INPUT_ROUND_BYTES; ++round) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&fd, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      terminal_gone();
    }
    if (ready == 0) break;
    if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) terminal_gone();
    const ssize_t count = read(STDIN_FILENO, buffer, std::min(sizeof buffer, INPUT_ROUND_BYTES - input.size()));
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

}  // namespace lumeks
