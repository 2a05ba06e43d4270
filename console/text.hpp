// Texts and numbers as the screens need them: code page 866 texts counted in characters from 1,
// numbers written with a sign character in front, and rounding that takes halves to even.
#pragma once

#include <string>
#include <string_view>

namespace lumeks {

// A text: code page 866 bytes, one byte a character.
using Text = std::string;

// A blank (or "-") and the digits, no leading zeros: 0 gives " 0", -3 gives "-3".
// Only whole numbers are given in this program; others are cut to whole first.
Text number_to_text(double number);

// The number that the text begins with ("7" gives 7); 0 when it begins with no number.
double text_to_number(std::string_view text);

// The nearest integer; an exact half goes to the even neighbour (2.5 gives 2, 3.5 gives 4).
int round_to_int(double number);

// The largest whole number not above the argument.
double floor_int(double number);

int text_length(std::string_view text);

// Characters from position `start` (from 1) to the end, or at most `count` of them.
Text mid_text(std::string_view text, int start);
Text mid_text(std::string_view text, int start, int count);

Text char_text(int code);
Text space_text(int count);
// `count` copies of the first character of a non-empty text.
Text repeat_char(int count, std::string_view text);

// 5 gives 05, 42 gives 42.
Text two_digit(int n);
// hh:mm:ss, each part two digits at least: the time of day and the time a session has run.
Text hh_mm_ss(int hours, int minutes, int seconds);

}  // namespace lumeks
