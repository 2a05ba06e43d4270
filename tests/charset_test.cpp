#include "console/linux/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/cp866.hpp"
#include "console/locale_name.hpp"
#include "console/renderer.hpp"

namespace lumeks {
namespace {

// What a terminal working in `set` shows for `bytes`, decoded by iconv on its own, so that the
// tables are judged by what they look like and not by the bytes the code chose.
std::string shown_in(std::string_view set, std::string bytes) {
  const iconv_t cd = iconv_open("UTF-8", std::string(set).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv for " + std::string(set) + ">";
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return "<undecodable>";
  out.resize(out.size() - to_left);
  return out;
}

// Whether the set has the character at all, as iconv sees it.
bool set_has(std::string_view set, char32_t ch) {
  const iconv_t cd = iconv_open(std::string(set).c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string utf8;
  append_utf8(utf8, ch);
  char* in = utf8.data();
  std::size_t in_left = utf8.size();
  char buffer[8];
  char* to = buffer;
  std::size_t to_left = sizeof buffer;
  const bool ok = iconv(cd, &in, &in_left, &to, &to_left) == 0;
  iconv_close(cd);
  return ok;
}

std::string utf8_of(char32_t ch) {
  std::string out;
  append_utf8(out, ch);
  return out;
}

// Each 8-bit set under the names a locale or a person may give it, and the name it is decoded by.
struct Spelling {
  const char* codeset;
  const char* decode_as;
};
constexpr Spelling EIGHT_BIT_SPELLINGS[] = {
    {"KOI8-R", "KOI8-R"},       {"koi8r", "KOI8-R"},  {"CP1251", "CP1251"},
    {"windows-1251", "CP1251"}, {"CP866", "CP866"},   {"IBM866", "CP866"},
    {"ibm-866", "CP866"},       {"KOI8-U", "KOI8-U"}, {"koi8u", "KOI8-U"},
    {"ISO-8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    // Sets no Russian locale names, but single-byte and Cyrillic all the same.
    {"CP855", "CP855"},         {"MAC-CYRILLIC", "MAC-CYRILLIC"},
};

TEST(CharsetTables, EveryGlyphOfAnEightBitSetIsOnePrintableByte) {
  for (const Spelling& s : EIGHT_BIT_SPELLINGS) {
    const GlyphTable table = glyphs_for_codeset(s.codeset);
    for (std::size_t code = 0; code < table.size(); ++code) {
      SCOPED_TRACE(std::string(s.codeset) + " code " + std::to_string(code));
      ASSERT_EQ(table[code].size(), 1u);
      // A control byte would move the cursor or ring the bell instead of drawing.
      const auto byte = static_cast<unsigned char>(table[code][0]);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << int(byte);
    }
  }
}

TEST(CharsetTables, AllRussianLettersReadBack) {
  for (const Spelling& s : EIGHT_BIT_SPELLINGS) {
    const GlyphTable table = glyphs_for_codeset(s.codeset);
    int letters = 0;
    for (std::size_t code = 0; code < 256; ++code) {
      const char32_t ch = CP866_TO_UNICODE[code];
      const bool russian = (ch >= U'А' && ch <= U'я') || ch == U'Ё' || ch == U'ё';
      if (!russian) continue;
      ++letters;
      EXPECT_EQ(shown_in(s.decode_as, table[code]), utf8_of(ch)) << s.codeset << " code " << code;
    }
    EXPECT_EQ(letters, 66);
  }
}

TEST(CharsetTables, WhatTheSetHasIsWrittenAsItself) {
  // A stand-in is only for what the set lacks: a set with the frame characters draws real frames.
  for (const Spelling& s : EIGHT_BIT_SPELLINGS) {
    const GlyphTable table = glyphs_for_codeset(s.codeset);
    for (std::size_t code = 1; code < 255; ++code) {
      const char32_t ch = CP866_TO_UNICODE[code];
      if (!set_has(s.decode_as, ch)) continue;
      EXPECT_EQ(shown_in(s.decode_as, table[code]), utf8_of(ch)) << s.codeset << " code " << code;
    }
  }
}

TEST(CharsetTables, StandInsForWhatTheSetLacks) {
  struct Case {
    const char* set;
    std::uint8_t code;
    const char* shown;
  };
  const Case cases[] = {
      {"KOI8-R", 252, "N"},    // №
      {"CP1251", 252, "№"},    // windows-1251 has it
      {"CP866", 252, "№"},
      {"CP1251", 176, "#"},    // light shade
      {"CP1251", 177, "#"},    // medium shade: the track of the progress bar
      {"CP1251", 219, "#"},    // full block: the bar itself
      {"CP1251", 220, "#"},    // lower half block
      {"KOI8-R", 177, "▒"},
      {"KOI8-R", 219, "█"},
      {"CP1251", 196, "-"},    // ─
      {"CP1251", 205, "-"},    // ═
      {"CP1251", 179, "|"},    // │
      {"CP1251", 186, "|"},    // ║
      {"CP1251", 201, "+"},    // ╔
      {"CP1251", 182, "+"},    // ╢
      {"CP1251", 197, "+"},    // ┼
      {"KOI8-R", 1, "?"},      // ☺: no set here has the PC's control glyphs
      {"CP866", 1, "?"},       // its byte 1 is a control character, not the face
      {"CP866", 127, "?"},     // ⌂ likewise
      {"KOI8-R", 242, "?"},    // Є
      {"KOI8-R", 255, " "},    // the no-break space shows as a plain blank, as in UTF-8
      {"CP1251", 0, " "},
  };
  for (const Case& c : cases) {
    const GlyphTable table = glyphs_for_codeset(c.set);
    EXPECT_EQ(shown_in(c.set, table[c.code]), c.shown) << c.set << " code " << int(c.code);
  }
}

TEST(CharsetTables, OtherSetsGetUtf8) {
  // Terminals today are UTF-8 even where no locale is set up, so C and POSIX keep it too.
  const std::string sets[] = {"UTF-8", "utf8", "ANSI_X3.4-1968", ""};
  for (const std::string& set : sets) {
    EXPECT_EQ(glyphs_for_codeset(set), utf8_glyphs()) << set;
    EXPECT_EQ(codeset_problem(set), std::nullopt) << set;
  }
  for (const Spelling& s : EIGHT_BIT_SPELLINGS) EXPECT_EQ(codeset_problem(s.codeset), std::nullopt) << s.codeset;
}

// The Linux console in its 8-bit mode takes 0x9B for CSI: CP866's Ы would vanish there.
TEST(CharsetTables, TheLinuxConsoleIsSwitchedToUtf8WhereTheSetNeedsAByteItTakesForAControl) {
  const struct {
    const char* set;
    const char* term;
    bool utf8;  // else the set's own bytes
  } cases[] = {
      {"IBM866", "linux", true},
      {"CP866", "linux-16color", true},
      {"IBM866", "xterm", false},
      {"KOI8-R", "linux", false},  // its 0x9B is a sign the quiz never shows
      {"CP1251", "linux", false},
      {"ISO-8859-5", "linux", false},
      {"UTF-8", "linux", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " on " + c.term);
    const TerminalCharset charset = charset_for_terminal(c.set, c.term);
    EXPECT_EQ(charset.utf8_for_the_run, c.utf8);
    EXPECT_EQ(charset.glyphs, c.utf8 ? utf8_glyphs() : glyphs_for_codeset(c.set));
  }
  // The fault itself: Ы is 0x9B in CP866.
  EXPECT_EQ(glyphs_for_codeset("CP866")[0x9B], "\x9B");
}

TEST(CharsetTables, ASetTheQuizCannotBeShownInIsRefusedByName) {
  // Multibyte sets other than UTF-8 (whose bytes an 8-bit terminal would misread), a set without
  // the Russian letters, and one iconv does not know.
  for (const std::string set : {"GB18030", "EUC-JP", "UTF-16", "ISO-8859-1", "no such set"}) {
    const auto problem = codeset_problem(set);
    ASSERT_TRUE(problem.has_value()) << set;
    EXPECT_NE(problem->find(set), std::string::npos) << *problem;
    // Messages about it still go out, in UTF-8.
    EXPECT_EQ(glyphs_for_codeset(set), utf8_glyphs()) << set;
  }
}

// The name comes from a locale variable, whatever it holds: a control byte in it must not reach
// the terminal, nor a byte of some other set.
TEST(CharsetTables, ARefusedSetIsNamedWithItsOtherBytesEscaped) {
  struct Row {
    std::string set, shown;
  };
  for (const Row& row : std::vector<Row>{{"EUC\033[2J\033]0;x\aJP", "EUC\\x1B[2J\\x1B]0;x\\x07JP"},
                                         {"KOI\r\n\x9b" "31m", "KOI\\x0D\\x0A\\x9B31m"},
                                         {"a\\x41", "a\\x5Cx41"}}) {
    const auto problem = codeset_problem(row.set);
    ASSERT_TRUE(problem.has_value()) << row.shown;
    EXPECT_NE(problem->find("кодировка терминала " + row.shown + " не подходит"), std::string::npos) << *problem;
    for (const char c : *problem) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << *problem;
  }
}

TEST(CharsetTables, TheCLocaleOfATestProcessKeepsUtf8) {
  // Nothing here called setlocale, so this is what the C locale names.
  EXPECT_EQ(glyphs_for_codeset(current_codeset()), utf8_glyphs()) << current_codeset();
}

// Where the locale is not installed, its name still says what the terminal works in.
TEST(CharsetOfALocaleName, TheVariableInEffectNamesTheSet) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* codeset;
  };
  const Case cases[] = {
      {{{"LANG", "ru_RU.KOI8-R"}}, "KOI8-R"},
      {{{"LANG", "ru_RU.KOI8-R"}, {"LC_CTYPE", "ru_RU.CP1251"}}, "CP1251"},
      {{{"LANG", "ru_RU.KOI8-R"}, {"LC_CTYPE", "ru_RU.CP1251"}, {"LC_ALL", "uk_UA.KOI8-U"}}, "KOI8-U"},
      {{{"LANG", "ru_RU.ISO-8859-5"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}}, "ISO-8859-5"},  // empty is unset
      {{{"LANG", "ru_RU.IBM866@euro"}}, "IBM866"},
      {{{"LANG", "ru_RU"}}, ""},
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU.KOI8-R"}}, ""},  // C comes first and names none
      {{}, ""},
  };
  for (const Case& c : cases) {
    const Environment environment = [&](const char* name) -> const char* {
      const auto found = c.variables.find(name);
      return found != c.variables.end() ? found->second.c_str() : nullptr;
    };
    EXPECT_EQ(codeset_named_by(environment), c.codeset) << c.codeset;
  }
}

TEST(CharsetMessages, ReadTheSameInEachSet) {
  const std::string message = "lumeks: неизвестный аргумент: --ёлка\n  1...7   выбор ответа\n";
  for (const Spelling& s : EIGHT_BIT_SPELLINGS) {
    EXPECT_EQ(shown_in(s.decode_as, text_for_codeset(message, s.codeset)), message) << s.codeset;
  }
  EXPECT_EQ(text_for_codeset(message, "UTF-8"), message);
  EXPECT_EQ(text_for_codeset(message, "ANSI_X3.4-1968"), message);
}

TEST(CharsetMessages, CharactersTheSetLacksTakeOneColumnEach) {
  struct Case {
    const char* set;
    const char* utf8;
    const char* shown;
  };
  const Case cases[] = {
      {"KOI8-R", "Вопрос №5", "Вопрос N5"},
      {"CP1251", "80×24", "80?24"},         // in neither code page 866 nor windows-1251
      {"CP1251", "«да»", "«да»"},           // windows-1251 has what code page 866 lacks
      {"KOI8-R", "═╗", "═╗"},
      {"CP1251", "═╗", "-+"},
      {"CP866", "a\xff" "b", "a?b"},        // a malformed byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_in(c.set, text_for_codeset(c.utf8, c.set)), c.shown) << c.set << " " << c.utf8;
  }
}

}  // namespace
}  // namespace lumeks
