#include "console/linux/charset.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "console/cp866.hpp"

namespace lumeks {
namespace {

// Locales and people spell a set in several ways: "KOI8-R" and "koi8r", "CP1251" and "windows-1251".
std::string normalized(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Converts one character at a time, so that each can fall back on its own.
class Encoder {
 public:
  explicit Encoder(std::string_view set) : cd_(iconv_open(std::string(set).c_str(), "UTF-8")) {}
  ~Encoder() {
    if (ok()) iconv_close(cd_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The bytes of `ch` in the set, or nothing when the set lacks it.
  std::optional<std::string> encode(char32_t ch) {
    std::string utf8;
    append_utf8(utf8, ch);
    char* in = utf8.data();
    std::size_t in_left = utf8.size();
    char buffer[8];
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    // Some iconvs put in a substitute and count it instead of failing: that counts as lacking.
    if (iconv(cd_, &in, &in_left, &out, &out_left) != 0 || in_left != 0) {
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      return std::nullopt;
    }
    return std::string(buffer, out);
  }

 private:
  iconv_t cd_;
};

// The sets that mean "UTF-8 to the terminal": UTF-8 itself, and the C and POSIX locales' ASCII,
// which say nothing about a terminal that today is UTF-8 nearly everywhere.
bool utf8_terminal(std::string_view codeset) {
  const std::string key = normalized(codeset);
  return key.empty() || key == "UTF8" || key == "ANSIX3.41968" || key == "ASCII" || key == "USASCII" || key == "646";
}

// The name iconv knows a single-byte Cyrillic set by: one that has every Russian letter, each as
// one byte, and writes no character as more than one. Nothing for UTF-8 and for every other set.
std::optional<std::string> eight_bit_set(std::string_view codeset) {
  if (utf8_terminal(codeset)) return std::nullopt;
  // Spellings iconv does not know itself.
  struct Alias {
    std::string_view name, iconv_name;
  };
  static constexpr Alias ALIASES[] = {{"IBM866", "CP866"}, {"866", "CP866"}, {"CSIBM866", "CP866"}};
  std::vector<std::string> names = {std::string(codeset), normalized(codeset)};
  for (const Alias& alias : ALIASES) {
    if (alias.name == normalized(codeset)) names.insert(names.begin(), std::string(alias.iconv_name));
  }
  for (const std::string& name : names) {
    Encoder encoder(name);
    if (!encoder.ok()) continue;
    for (std::size_t code = 0; code < 256; ++code) {
      const char32_t ch = CP866_TO_UNICODE[code];
      const bool russian = (ch >= U'А' && ch <= U'я') || ch == U'Ё' || ch == U'ё';
      const auto bytes = encoder.encode(ch);
      if (bytes ? bytes->size() != 1 : russian) return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

// What stands for a character the set lacks: ASCII of the same shape, so that frames stay
// frames and the progress bar a bar; "N" is how "№" was written on machines without it.
char stand_in(std::uint8_t code) {
  const char32_t ch = CP866_TO_UNICODE[code];
  switch (ch) {
    case U'\u2500':  // ─
    case U'\u2550':  // ═
      return '-';
    case U'\u2502':  // │
    case U'\u2551':  // ║
      return '|';
    case U'\u2116':  // №
      return 'N';
    default: break;
  }
  if (ch >= U'\u2500' && ch <= U'\u257F') return '+';  // corners, tees and crossings
  if (ch >= U'\u2580' && ch <= U'\u259F') return '#';  // blocks and shades
  return '?';
}

// The name as the user gave it (in a locale variable), printable ASCII as it is and every other
// byte as \xHH: a control byte would act on the terminal, and the bytes of a set the terminal
// may not work in would show as anything.
std::string escaped(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += {'\\', 'x', HEX[byte >> 4], HEX[byte & 15]};
    }
  }
  return out;
}

}  // namespace

std::string current_codeset() {
  const char* name = nl_langinfo(CODESET);
  return name != nullptr ? name : "";
}

std::optional<std::string> codeset_problem(std::string_view codeset) {
  if (utf8_terminal(codeset) || eight_bit_set(codeset)) return std::nullopt;
  return "кодировка терминала " + escaped(codeset) +
         " не подходит: нужна UTF-8 или однобайтовая кириллическая (KOI8-R, KOI8-U, CP866, CP1251, ISO-8859-5)";
}

GlyphTable glyphs_for_codeset(std::string_view codeset) {
  const auto set = eight_bit_set(codeset);
  if (!set) return utf8_glyphs();
  Encoder encoder(*set);
  // Without iconv's module for the set there is nothing better to write than UTF-8.
  if (!encoder.ok()) return utf8_glyphs();
  GlyphTable glyphs;
  for (std::size_t code = 0; code < glyphs.size(); ++code) {
    // The UTF-8 table already says which codes show as a blank.
    std::size_t pos = 0;
    const char32_t ch = decode_utf8(utf8_glyphs()[code], pos).value_or(U'?');
    const auto bytes = encoder.encode(ch);
    // A control byte would move the cursor or ring the bell instead of drawing.
    const bool drawn = bytes && static_cast<unsigned char>(bytes->front()) >= 0x20 && bytes->front() != 0x7F;
    glyphs[code] = drawn ? *bytes : std::string(1, stand_in(static_cast<std::uint8_t>(code)));
  }
  return glyphs;
}

TerminalCharset charset_for_terminal(std::string_view codeset, std::string_view term) {
  constexpr char LINUX_CSI = '\x9B';
  GlyphTable glyphs = glyphs_for_codeset(codeset);
  // In UTF-8 the byte is only ever part of a character, which the console reads as such.
  const bool eight_bit = glyphs != utf8_glyphs();
  const bool takes_as_control = term.starts_with("linux") && eight_bit &&
                                std::any_of(glyphs.begin(), glyphs.end(), [](const std::string& glyph) {
                                  return glyph.find(LINUX_CSI) != std::string::npos;
                                });
  if (takes_as_control) return {utf8_glyphs(), true};
  return {std::move(glyphs), false};
}

std::string text_for_codeset(std::string_view utf8, std::string_view codeset) {
  const auto set = eight_bit_set(codeset);
  if (!set) return std::string(utf8);
  Encoder encoder(*set);
  if (!encoder.ok()) return std::string(utf8);
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto ch = decode_utf8(utf8, pos);
    const auto bytes = ch ? encoder.encode(*ch) : std::nullopt;
    if (bytes) {
      out += *bytes;
    } else {
      const auto code = ch ? unicode_to_cp866(*ch) : std::nullopt;
      out += code ? stand_in(*code) : '?';
    }
  }
  return out;
}

}  // namespace lumeks
