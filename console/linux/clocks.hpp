// The system's clocks as the Linux edge reads them, and a span of time as its waits take it.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <time.h>

#include <chrono>

#include "console/clock.hpp"

namespace lumeks {

// `clock` now; `now` keeps the reading as the system gave it (CLOCK_REALTIME: since the epoch).
inline Nanos read_clock(clockid_t clock, timespec& now) {
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

inline Nanos monotonic_clock() {
  timespec now{};
  return read_clock(CLOCK_MONOTONIC, now);
}

// A time-out of `span` (not negative) for ppoll and the like.
inline timespec timeout_of(Nanos span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace lumeks
