/*
 * Waits for children with waitpid and wait4: one function blocks, the other polls every 5 ms until
 * its deadline and then falls back on the first.
 */
#include "support/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace lumeks::testing {

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::optional<int> reap_by(pid_t pid, const ReapBy& how) {
  for (;;) {
    int status = 0;
    rusage ignored{};
    const pid_t got = wait4(pid, &status, WNOHANG, how.usage != nullptr ? how.usage : &ignored);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;  // not ours, or reaped already
    if (std::chrono::steady_clock::now() >= how.deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(how.whole_group ? -pid : pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait will do; without it the killed child
  // would stay a zombie.
  reap(pid);
  return std::nullopt;
}

}  // namespace lumeks::testing
