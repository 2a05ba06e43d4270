// Key texts: the empty text when no key waits, one character for a key with a character code,
// or code 0 and the scan code for a key without one (F1 is 0 and 59).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumeks {

using KeyText = std::string;

inline KeyText char_key(std::uint8_t code) { return KeyText(1, static_cast<char>(code)); }
inline KeyText scan_key(std::uint8_t scan) { return KeyText{'\0', static_cast<char>(scan)}; }

// Scan codes of the PC keyboard for the keys without a character code that terminals send.
namespace scan {
inline constexpr std::uint8_t f1 = 59;  // F1 to F10 are 59 to 68
inline constexpr std::uint8_t f2 = 60;
inline constexpr std::uint8_t f11 = 133;
inline constexpr std::uint8_t f12 = 134;
inline constexpr std::uint8_t home = 71;
inline constexpr std::uint8_t up = 72;
inline constexpr std::uint8_t page_up = 73;
inline constexpr std::uint8_t left = 75;
inline constexpr std::uint8_t right = 77;
inline constexpr std::uint8_t end = 79;
inline constexpr std::uint8_t down = 80;
inline constexpr std::uint8_t page_down = 81;
inline constexpr std::uint8_t insert = 82;
inline constexpr std::uint8_t del = 83;
}  // namespace scan

inline constexpr std::uint8_t ENTER_CODE = 13;
inline constexpr std::uint8_t ESC_CODE = 27;
inline constexpr std::uint8_t BACKSPACE_CODE = 8;

}  // namespace lumeks
