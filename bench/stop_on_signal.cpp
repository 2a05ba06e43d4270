/*
 * Turns a stopping signal into ordinary code. The handler writes the signal's number as one byte
 * into a pipe; a detached thread blocked on the other end reads it, walks both lists backwards
 * under the mutex and ends the process by that same signal. Registering and forgetting take the
 * same mutex, so the lists cannot change during the clean-up.
 */
#include "stop_on_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ssh/private_sshd.hpp"

namespace lumeks::bench {
namespace {

constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

int signal_pipe[2] = {-1, -1};

std::mutex mutex;
std::vector<pid_t> servers;
std::vector<std::function<void()>> undos;

void record_signal(int sig) {
  // write may change errno under the code that was interrupted, so it is put back.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void stop_and_end(int sig) {
  {
    const std::lock_guard lock(mutex);
    // The last started first: what stands in front goes before what it leads to.
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) ssh::stop_with_descendants(*it);
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) (*it)();
  }
  signal(sig, SIG_DFL);
  raise(sig);
  // Reached if raise returns; SIGINT, which is 2, then gives status 130.
  _exit(128 + sig);
}

}  // namespace

void stop_on_signal_install() {
  // Without a pipe no handler is installed, and the signals keep their former action.
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  for (const int sig : STOPPING_SIGNALS) sigaction(sig, &action, nullptr);
  std::thread([] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t got = read(signal_pipe[0], &byte, 1);
      if (got == 1) stop_and_end(byte);
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
}

void stop_on_signal(pid_t pid) {
  const std::lock_guard lock(mutex);
  servers.push_back(pid);
}

void undo_on_signal(std::function<void()> undo) {
  const std::lock_guard lock(mutex);
  undos.push_back(std::move(undo));
}

void forget_on_signal() {
  const std::lock_guard lock(mutex);
  servers.clear();
  undos.clear();
}

}  // namespace lumeks::bench
