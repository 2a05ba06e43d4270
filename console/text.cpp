/*
 * Converts between numbers and byte-per-character texts, and cuts, fills and pads such texts. The
 * clock formatting builds on the rest: each part goes through number_to_text(), loses its sign
 * column in mid_text(), and gets a leading zero if below ten.
 */
#include "console/text.hpp"

#include <cmath>
#include <cstdio>

namespace lumeks {

Text number_to_text(double number) {
  const double whole = std::trunc(number);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.0f", std::fabs(whole));
  // The sign is tested after the cut, so -0.5 gives " 0", not "-0".
  return (whole < 0 ? "-" : " ") + Text(digits);
}

double text_to_number(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  double value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') value = value * 10 + (text[pos++] - '0');
  return negative ? -value : value;
}

int round_to_int(double number) {
  const double below = std::floor(number);
  const double fraction = number - below;
  double result = fraction < 0.5 ? below : below + 1;
  // Compares with zero only, so negative halves work too: -2.5 has the odd floor -3 and stays at
  // -2.
  if (fraction == 0.5 && std::fmod(below, 2.0) == 0) result = below;
  return static_cast<int>(result);
}

double floor_int(double number) { return std::floor(number); }

int text_length(std::string_view text) { return static_cast<int>(text.size()); }

Text mid_text(std::string_view text, int start) { return mid_text(text, start, text_length(text)); }

Text mid_text(std::string_view text, int start, int count) {
  // Keeps start - 1 from wrapping as unsigned and substr() from throwing; a count beyond the end
  // is clipped by substr().
  if (start < 1 || count <= 0 || start > text_length(text)) return {};
  return Text(text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count)));
}

Text char_text(int code) { return Text(1, static_cast<char>(static_cast<unsigned char>(code))); }

Text space_text(int count) { return Text(static_cast<std::size_t>(count > 0 ? count : 0), ' '); }

Text repeat_char(int count, std::string_view text) {
  if (text.empty() || count <= 0) return {};
  return Text(static_cast<std::size_t>(count), text.front());
}

Text two_digit(int n) {
  // Position 2 skips the sign column: 5 becomes " 5", then "5".
  const Text digits = mid_text(number_to_text(n), 2);
  return n < 10 ? "0" + digits : digits;
}

Text hh_mm_ss(int hours, int minutes, int seconds) {
  return two_digit(hours) + ":" + two_digit(minutes) + ":" + two_digit(seconds);
}

}  // namespace lumeks
