#include "console/linux/charset.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <cstddef>
#include <cstdint>
#include <optional>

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

// The name iconv knows an 8-bit Cyrillic set by; nothing for a set that gets UTF-8.
std::optional<std::string_view> eight_bit_set(std::string_view codeset) {
  struct Alias {
    std::string_view name, iconv_name;
  };
  static constexpr Alias ALIASES[] = {
      {"KOI8R", "KOI8-R"},   {"CP1251", "CP1251"},  {"WINDOWS1251", "CP1251"},
      {"CP866", "CP866"},    {"IBM866", "CP866"},   {"866", "CP866"},
      {"CSIBM866", "CP866"},
  };
  const std::string key = normalized(codeset);
  for (const Alias& alias : ALIASES) {
    if (alias.name == key) return alias.iconv_name;
  }
  return std::nullopt;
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

}  // namespace

std::string current_codeset() {
  const char* name = nl_langinfo(CODESET);
  return name != nullptr ? name : "";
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
    glyphs[code] = bytes ? *bytes : std::string(1, stand_in(static_cast<std::uint8_t>(code)));
  }
  return glyphs;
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
