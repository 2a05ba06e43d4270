// The character set the terminal expects. Terminals are UTF-8 nearly everywhere today; the
// 8-bit Cyrillic sets are still met on old consoles and serial lines, where a locale names them.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "console/renderer.hpp"

namespace lumeks {

// The set of the LC_CTYPE locale as nl_langinfo(CODESET) names it ("UTF-8", "KOI8-R", and
// "ANSI_X3.4-1968" under C or POSIX). main calls setlocale(LC_CTYPE, "") once before this;
// nothing here changes the locale.
std::string current_codeset();

// Why the quiz cannot be shown in `codeset`, in Russian, or nothing: UTF-8 (and the C locale's
// ASCII) and every single-byte Cyrillic set iconv knows will do; a multibyte set other than
// UTF-8, a set without the Russian letters and one iconv does not know will not.
std::optional<std::string> codeset_problem(std::string_view codeset);

// The bytes a terminal working in `codeset` needs for each code page 866 code, one column each.
// A single-byte Cyrillic set (KOI8-R, KOI8-U, CP866, CP1251, ISO-8859-5 and the like, under the
// names locales and people give them) gets bytes of its own, with ASCII stand-ins for what the
// set lacks; every other set gets UTF-8.
GlyphTable glyphs_for_codeset(std::string_view codeset);

// What the quiz writes to a terminal: the bytes of each code page 866 code, and whether the
// terminal is switched to UTF-8 for the run.
struct TerminalCharset {
  GlyphTable glyphs;
  bool utf8_for_the_run = false;
};

// The glyphs of glyphs_for_codeset, unless the terminal takes one of their bytes for a control.
// The Linux console (TERM=linux*) in its 8-bit mode takes 0x9B as CSI whatever its font shows
// there, and in CP866 that is the capital Ы: every Ы would vanish and eat the bytes after it.
// There the console is put into UTF-8 for the run and written in UTF-8; the Unicode table of the
// font it has loaded for the 8-bit set finds the same letters.
TerminalCharset charset_for_terminal(std::string_view codeset, std::string_view term);

// A UTF-8 message (the usage, an error) as that terminal needs it; lines and ASCII stay as they are.
std::string text_for_codeset(std::string_view utf8, std::string_view codeset);

}  // namespace lumeks
