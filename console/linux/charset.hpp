// The character set the terminal expects. Terminals are UTF-8 nearly everywhere today; the
// 8-bit Cyrillic sets are still met on old consoles and serial lines, where a locale names them.
#pragma once

#ifndef LUMEKS_LINUX_EDGE
#error "the Linux terminal, clocks and locale are for main.cpp and the tests; the quiz reaches them through Platform"
#endif

#include <string>
#include <string_view>

#include "console/renderer.hpp"

namespace lumeks {

// The set of the LC_CTYPE locale as nl_langinfo(CODESET) names it ("UTF-8", "KOI8-R", and
// "ANSI_X3.4-1968" under C or POSIX). main calls setlocale(LC_CTYPE, "") once before this;
// nothing here changes the locale.
std::string current_codeset();

// The bytes a terminal working in `codeset` needs for each code page 866 code, one column each.
// KOI8-R, CP1251 and CP866 (under their usual names) get bytes of their own, with ASCII stand-ins
// for what the set lacks; every other set, the C locale's ASCII included, gets UTF-8.
GlyphTable glyphs_for_codeset(std::string_view codeset);

// A UTF-8 message (the usage, an error) as that terminal needs it; lines and ASCII stay as they are.
std::string text_for_codeset(std::string_view utf8, std::string_view codeset);

}  // namespace lumeks
