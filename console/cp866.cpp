/*
 * Converts text between code page 866 and UTF-8 one character at a time, both ways through the
 * same table.
 */
#include "console/cp866.hpp"

namespace lumeks {

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    // № (U+2116) becomes E2 84 96.
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

std::string cp866_to_utf8(std::string_view cp866) {
  std::string out;
  // Fits Cyrillic letters at two bytes each; frame characters take three, so the string may still
  // grow.
  out.reserve(cp866.size() * 2);
  // Where char is signed, codes from 128 up would be negative indexes without the cast.
  for (const char c : cp866) append_utf8(out, CP866_TO_UNICODE[static_cast<unsigned char>(c)]);
  return out;
}

std::string utf8_to_cp866(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // Moves pos on even for malformed bytes, so the loop ends: E2 followed by 'A' gives "?A".
    const auto ch = decode_utf8(utf8, pos);
    const auto code = ch ? unicode_to_cp866(*ch) : std::nullopt;
    out += code ? static_cast<char>(*code) : '?';
  }
  return out;
}

}  // namespace lumeks
