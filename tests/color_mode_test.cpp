/*
 * Checks how the program settles on a colour mode, using made-up environments, hand-built terminfo
 * entries and recorded forms of terminal replies instead of a live terminal. A map of variables
 * becomes an Environment, which goes with an entry's bytes into choose_color_mode; the result
 * carries both the mode and whether the terminal should still be asked. The answer to such a
 * question is covered separately, by feeding bytes to ColorReplies. The later tests take the step
 * before the choice: read_terminfo_entry finds an entry on disk and terminfo_colors gets the
 * number out of it. The tables name each row through SCOPED_TRACE, so a failure says which case
 * broke.
 */
#include "console/color_mode.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/linux/terminfo.hpp"
#include "support/color_mode_name.hpp"
#include "support/temp_dir.hpp"

namespace lumeks {
namespace {

using testing::mode_name;

using Variables = std::map<std::string, std::string>;

// The returned function keeps a reference to the map and hands out pointers into its strings, so
// the map must outlive every use of it and stay unchanged meanwhile. Callers therefore pass a
// named map or a table row's member, not a temporary they mean to use later.
Environment environment_of(const Variables& variables) {
  return [&variables](const char* name) -> const char* {
    const auto found = variables.find(name);
    // A variable that is not in the map reads as null, as with getenv, which keeps "unset" apart
    // from "set to nothing".
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

// A compiled terminfo entry as term(5) lays it out: a header of six little-endian shorts, the
// names, the booleans, a pad byte to an even offset, then the numbers (16-bit in the legacy
// format, 32-bit in the extended one), of which `colors` is the 14th.
std::string compiled_entry(long colors, bool extended, std::string names = "test|a test terminal",
                           int booleans = 3) {
  std::string entry;
  // Low byte first, whatever the machine's own byte order: 0432 is 0x011A and goes out as 1A 01.
  // Masking also makes negative values come out right, -1 as FF FF.
  const auto put16 = [&](int value) {
    entry += static_cast<char>(value & 0xFF);
    entry += static_cast<char>((value >> 8) & 0xFF);
  };
  // The terminating NUL belongs to the names section and must be added before the size is written,
  // or the header would place the booleans one byte early. The default names are 20 characters, so
  // the header says 21.
  names += '\0';
  // One more than the 14 needed to reach `colors`, so that it is not the last number and a reader
  // cannot find it by counting back from the end.
  const int number_count = 15;
  // The magic number, in octal, tells a reader how wide the numbers are; it has to agree with the
  // `extended` test in the loop below, which writes the second half of each number.
  put16(extended ? 01036 : 0432);
  put16(static_cast<int>(names.size()));
  put16(booleans);
  put16(number_count);
  put16(0);  // strings
  put16(0);  // string table
  entry += names;
  entry.append(static_cast<std::size_t>(booleans), '\1');
  // The numbers must start at an even offset. The header is 12 bytes, so the names and booleans
  // decide: by default 12 + 21 + 3 = 36, which needs no padding.
  if (entry.size() % 2 != 0) entry += '\0';
  for (int index = 0; index < number_count; ++index) {
    // Columns, lines and colours get real values and the rest get -1, the mark of an absent
    // number. The numbers next to index 13 are thus absent, and a reader that is off by one gets
    // no colours instead of a plausible count.
    const long value = index == 0 ? 80 : index == 13 ? colors : index == 2 ? 24 : -1;
    // Going through 32 bits first extends the sign, so -1 becomes FFFFFFFF and fills both halves
    // in the extended format. Shifting the unsigned value then brings in zeros.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    // The legacy format keeps this half alone, so a count above 32767 needs the extended one:
    // 16777216 is 0x01000000, whose low half is 0.
    put16(static_cast<int>(bits & 0xFFFF));
    if (extended) put16(static_cast<int>(bits >> 16));
  }
  return entry;
}

// The rows also fix the order of precedence. A recognised LUMEKS_COLORS beats everything,
// COLORTERM included, while a value such as "lots" is ignored. COLORTERM lifts even tmux and
// screen to truecolor. An emulator's own variable counts when TERM fits it, and the entry's number
// decides what is left.
TEST(ColorMode, TheEnvironmentAndTheTerminfoEntryChooseTheMode) {
  // Stands for a terminal whose entry was not found. The name in TERM then has to do:
  // "xterm-256color" still gives 256 colours and "vt100" falls to 16.
  const std::string none;
  const std::string eight = compiled_entry(8, false);
  const std::string sixteen = compiled_entry(16, false, "a|b", 2);  // odd offset: a pad byte
  const std::string colours256 = compiled_entry(256, false);
  const std::string colours256_extended = compiled_entry(256, true);
  const std::string direct = compiled_entry(16777216, true);
  const std::string no_colors = compiled_entry(-1, false);
  struct Case {
    const char* name;
    Variables variables;
    // A reference, so the rows share the entries built above instead of each holding a copy; those
    // strings must live as long as the table.
    const std::string& entry;
    ColorMode mode;
  };
  // Neighbouring values pin the limits: XTerm(331) gives truecolor and XTerm(330) falls back to
  // the entry, as VTE_VERSION 3600 does against 3405. Where an entry exists it outranks the name,
  // so "odd-256color" with an entry of 8 gives 16 colours.
  const Case cases[] = {
      // What the terminals themselves set.
      {"xterm 379, Debian's TERM", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm(379)"}}, eight, ColorMode::truecolor},
      {"xterm 331", {{"TERM", "xterm-256color"}, {"XTERM_VERSION", "XTerm(331)"}}, colours256, ColorMode::truecolor},
      {"xterm 330", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm(330)"}}, eight, ColorMode::ansi16},
      {"xterm 330, 256-colour entry", {{"TERM", "xterm-256color"}, {"XTERM_VERSION", "XTerm(330)"}}, colours256,
       ColorMode::palette256},
      {"xterm, version unreadable", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm"}}, eight, ColorMode::ansi16},
      {"VTE 0.70", {{"TERM", "xterm-256color"}, {"VTE_VERSION", "7006"}}, colours256, ColorMode::truecolor},
      {"VTE 0.36", {{"TERM", "xterm-256color"}, {"VTE_VERSION", "3600"}}, colours256, ColorMode::truecolor},
      {"VTE 0.34", {{"TERM", "xterm-256color"}, {"VTE_VERSION", "3405"}}, colours256, ColorMode::palette256},
      {"Konsole", {{"TERM", "xterm-256color"}, {"KONSOLE_VERSION", "221203"}}, colours256, ColorMode::truecolor},
      {"Konsole, its own TERM", {{"TERM", "konsole-256color"}, {"KONSOLE_VERSION", "221203"}}, colours256,
       ColorMode::truecolor},
      {"mlterm", {{"TERM", "mlterm"}, {"MLTERM", "3.9.3"}}, eight, ColorMode::truecolor},
      {"mlterm as xterm", {{"TERM", "xterm"}, {"MLTERM", "3.9.3"}}, eight, ColorMode::truecolor},
      {"kitty", {{"TERM", "xterm-kitty"}}, none, ColorMode::truecolor},
      {"alacritty", {{"TERM", "alacritty"}}, colours256, ColorMode::truecolor},
      {"foot", {{"TERM", "foot"}}, colours256, ColorMode::truecolor},
      {"WezTerm", {{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "WezTerm"}}, colours256, ColorMode::truecolor},
      {"WezTerm, its own TERM", {{"TERM", "wezterm"}}, none, ColorMode::truecolor},
      {"iTerm2", {{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "iTerm.app"}}, colours256, ColorMode::truecolor},
      {"Apple Terminal", {{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "Apple_Terminal"}}, colours256,
       ColorMode::palette256},
      {"urxvt", {{"TERM", "rxvt-unicode-256color"}, {"COLORTERM", "rxvt-xpm"}}, colours256, ColorMode::palette256},
      {"st", {{"TERM", "st-256color"}}, colours256, ColorMode::palette256},
      {"xterm-direct", {{"TERM", "xterm-direct"}}, direct, ColorMode::truecolor},
      {"Linux console", {{"TERM", "linux"}}, eight, ColorMode::linux_console},
      {"Linux console, 16 colours", {{"TERM", "linux-16color"}}, sixteen, ColorMode::linux_console},
      // Eterm shows SGR 90-97 dim, bold bright.
      {"Eterm", {{"TERM", "Eterm"}}, eight, ColorMode::linux_console},
      {"Eterm, 256-colour entry", {{"TERM", "Eterm-256color"}}, colours256, ColorMode::linux_console},
      {"Eterm, no entry", {{"TERM", "Eterm-color"}}, none, ColorMode::linux_console},
      {"zutty", {{"TERM", "xterm-256color"}, {"ZUTTY_VERSION", "0.14"}}, colours256, ColorMode::truecolor},
      {"zutty, plain xterm", {{"TERM", "xterm"}, {"ZUTTY_VERSION", "0.14"}}, eight, ColorMode::truecolor},
      {"zutty's variable in tmux", {{"TERM", "tmux-256color"}, {"TMUX", "/tmp/t,1,0"}, {"ZUTTY_VERSION", "0.14"}},
       colours256, ColorMode::palette256},
      {"urxvt started from zutty", {{"TERM", "rxvt-unicode-256color"}, {"ZUTTY_VERSION", "0.14"}}, colours256,
       ColorMode::palette256},
      // Variables that another emulator inherited from the one it was started in.
      {"urxvt started from GNOME Terminal", {{"TERM", "rxvt-unicode-256color"}, {"VTE_VERSION", "7006"}}, colours256,
       ColorMode::palette256},
      {"st started from xterm", {{"TERM", "st-256color"}, {"XTERM_VERSION", "XTerm(379)"}}, colours256,
       ColorMode::palette256},
      // Multiplexers: TERM names them; what the outer terminal said stays outside.
      {"tmux in xterm", {{"TERM", "tmux-256color"}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"XTERM_VERSION", "XTerm(379)"}},
       colours256, ColorMode::palette256},
      {"tmux, screen entry", {{"TERM", "screen"}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"VTE_VERSION", "7006"}}, eight,
       ColorMode::ansi16},
      {"tmux with COLORTERM", {{"TERM", "tmux-256color"}, {"TMUX", "/tmp/t,1,0"}, {"COLORTERM", "truecolor"}}, colours256,
       ColorMode::truecolor},
      {"tmux told to say xterm", {{"TERM", "xterm-256color"}, {"TMUX", "/tmp/t,1,0"}, {"VTE_VERSION", "7006"}},
       colours256, ColorMode::palette256},
      {"screen in xterm", {{"TERM", "screen"}, {"STY", "1234.pts-0.host"}, {"XTERM_VERSION", "XTerm(379)"}}, eight,
       ColorMode::ansi16},
      {"screen, 256-colour entry", {{"TERM", "screen-256color"}, {"STY", "1234.pts-0.host"}}, colours256,
       ColorMode::palette256},
      {"screen, no entry", {{"TERM", "screen.xterm-256color"}, {"KONSOLE_VERSION", "221203"}}, none,
       ColorMode::palette256},
      {"screen with COLORTERM", {{"TERM", "screen"}, {"STY", "1.x"}, {"COLORTERM", "24bit"}}, eight, ColorMode::truecolor},
      // screen told to give its windows another TERM: STY still says who draws.
      {"screen with an xterm TERM", {{"TERM", "xterm-256color"}, {"STY", "1234.pts-0.host"}, {"XTERM_VERSION", "XTerm(379)"}},
       colours256, ColorMode::palette256},
      // Over ssh from inside screen STY stays behind, TERM alone says screen.
      {"screen over ssh, no STY", {{"TERM", "screen.xterm-direct"}}, direct, ColorMode::palette256},
      // COLORTERM and the terminfo entry alone.
      {"COLORTERM truecolor", {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, colours256, ColorMode::truecolor},
      {"COLORTERM 24bit, plain xterm", {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, eight, ColorMode::truecolor},
      {"COLORTERM, no TERM", {{"COLORTERM", "truecolor"}}, none, ColorMode::truecolor},
      {"COLORTERM yes", {{"TERM", "xterm-256color"}, {"COLORTERM", "yes"}}, colours256, ColorMode::palette256},
      {"256 colours, extended format", {{"TERM", "xterm-256color"}}, colours256_extended, ColorMode::palette256},
      {"entry says 8, name says 256", {{"TERM", "odd-256color"}}, eight, ColorMode::ansi16},
      {"entry without colors", {{"TERM", "vt100"}}, no_colors, ColorMode::ansi16},
      {"no entry, 256-colour name", {{"TERM", "xterm-256color"}}, none, ColorMode::palette256},
      {"no entry", {{"TERM", "vt100"}}, none, ColorMode::ansi16},
      {"nothing set", {}, none, ColorMode::ansi16},
      // Forced.
      {"forced 16 in xterm", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm(379)"}, {"LUMEKS_COLORS", "16"}}, eight,
       ColorMode::ansi16},
      {"forced 256 over COLORTERM", {{"COLORTERM", "truecolor"}, {"LUMEKS_COLORS", "256"}}, none, ColorMode::palette256},
      {"forced 24bit in screen", {{"TERM", "screen"}, {"LUMEKS_COLORS", "24bit"}}, eight, ColorMode::truecolor},
      {"forced truecolor", {{"TERM", "vt100"}, {"LUMEKS_COLORS", "truecolor"}}, none, ColorMode::truecolor},
      {"forced 8", {{"TERM", "xterm-256color"}, {"LUMEKS_COLORS", "8"}}, colours256, ColorMode::linux_console},
      {"forced nonsense", {{"TERM", "xterm-256color"}, {"LUMEKS_COLORS", "lots"}}, colours256, ColorMode::palette256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared by name, so that a failure prints the two modes as words and not as enum numbers.
    EXPECT_STREQ(mode_name(choose_color_mode(environment_of(c.variables), c.entry).mode), mode_name(c.mode));
  }
}

// The terminal is asked only where nothing above decided, and never through GNU screen, which
// would show the query's text on the terminal outside it.
TEST(ColorMode, TheTerminalIsAskedOnlyWhereNoVariableDecides) {
  const std::string eight = compiled_entry(8, false);
  const std::string colours256 = compiled_entry(256, false);
  const struct {
    const char* name;
    Variables variables;
    const std::string& entry;
    // Not to be derived from the mode: a forced 16 and an xterm 330 both end at 16 colours, yet
    // the first is settled and the second is still worth a question. TERM alone does not settle it
    // either, since "screen" is asked when TMUX is set and not otherwise.
    bool ask;
  } cases[] = {
      {"xterm over SSH", {{"TERM", "xterm"}}, eight, true},
      {"xterm-256color over SSH", {{"TERM", "xterm-256color"}}, colours256, true},
      {"xterm that says who it is", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm(379)"}}, eight, false},
      {"xterm too old to say", {{"TERM", "xterm"}, {"XTERM_VERSION", "XTerm(330)"}}, eight, true},
      {"COLORTERM", {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, eight, false},
      {"forced 16", {{"TERM", "xterm"}, {"LUMEKS_COLORS", "16"}}, eight, false},
      {"forced 256", {{"TERM", "xterm"}, {"LUMEKS_COLORS", "256"}}, eight, false},
      {"Linux console", {{"TERM", "linux"}}, eight, false},
      {"Eterm, which answers nothing", {{"TERM", "Eterm"}}, eight, false},
      {"zutty", {{"TERM", "xterm-256color"}, {"ZUTTY_VERSION", "0.14"}}, colours256, false},
      {"tmux", {{"TERM", "tmux-256color"}, {"TMUX", "/tmp/t,1,0"}}, colours256, true},
      {"tmux, screen entry", {{"TERM", "screen"}, {"TMUX", "/tmp/t,1,0"}}, eight, true},
      {"GNU screen", {{"TERM", "screen"}, {"STY", "1.pts-0.host"}}, eight, false},
      {"GNU screen, other TERM", {{"TERM", "xterm"}, {"STY", "1.pts-0.host"}}, eight, false},
      {"screen's TERM over SSH", {{"TERM", "screen-256color"}}, colours256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ColorChoice choice = choose_color_mode(environment_of(c.variables), c.entry);
    EXPECT_EQ(choice.ask_terminal, c.ask);
  }
}

// Replies as terminals give them, whole, byte by byte, and with keys among them.
TEST(ColorReplies, ReadTheAnswerAndKeepTheKeysApart) {
  const struct {
    const char* name;
    // An octal escape takes at most three digits, so "\0335" is an Esc followed by the key 5.
    std::string bytes;
    // Turns true with the device attributes reply, the one ending in "c", whatever came before it.
    // A terminal that ignores the colour questions but answers this one therefore still ends the
    // wait.
    bool complete;
    // True when a reply shows that the colour 1, 2, 3 came back unchanged, or that a direct-colour
    // capability is there. The row with 1:2:30 starts with the same characters as 1:2:3, so
    // comparing a prefix is not enough.
    bool exact;
    // What was not a complete reply, in the order it arrived. An unfinished sequence is given back
    // whole, since its first bytes may be a key the user pressed, and dropping them would lose it.
    std::string other;
  } cases[] = {
      {"xterm", "\033P1$r0;48:2::1:2:3m\033\\\033[?64;1;2;6;9;15;16;17;18;21;22;28c", true, true, ""},
      {"semicolons", "\033P1$r48;2;1;2;3m\033\\\033[?62c", true, true, ""},
      {"colons, no colour space", "\033P1$r48:2:1:2:3m\033\\\033[?62c", true, true, ""},
      {"a palette index back", "\033P1$r0;48;5;16m\033\\\033[?62c", true, false, ""},
      {"another colour back", "\033P1$r48:2::1:2:30m\033\\\033[?62c", true, false, ""},
      {"refused", "\033P0$r\033\\\033P0+r524742\033\\\033[?1;2c", true, false, ""},
      {"RGB capability", "\033P1+r524742=382F382F38\033\\\033[?62c", true, true, ""},
      {"Tc capability, lower-case hex, BEL", "\033P1+r5463\a\033[?62c", true, true, ""},
      {"another capability", "\033P1+r636F6C6F7273=323536\033\\\033[?62c", true, false, ""},
      {"device attributes alone", "\033[?6c", true, false, ""},
      {"nothing yet", "", false, false, ""},
      {"keys before, among and after", "7\033OP\033P1$r48:2::1:2:3m\033\\\r\033[?6c\0335", true, true, "7\033OP\r\0335"},
      {"a lone Esc", "\033", false, false, "\033"},
      {"cut short: the decoder gets the rest", "\033P1$r48:2::1", false, false,
       "\033P1$r48:2::1"},
      {"device attributes cut short", "\033[?64;1", false, false, "\033[?64;1"},
  };
  for (const auto& c : cases) {
    // Reads from a terminal may split a reply anywhere, so both ways of feeding must end in the
    // same three results.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ""));
      // A new object for each run, because it gathers state over its feed calls and would carry
      // one case's answer into the next.
      ColorReplies replies;
      if (bytewise) {
        // The view points at the loop variable and is good for this one call, so anything needed
        // later must be kept by the object itself.
        for (const char byte : c.bytes) replies.feed(std::string_view(&byte, 1));
      } else {
        replies.feed(c.bytes);
      }
      EXPECT_EQ(replies.complete(), c.complete);
      EXPECT_EQ(replies.exact_colors(), c.exact);
      EXPECT_EQ(replies.take_other_input(), c.other);
    }
  }
}

TEST(ColorMode, TerminfoColorsReadsEitherFormatAndRejectsWhatIsNoEntry) {
  struct Case {
    const char* name;
    std::string entry;
    // Empty means that no usable number was found, whether the number is absent (-1), cancelled
    // (-2) or the bytes are no whole entry.
    std::optional<long> colors;
  };
  // 66 bytes long: 36 up to the numbers, then 15 of two bytes. `colors` lies at 36 + 26 = 62, so
  // the row that drops the last 4 bytes cuts the entry just before it, while the 12-byte row
  // leaves nothing but the header.
  const std::string good = compiled_entry(256, false);
  const Case cases[] = {
      {"legacy 8", compiled_entry(8, false), 8},
      {"legacy 256, pad byte", compiled_entry(256, false, "ab", 1), 256},
      {"legacy 32767", compiled_entry(32767, false), 32767},
      {"extended 2^24", compiled_entry(16777216, true), 16777216},
      {"absent", compiled_entry(-1, false), std::nullopt},
      {"cancelled", compiled_entry(-2, true), std::nullopt},
      {"empty", "", std::nullopt},
      {"a text file", "xterm-256color|xterm with 256 colors,\n\tcolors#256,\n", std::nullopt},
      {"cut short", good.substr(0, good.size() - 4), std::nullopt},
      {"header only", good.substr(0, 12), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminfo_colors(c.entry), c.colors);
  }
}

// The entries ncurses compiled, read as the program reads them; the numbers are those infocmp
// shows for them.
TEST(ColorMode, TheSystemsOwnEntriesGiveTheirColours) {
  struct Case {
    const char* term;
    // For vt100 the empty value means an installed entry that gives no colours, which is not the
    // same as a missing entry.
    std::optional<long> colors;
  };
  const Case cases[] = {
      {"xterm", 8},          {"xterm-256color", 256},        {"linux", 8},
      {"screen", 8},         {"screen-256color", 256},       {"vt100", std::nullopt},
      {"xterm-direct", 16777216}, {"st-256color", 256},      {"rxvt-unicode-256color", 256},
  };
  // Counts the entries really read, so that a machine where every row is skipped fails the test
  // instead of passing it.
  int found = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    // Has a name because the Environment refers to it. With TERM alone set, neither the user's
    // directories nor TERMINFO can supply the entry, and the system's own is read.
    const Variables variables = {{"TERM", c.term}};
    const std::string entry = read_terminfo_entry(environment_of(variables));
    // Has to come before the comparison: a missing entry yields no number, which would fail most
    // rows and pass vt100 for the wrong reason.
    if (entry.empty()) continue;  // not installed here
    ++found;
    EXPECT_EQ(terminfo_colors(entry), c.colors);
  }
  EXPECT_GE(found, 3) << "xterm, xterm-256color and linux come with every Debian";
}

TEST(ColorMode, TheEntryIsLookedForWhereNcursesLooks) {
  namespace fs = std::filesystem;
  const testing::TempDir scratch("lumeks-terminfo");
  const fs::path root = scratch.path();
  // Each file gets a colour count of its own, so the number read back tells which directory won:
  // 88 for TERMINFO, 52 for the home directory, 64 for TERMINFO_DIRS.
  const auto install = [&](const fs::path& dir, const std::string& subdir, const std::string& name, long colors) {
    fs::create_directories(dir / subdir);
    // The stream is a temporary and closes at the end of the statement, so the whole entry is on
    // disk before anything looks for it.
    std::ofstream(dir / subdir / name, std::ios::binary) << compiled_entry(colors, false);
  };
  install(root / "own", "q", "quizterm", 88);
  install(root / "home" / ".terminfo", "q", "quizterm", 52);
  install(root / "home" / ".terminfo", "68", "hexterm", 40);  // "h" is 0x68, as on macOS
  install(root / "dirs", "q", "quizterm", 64);
  // Shares its name with a system entry but says 99 where the system's says 8, which makes the
  // order of the two visible.
  install(root / "dirs", "x", "xterm", 99);

  struct Case {
    const char* name;
    Variables variables;
    std::optional<long> colors;
  };
  const std::string own = (root / "own").string(), home = (root / "home").string(), dirs = (root / "dirs").string();
  // An element that does not exist, such as /nowhere, is stepped over. An empty one stands for the
  // system at its own place in the list, so ":" before dirs gives 8 and not 99. In the path row,
  // own/q/./../q/quizterm would lead to a real file with 88 colours; no number comes back because
  // a TERM with a slash is refused.
  const Case cases[] = {
      {"TERMINFO first", {{"TERM", "quizterm"}, {"TERMINFO", own}, {"HOME", home}, {"TERMINFO_DIRS", dirs}}, 88},
      {"then ~/.terminfo", {{"TERM", "quizterm"}, {"HOME", home}, {"TERMINFO_DIRS", dirs}}, 52},
      {"then TERMINFO_DIRS", {{"TERM", "quizterm"}, {"TERMINFO_DIRS", "/nowhere:" + dirs}}, 64},
      {"a hexadecimal directory", {{"TERM", "hexterm"}, {"HOME", home}}, 40},
      {"TERMINFO_DIRS before the system", {{"TERM", "xterm"}, {"TERMINFO_DIRS", dirs}}, 99},
      {"an empty element is the system", {{"TERM", "xterm"}, {"TERMINFO_DIRS", ":" + dirs}}, 8},
      {"the system last", {{"TERM", "xterm"}, {"HOME", home}}, 8},
      {"a path is no name", {{"TERM", "../q/quizterm"}, {"TERMINFO", own + "/q"}}, std::nullopt},
      {"unknown", {{"TERM", "no-such-terminal"}, {"TERMINFO", own}}, std::nullopt},
      {"no TERM", {{"TERMINFO", own}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminfo_colors(read_terminfo_entry(environment_of(c.variables))), c.colors);
  }
}

// A TERMINFO of the user's naming a FIFO or a device as the entry: passed over at once, as
// no entry, and the search goes on. A reader that waits on the FIFO is let go after a while
// (by opening its other end), so that the fault fails the test instead of hanging it.
TEST(ColorMode, AnEntryThatIsNoRegularFileIsPassedOverWithoutWaiting) {
  namespace fs = std::filesystem;
  const testing::TempDir scratch("lumeks-terminfo");
  const fs::path root = scratch.path();
  fs::create_directories(root / "dirs" / "q");
  // The good entry that the search should reach once it has passed over the bad one. Its 64 is
  // what each round expects.
  std::ofstream(root / "dirs" / "q" / "quizterm", std::ios::binary) << compiled_entry(64, false);
  fs::create_directories(root / "fifo" / "q");
  const fs::path fifo = root / "fifo" / "q" / "quizterm";
  // An ASSERT, since without the FIFO the rounds below would test a file that is simply missing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(root / "device" / "q");
  // Unlike the FIFO this opens at once but never comes to an end, so a reader that reads until the
  // end of the file would not return.
  fs::create_symlink("/dev/zero", root / "device" / "q" / "quizterm");
  fs::create_directories(root / "tty" / "q");
  fs::create_symlink("/dev/tty", root / "tty" / "q" / "quizterm");
  for (const char* own : {"fifo", "device", "tty"}) {
    SCOPED_TRACE(own);
    const Variables variables = {
        {"TERM", "quizterm"}, {"TERMINFO", (root / own).string()}, {"TERMINFO_DIRS", (root / "dirs").string()}};
    // Runs on a thread of its own so that this one can keep the time. The lambda borrows
    // `variables`, which stays alive because get() below waits for the thread within the same
    // round.
    auto reading = std::async(std::launch::async, [&] { return read_terminfo_entry(environment_of(variables)); });
    if (reading.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on the entry";
      // Without O_NONBLOCK this open would itself wait for a reader; with it, it fails at once
      // when there is none. When a reader is waiting, the open lets it through and the close gives
      // it the end of the file.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(terminfo_colors(reading.get()), 64) << "the entry after it";
  }
}

}  // namespace
}  // namespace lumeks
