// Reaping the children the tests and benches start, one way: never a zombie left, never a
// wait without an end.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace lumeks::testing {

// Waits for the child to end (a signal meanwhile does not cut the wait short); its wait status.
int reap(pid_t pid);

struct ReapBy {
  std::chrono::steady_clock::time_point deadline;
  // At the deadline SIGKILL goes to the child's whole process group, not to the child alone.
  bool whole_group = false;
  // Where the child's resource use goes, when it is wanted.
  rusage* usage = nullptr;
};
// Waits for the child until the deadline; past it, kills it and reaps it. Its wait status, or
// nothing when it had to be killed.
std::optional<int> reap_by(pid_t pid, const ReapBy& how);

}  // namespace lumeks::testing
