// Code page 866: the character set of the quiz's screen. Every text of the program is held as
// code page 866 bytes, one byte a character, so that lengths and positions count characters.
// The data is written as readable UTF-8 in the source and converted at compile time by "..."_cp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeks {

// The Unicode character shown for each code. Codes 1 to 31 and 127 are the glyphs the PC's
// character generator drew for them; code 0 shows as a blank, 255 is the no-break space.
inline constexpr std::array<char32_t, 256> CP866_TO_UNICODE = {
    U' ',    U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'\u2302',
    U'А', U'Б', U'В', U'Г', U'Д', U'Е', U'Ж', U'З', U'И', U'Й', U'К', U'Л', U'М', U'Н', U'О', U'П',
    U'Р', U'С', U'Т', U'У', U'Ф', U'Х', U'Ц', U'Ч', U'Ш', U'Щ', U'Ъ', U'Ы', U'Ь', U'Э', U'Ю', U'Я',
    U'а', U'б', U'в', U'г', U'д', U'е', U'ж', U'з', U'и', U'й', U'к', U'л', U'м', U'н', U'о', U'п',
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    U'р', U'с', U'т', U'у', U'ф', U'х', U'ц', U'ч', U'ш', U'щ', U'ъ', U'ы', U'ь', U'э', U'ю', U'я',
    U'Ё', U'ё', U'Є', U'є', U'Ї', U'ї', U'Ў', U'ў',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u2116', U'\u00A4', U'\u25A0', U'\u00A0',
};

// The code page 866 code of a Unicode character, if the set has it. Blanks map to 32.
constexpr std::optional<std::uint8_t> unicode_to_cp866(char32_t ch) {
  if (ch == U' ') return 32;
  for (int code = 1; code < 256; ++code) {
    if (CP866_TO_UNICODE[static_cast<std::size_t>(code)] == ch) return static_cast<std::uint8_t>(code);
  }
  return std::nullopt;
}

// Decodes one UTF-8 character at `pos`, advancing it; nullopt for a malformed sequence
// (pos then stands after the bytes that were looked at).
constexpr std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t ch = 0;
  if ((lead & 0xE0) == 0xC0) { extra = 1; ch = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; ch = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; ch = lead & 0x07; }
  else return std::nullopt;
  for (int i = 0; i < extra; ++i) {
    if (pos >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[pos]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    ch = (ch << 6) | (next & 0x3F);
    ++pos;
  }
  return ch;
}

// Appends the UTF-8 form of a character.
void append_utf8(std::string& out, char32_t ch);

// A UTF-8 string literal, carried as a template argument so that it converts at compile time.
template <std::size_t N>
struct Utf8Literal {
  char bytes[N]{};
  constexpr Utf8Literal(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
  }
};

template <std::size_t N>
struct Cp866Literal {
  std::array<char, N> bytes{};
  std::size_t size = 0;
};

template <Utf8Literal S>
consteval auto convert_to_cp866() {
  Cp866Literal<sizeof(S.bytes)> out;
  const std::string_view text(S.bytes, sizeof(S.bytes) - 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = decode_utf8(text, pos);
    if (!ch) throw "malformed UTF-8 in a text literal";
    const auto code = unicode_to_cp866(*ch);
    if (!code) throw "a text literal holds a character that code page 866 lacks";
    out.bytes[out.size++] = static_cast<char>(*code);
  }
  return out;
}

template <Utf8Literal S>
inline constexpr auto cp866_literal_storage = convert_to_cp866<S>();

// "Вопрос №"_cp is the code page 866 text of the literal, with static storage.
template <Utf8Literal S>
constexpr std::string_view operator""_cp() {
  return std::string_view(cp866_literal_storage<S>.bytes.data(), cp866_literal_storage<S>.size);
}

// Run-time conversions, for tests and for reading the screen back.
std::string cp866_to_utf8(std::string_view cp866);
// Characters that code page 866 lacks become '?'.
std::string utf8_to_cp866(std::string_view utf8);

}  // namespace lumeks
