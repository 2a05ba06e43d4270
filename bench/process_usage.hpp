// What the kernel counts for processes the benches watch, and the percentiles of their figures.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace lumeks::bench {

// CPU of all a process's threads (schedstat), proportional and resident memory (smaps_rollup).
struct Usage {
  std::int64_t cpu_ns = 0;
  long pss_kib = 0;
  long rss_kib = 0;
};

// Without `memory` only the CPU, which is cheaper to read.
inline Usage usage_of(pid_t pid, bool memory = true) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::istringstream in(testing::read_file(base + "/task/" + entry->d_name + "/schedstat"));
      std::int64_t ns = 0;
      if (in >> ns) u.cpu_ns += ns;
    }
    closedir(tasks);
  }
  if (!memory) return u;
  std::istringstream rollup(testing::read_file(base + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) u.pss_kib = std::atol(line.c_str() + 4);
    if (line.starts_with("Rss:")) u.rss_kib = std::atol(line.c_str() + 4);
  }
  return u;
}

inline Usage total(const std::vector<pid_t>& pids) {
  Usage sum;
  for (const pid_t pid : pids) {
    const Usage u = usage_of(pid);
    sum.cpu_ns += u.cpu_ns;
    sum.pss_kib += u.pss_kib;
    sum.rss_kib += u.rss_kib;
  }
  return sum;
}

// Nearest rank.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace lumeks::bench
