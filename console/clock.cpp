#include "console/clock.hpp"

namespace lumeks {
namespace {

// A tick is 65536 / 1193180 s exactly; 128-bit products keep the division exact for any moment.
__extension__ using Wide = __int128;
constexpr Wide TICK_NUMERATOR = 1193180;          // ticks per 65536 s
constexpr Wide TICK_DENOMINATOR = Wide{65536} * 1000000000;  // nanoseconds in 65536 s

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t tick_at(Nanos moment) {
  return static_cast<std::int64_t>(floor_div(Wide{moment.count()} * TICK_NUMERATOR, TICK_DENOMINATOR));
}

Nanos tick_start(std::int64_t tick) {
  // ceil(tick * DENOMINATOR / NUMERATOR)
  const Wide product = Wide{tick} * TICK_DENOMINATOR;
  return Nanos(static_cast<std::int64_t>(-floor_div(-product, TICK_NUMERATOR)));
}

Nanos tick_phase_from(std::uint64_t random_bits) {
  // The bias of a modulo over 64 bits is some 1e-11: far below anything a clock shows.
  const auto whole_nanos_in_a_tick = static_cast<std::uint64_t>(tick_start(1).count());
  return Nanos(static_cast<Nanos::rep>(random_bits % whole_nanos_in_a_tick));
}

Nanos lagging_time_of_day(Nanos wall_time_of_day, Nanos phase) {
  Nanos t = (wall_time_of_day - phase) % DAY;
  return t < Nanos::zero() ? t + DAY : t;
}

TimeOfDay split_time_of_day(Nanos since_midnight) {
  auto total = std::chrono::duration_cast<std::chrono::seconds>(since_midnight).count() % 86400;
  if (total < 0) total += 86400;
  return {static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60), static_cast<int>(total % 60)};
}

}  // namespace lumeks
