// Clock arithmetic in the PC's timer ticks: 1193180 / 65536 = 18.20648193359375 ticks a second.
// Plain functions over durations; no clock is read here.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumeks {

using Nanos = std::chrono::nanoseconds;

inline constexpr double CLOCK_TICKS_PER_SECOND = 18.20648193359375;
inline constexpr double SECONDS_PER_TICK = 0.05492549321979919;
inline constexpr Nanos DAY = std::chrono::hours(24);

// The tick in which a moment lies, counting from moment 0 (floor).
std::int64_t tick_at(Nanos moment);
// The first moment of a tick (the smallest moment whose tick_at is `tick`).
Nanos tick_start(std::int64_t tick);
// Seconds in steps of one tick, as the clock reports them.
inline double tick_seconds(std::int64_t tick) { return static_cast<double>(tick) * SECONDS_PER_TICK; }

// A PC's timer ticks with a phase of its own, set when it starts, and its time of day is read in
// those ticks: it lags the true time by up to one tick. A phase taken from random bits, in
// [0, one tick): the whole nanoseconds below tick_start(1).
Nanos tick_phase_from(std::uint64_t random_bits);
// The time of day of a clock that lags the wall clock by `phase`: 0 to just under 24 h again,
// so just after midnight it still reads the day before.
Nanos lagging_time_of_day(Nanos wall_time_of_day, Nanos phase);

// hh:mm:ss of a time of day.
struct TimeOfDay {
  int hours, minutes, seconds;
};
TimeOfDay split_time_of_day(Nanos since_midnight);

}  // namespace lumeks
