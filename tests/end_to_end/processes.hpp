// What /proc tells about a process the tests did not start themselves (the program runs under a
// shell inside tmux): whether it still runs, its CPU time, its memory, its children.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeks::e2e {

struct ProcessStat {
  char state = '?';
  double cpu_seconds = 0;  // user and system time
  unsigned long long start_time = 0;  // in clock ticks since boot; tells a reused pid apart
};

// Nothing when there is no such process.
std::optional<ProcessStat> process_stat(pid_t pid);
// The same process (by start time) still there and not yet a zombie.
bool process_running(pid_t pid, unsigned long long start_time);
std::vector<pid_t> child_processes(pid_t pid);
// The first process below `root` whose command name is `name`.
std::optional<pid_t> find_descendant(pid_t root, std::string_view name);
// A field of /proc/<pid>/status in kB (VmRSS, VmHWM); nothing when the process is gone.
std::optional<long> status_kb(pid_t pid, std::string_view field);

// Bytes the process has read (from the terminal, mostly) so far; -1 when it is gone.
long long bytes_read(pid_t pid);

}  // namespace lumeks::e2e
