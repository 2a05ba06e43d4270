#include "console/idle_limit.hpp"

#include <chrono>

namespace lumeks {

IdleLimit idle_limit_from(const char* minutes) {
  if (minutes == nullptr || *minutes == '\0') return {};
  // Digits with one decimal point, read by hand so that no locale changes the point.
  constexpr int MOST_WHOLE_DIGITS = 6;  // up to almost two years
  long long whole = 0, fraction = 0, scale = 1;
  int whole_digits = 0, fraction_digits = 0;
  bool point = false;
  for (const char* at = minutes; *at != '\0'; ++at) {
    if (*at == '.' && !point) {
      point = true;
    } else if (*at >= '0' && *at <= '9') {
      if (!point) {
        if (++whole_digits > MOST_WHOLE_DIGITS) return {false, {}};
        whole = whole * 10 + (*at - '0');
      } else if (++fraction_digits <= 6) {  // a millionth of a minute is plenty
        fraction = fraction * 10 + (*at - '0');
        scale *= 10;
      }
    } else {
      return {false, {}};
    }
  }
  if (whole_digits + fraction_digits == 0) return {false, {}};
  const Nanos limit = std::chrono::minutes(whole) + Nanos(std::chrono::minutes(1)) * fraction / scale;
  if (limit <= Nanos::zero()) return {};
  return {true, limit};
}

}  // namespace lumeks
