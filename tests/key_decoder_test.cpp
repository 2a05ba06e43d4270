/*
 * Feeds terminal input bytes to a KeyDecoder on a made-up clock and compares the keys that come
 * out with the expected ones. The decoder holds state between calls: bytes go in with a time,
 * finished keys are appended to the caller's vector, and a lone ESC or an unfinished sequence
 * stays pending until more bytes or a time-out settle it. Tables of rows cover what the bytes
 * mean, with decode_all giving each row a fresh decoder; the timing tests drive feed,
 * feed_waiting, timeout and deadline themselves, with times on either side of each limit.
 * Fixed-seed random input and a flood with limited room come last.
 */
#include "console/key_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace lumeks {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Keys = std::vector<KeyText>;

const KeyText ESC_KEY = char_key(ESC_CODE);
const KeyText ENTER = char_key(ENTER_CODE);
const KeyText UP = scan_key(scan::up);
// Counts up from scan::f1, so fkey(10) is scan::f1 + 9. F11 and F12 are not taken from this run:
// the table names their scan codes directly.
KeyText fkey(int n) { return scan_key(static_cast<std::uint8_t>(scan::f1 + n - 1)); }

// Everything the bytes give, all fed at once, with any pending Esc let out afterwards.
Keys decode_all(const std::string& bytes) {
  // One second is past both the pause after a lone ESC and the bound on an unfinished sequence. A
  // trailing ESC therefore comes out as a key, while a cut sequence such as ESC [ 1 is given up
  // and leaves nothing.
  KeyDecoder decoder;
  Keys keys;
  decoder.feed(bytes, 0ms, keys);
  decoder.timeout(1s, keys);
  return keys;
}

// One sequence and the single key it must give; the name goes into the failure trace, since the
// bytes themselves print badly.
struct SequenceRow {
  const char* name;
  std::string bytes;
  KeyText key;
};

// Mirrors the decoder's table, with the modifier forms terminals send.
const std::vector<SequenceRow> SEQUENCE_ROWS = {
    {"xterm F1", "\033OP", fkey(1)},
    {"older xterm Shift+F1", "\033O2P", fkey(1)},
    {"xterm Shift+F1", "\033[1;2P", fkey(1)},
    {"bare CSI F1", "\033[P", fkey(1)},
    {"rxvt F1", "\033[11~", fkey(1)},
    {"Linux console F1", "\033[[A", fkey(1)},
    {"xterm F2", "\033OQ", fkey(2)},
    {"older xterm Ctrl+F2", "\033O5Q", fkey(2)},
    {"xterm Ctrl+F2", "\033[1;5Q", fkey(2)},
    {"bare CSI F2", "\033[Q", fkey(2)},
    {"rxvt F2", "\033[12~", fkey(2)},
    {"Linux console F2", "\033[[B", fkey(2)},
    {"xterm F3", "\033OR", fkey(3)},
    {"xterm Ctrl+F3", "\033[1;5R", fkey(3)},
    {"rxvt F3", "\033[13~", fkey(3)},
    {"Linux console F3", "\033[[C", fkey(3)},
    {"xterm F4", "\033OS", fkey(4)},
    {"xterm Alt+F4", "\033[1;3S", fkey(4)},
    {"rxvt F4", "\033[14~", fkey(4)},
    {"Linux console F4", "\033[[D", fkey(4)},
    {"xterm F5", "\033[15~", fkey(5)},
    {"xterm Ctrl+F5", "\033[15;5~", fkey(5)},
    {"Linux console F5", "\033[[E", fkey(5)},
    {"VT220 F6", "\033[17~", fkey(6)},
    {"VT220 F7", "\033[18~", fkey(7)},
    {"VT220 F8", "\033[19~", fkey(8)},
    {"xterm Shift+F8", "\033[19;2~", fkey(8)},
    {"VT220 F9", "\033[20~", fkey(9)},
    {"VT220 F10", "\033[21~", fkey(10)},
    {"xterm F11", "\033[23~", scan_key(scan::f11)},
    {"xterm F12", "\033[24~", scan_key(scan::f12)},
    {"xterm Ctrl+F12", "\033[24;5~", scan_key(scan::f12)},
    {"ANSI up", "\033[A", UP},
    {"ANSI down", "\033[B", scan_key(scan::down)},
    {"ANSI right", "\033[C", scan_key(scan::right)},
    {"ANSI left", "\033[D", scan_key(scan::left)},
    {"VT100 application up", "\033OA", UP},
    {"VT100 application down", "\033OB", scan_key(scan::down)},
    {"VT100 application right", "\033OC", scan_key(scan::right)},
    {"VT100 application left", "\033OD", scan_key(scan::left)},
    {"xterm Ctrl+up", "\033[1;5A", UP},
    {"xterm home", "\033[H", scan_key(scan::home)},
    {"xterm application home", "\033OH", scan_key(scan::home)},
    {"Linux console home", "\033[1~", scan_key(scan::home)},
    {"rxvt home", "\033[7~", scan_key(scan::home)},
    {"xterm Shift+home", "\033[1;2H", scan_key(scan::home)},
    {"xterm end", "\033[F", scan_key(scan::end)},
    {"xterm application end", "\033OF", scan_key(scan::end)},
    {"Linux console end", "\033[4~", scan_key(scan::end)},
    {"rxvt end", "\033[8~", scan_key(scan::end)},
    {"VT220 insert", "\033[2~", scan_key(scan::insert)},
    {"VT220 delete", "\033[3~", scan_key(scan::del)},
    {"xterm Ctrl+delete", "\033[3;5~", scan_key(scan::del)},
    {"VT220 page up", "\033[5~", scan_key(scan::page_up)},
    {"VT220 page down", "\033[6~", scan_key(scan::page_down)},
};

TEST(KeyDecoderSequences, EachGivesItsKey) {
  for (const auto& row : SEQUENCE_ROWS) {
    SCOPED_TRACE(row.name);
    // The trailing letter shows the sequence ended at its final byte and no sooner.
    EXPECT_EQ(decode_all(row.bytes + "x"), (Keys{row.key, "x"}));
  }
}

TEST(KeyDecoderSequences, SplitAtEveryByte) {
  for (const auto& row : SEQUENCE_ROWS) {
    SCOPED_TRACE(row.name);
    KeyDecoder decoder;
    Keys keys;
    Nanos now = 5s;
    // The bytes come 3 ms apart, well within the 40 ms an ESC waits, so the split must not turn
    // the ESC into a key of its own.
    for (const char byte : row.bytes) {
      decoder.feed(std::string(1, byte), now, keys);
      now += 3ms;
    }
    // No time-out was asked for, so the key must have come with the final byte itself. A deadline
    // of Nanos::max() shows that nothing is left pending.
    EXPECT_EQ(keys, Keys{row.key});
    EXPECT_EQ(decoder.deadline(), Nanos::max());
  }
}

// The bytes are a std::string because some rows contain NUL: those literals need the s suffix, as
// a plain one would end at the NUL. An empty key list means that the bytes must give nothing.
struct BytesRow {
  const char* name;
  std::string bytes;
  Keys keys;
};

void expect_rows(const std::vector<BytesRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_all(row.bytes), row.keys);
  }
}

// The x after bad bytes shows that the decoder drops them without taking the next character along.
// The overlong rows would decode to real characters if only the bits were joined: 301 201 (octal)
// gives 0x41, the letter A, and 340 220 224 gives U+0414, the letter Д. They must give no key all
// the same.
TEST(KeyDecoderBytes, PlainAndUtf8) {
  expect_rows({
      {"CR is Enter", "\r", {ENTER}},
      {"LF is Enter", "\n", {ENTER}},
      {"DEL is Backspace", "\177", {char_key(BACKSPACE_CODE)}},
      {"Ctrl+A and Tab keep their codes", "\001\t", {char_key(1), char_key(9)}},
      {"printable ASCII", "a~ ", {"a", "~", " "}},
      {"NUL is dropped", "\0x"s, {"x"}},
      {"Cyrillic capital", "Д", {char_key(0x84)}},
      {"Cyrillic yo", "ё", {char_key(0xF1)}},
      {"numero sign", "№", {char_key(0xFC)}},
      {"character code page 866 lacks", "€x", {"x"}},
      {"glyph of a control code", "♪x", {"x"}},
      {"stray continuation byte", "\200x", {"x"}},
      {"impossible lead", "\377x", {"x"}},
      {"overlong A", "\301\201x", {"x"}},
      {"overlong Cyrillic", "\340\220\224x", {"x"}},
      {"two-byte lead cut by ASCII", "\320x", {"x"}},
      {"three-byte lead cut by ASCII", "\342\204x", {"x"}},
      {"lead cut by another character", "\320Д", {char_key(0x84)}},
      {"lead cut by a sequence", "\320\033[A", {UP}},
  });
}

// An ESC takes the next key with it, and the x behind shows where the swallowing stops. Two ESCs
// pair up as Alt+Esc unless a sequence opener follows: ESC ESC x leaves x, but ESC ESC [ A is
// swallowed whole. With three, the first two pair and the third opens a sequence of its own.
// Inside a sequence CR and a Cyrillic letter still count as keys, whereas the contents of a string
// are skipped up to BEL, ESC, CAN or SUB.
TEST(KeyDecoderBytes, EscapesAndForeignSequences) {
  expect_rows({
      {"Alt+letter is no key", "\033ax", {"x"}},
      {"Alt+digit is no key", "\0331x", {"x"}},
      {"Alt+space is no key", "\033 x", {"x"}},
      {"Alt+Cyrillic is no key", "\033Дx", {"x"}},
      {"Alt and a character code page 866 lacks", "\033€x", {"x"}},
      {"Alt+Enter (PuTTY) is no key", "\033\rx", {"x"}},
      {"Alt+Enter as LF is no key", "\033\nx", {"x"}},
      {"Alt+Backspace is no key", "\033\177x", {"x"}},
      {"Alt+Tab is no key", "\033\tx", {"x"}},
      {"Ctrl+Alt+A is no key", "\033\001x", {"x"}},
      {"Alt+Esc is no key", "\033\033", {}},
      {"Alt+Ctrl+Space is no key", "\033\0x"s, {"x"}},
      {"Alt and a stray continuation byte is no key", "\033\200x", {"x"}},
      {"rxvt Alt+F1 is no key", "\033\033[11~x", {"x"}},
      {"rxvt Alt+up is no key", "\033\033[Ax", {"x"}},
      {"Alt+F1 of the Linux console is no key", "\033\033[[Ax", {"x"}},
      {"Alt+SS3 key is no key", "\033\033OPx", {"x"}},
      {"Alt+Esc, then a letter", "\033\033x", {"x"}},
      {"Alt+Esc, then a sequence", "\033\033\033OP", {fkey(1)}},
      {"Alt+Esc, then a Cyrillic letter", "\033\033Д", {char_key(0x84)}},
      {"Alt+Esc, then Enter", "\033\033\r", {ENTER}},
      {"Alt+Esc, then Alt+1", "\033\033\0331x", {"x"}},
      {"Alt+backslash outside a string", "\033\\x", {"x"}},
      {"unknown tilde key", "\033[99~x", {"x"}},
      {"xterm Ctrl+Shift+Tab", "\033[1;5Zx", {"x"}},
      {"device attributes reply", "\033[?1;2cx", {"x"}},
      {"SGR mouse report", "\033[<0;10;5Mx", {"x"}},
      {"focus report", "\033[Ix", {"x"}},
      {"cursor position report", "\033[12;40Rx", {"x"}},
      {"three parameters", "\033[1;5;2Ax", {"x"}},
      {"unknown SS3", "\033Opx", {"x"}},
      {"Linux console past F5", "\033[[Fx", {"x"}},
      {"over-long sequence", "\033[1;" + std::string(200, '5') + "Ax", {"x"}},
      {"incomplete sequence is no Esc", "\033[1", {}},
      {"ESC inside a sequence starts anew", "\033[1;\033[A", {UP}},
      {"CR inside a sequence", "\033[1\r", {ENTER}},
      {"letter lead inside a sequence", "\033O\320\224", {char_key(0x84)}},
      {"CAN cancels a sequence", "\033[1\030x", {"x"}},
      {"SUB cancels a sequence", "\033O\032x", {"x"}},
      {"OSC title ended by BEL", "\033]0;Д [A\007x", {"x"}},
      {"OSC colour ended by ST", "\033]11;rgb:0000/0000/0000\033\\x", {"x"}},
      {"DCS reply", "\033P1$r0m\033\\x", {"x"}},
      {"APC", "\033_abc\033\\x", {"x"}},
      {"PM", "\033^abc\007x", {"x"}},
      {"SOS", "\033Xabc\007x", {"x"}},
      {"CAN cancels a string", "\033]0;t\030x", {"x"}},
      {"ESC inside a string ends it", "\033]0;t\033[A", {UP}},
  });
}

// An Alt chord drops its own letter only: the letters typed after it are keys again, however
// the chord's state is carried from one key to the next.
TEST(KeyDecoderBytes, TheLetterAfterAnAltChordIsAKey) {
  // Д is two bytes, so the drop must last through the second byte and end right there. In ESC Д Д
  // the first letter goes and the second gives 0x84.
  expect_rows({
      {"Alt+Cyrillic, then the letter alone", "\033ДДx", {char_key(0x84), "x"}},
      {"Alt+Cyrillic, then another letter", "\033Дё", {char_key(0xF1)}},
      {"Alt+Cyrillic twice, then the letter", "\033Д\033ДД", {char_key(0x84)}},
      {"Alt+Cyrillic, then Alt+Enter and the letter", "\033Д\033\rД", {char_key(0x84)}},
  });
}

TEST(KeyDecoderTiming, LoneEscAfterItsPause) {
  KeyDecoder decoder;
  Keys keys;
  EXPECT_EQ(decoder.deadline(), Nanos::max());
  decoder.feed("\033", 100ms, keys);
  // The pause is 40 ms from the ESC: 100 + 40 = 140. The bound is inclusive, so a time-out at 139
  // ms gives nothing and one at 140 ms gives the key.
  EXPECT_EQ(decoder.deadline(), 140ms);
  decoder.timeout(139ms, keys);
  EXPECT_EQ(keys, Keys{});
  decoder.timeout(140ms, keys);
  EXPECT_EQ(keys, Keys{ESC_KEY});
  EXPECT_EQ(decoder.deadline(), Nanos::max());
  // Another time-out must not give the same Esc twice.
  decoder.timeout(1s, keys);
  EXPECT_EQ(keys, Keys{ESC_KEY});
}

// Here feed alone has to notice that the pause is over. At 39 ms the bytes still join the ESC into
// one arrow key; at 40 ms the ESC goes out first and the rest are ordinary characters.
TEST(KeyDecoderTiming, RestOfSequenceAfterAPause) {
  const struct {
    const char* name;
    Nanos pause;
    Keys keys;
  } rows[] = {
      {"just in time", 39ms, {UP}},
      {"too late, nobody asked for the time-out", 40ms, {ESC_KEY, "[", "A"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyDecoder decoder;
    Keys keys;
    decoder.feed("\033", 1s, keys);
    decoder.feed("[A", 1s + row.pause, keys);
    EXPECT_EQ(keys, row.keys);
  }
}

// Bytes read after a hold-up may have come long before they were read: only a time-out asked
// for in between, which found nothing, lets the ESC before them go as a key of its own.
TEST(KeyDecoderTiming, WaitingBytesAreJudgedByTheLastLook) {
  // With feed, the 500 ms between these reads would be enough to separate the ESC from the rest.
  // feed_waiting does not go by that gap, so the result depends only on the looks in between:
  // none, or one at 39 ms, keeps the sequence whole, while one at 40 ms has already let the ESC
  // out.
  const struct {
    const char* name;
    std::vector<Nanos> looks;  // time-outs asked for between the two reads
    Keys keys;
  } rows[] = {
      {"nobody looked", {}, {UP}},
      {"looked within the pause", {39ms}, {UP}},
      {"looked after the pause", {40ms}, {ESC_KEY, "[", "A"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyDecoder decoder;
    Keys keys;
    decoder.feed_waiting("\033", 1s, keys);
    for (const Nanos look : row.looks) decoder.timeout(1s + look, keys);
    decoder.feed_waiting("[A", 1s + 500ms, keys);
    EXPECT_EQ(keys, row.keys);
  }
  // An ESC among the waiting bytes gets its whole pause from the moment they were read.
  KeyDecoder decoder;
  Keys keys;
  // The x before the ESC is a key at once and does not wait with it.
  decoder.feed_waiting("x\033", 1s, keys);
  decoder.timeout(1s + 39ms, keys);
  EXPECT_EQ(keys, Keys{"x"});
  decoder.timeout(1s + 40ms, keys);
  EXPECT_EQ(keys, (Keys{"x", ESC_KEY}));
}

// Esc pressed twice is two keys, each after its own pause; a second ESC within the first one's
// pause is Alt+Esc, which still waits a pause for the key it may open and then gives nothing.
TEST(KeyDecoderTiming, SecondEscWaitsForItsOwnPause) {
  {
    KeyDecoder decoder;
    Keys keys;
    decoder.feed("\033", 0ms, keys);
    // The second ESC comes exactly at the first one's limit, so the first goes out as a key and
    // the second starts a pause of its own, until 40 + 40 = 80 ms.
    decoder.feed("\033", 40ms, keys);
    EXPECT_EQ(keys, Keys{ESC_KEY});
    EXPECT_EQ(decoder.deadline(), 80ms);
    decoder.timeout(79ms, keys);
    EXPECT_EQ(keys, Keys{ESC_KEY});
    decoder.timeout(80ms, keys);
    EXPECT_EQ(keys, (Keys{ESC_KEY, ESC_KEY}));
  }
  KeyDecoder decoder;
  Keys keys;
  decoder.feed("\033", 0ms, keys);
  // At 30 ms the first ESC is still pending, so the two form a chord. The deadline counts from the
  // second: 30 + 40 = 70 ms, not 40.
  decoder.feed("\033", 30ms, keys);
  EXPECT_EQ(decoder.deadline(), 70ms);
  decoder.timeout(70ms, keys);
  EXPECT_EQ(keys, Keys{});
  EXPECT_EQ(decoder.deadline(), Nanos::max());
  // Once the chord has been given up, a new ESC is an ordinary lone Esc again; nothing of the
  // chord may remain to swallow it.
  decoder.feed("\033", 1s, keys);
  decoder.timeout(1s + 40ms, keys);
  EXPECT_EQ(keys, Keys{ESC_KEY});
}

// Each byte of a sequence gives it SEQUENCE_TIMEOUT more; one that stops short is given up
// and what comes after counts afresh.
TEST(KeyDecoderTiming, UnfinishedSequenceIsGivenUpAfterItsBound) {
  // The bound is 100 ms from the latest byte, not from the start. The bytes at 0, 90 and 180 ms
  // still make one F1, as both gaps are 90 ms, but a gap of exactly 100 ms is too late and the P
  // becomes a plain letter. No time-out is called in these rows, so feed has to give up the old
  // sequence before it reads the new bytes.
  const struct {
    const char* name;
    std::vector<std::pair<Nanos, std::string>> chunks;
    Keys keys;
  } rows[] = {
      {"each byte in time", {{0ms, "\033[1"}, {90ms, ";5"}, {180ms, "P"}}, {fkey(1)}},
      {"final byte too late", {{0ms, "\033[1;5"}, {100ms, "P"}}, {"P"}},
      {"SS3 byte too late", {{0ms, "\033O"}, {100ms, "P"}}, {"P"}},
      {"string ended in time", {{0ms, "\033P1$r"}, {99ms, "0m"}, {198ms, "\033\\x"}}, {"x"}},
      {"string never ended", {{0ms, "\033P1$r0"}, {100ms, "1\r"}}, {"1", ENTER}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyDecoder decoder;
    Keys keys;
    for (const auto& [at, bytes] : row.chunks) decoder.feed(bytes, 1s + at, keys);
    EXPECT_EQ(keys, row.keys);
  }
  KeyDecoder decoder;
  Keys keys;
  // An open string waits for the sequence bound and not for the shorter pause of a lone ESC.
  // Giving it up produces no keys from the bytes it had taken.
  decoder.feed("\033]0;t", 1s, keys);
  EXPECT_EQ(decoder.deadline(), 1s + KeyDecoder::SEQUENCE_TIMEOUT);
  decoder.timeout(1s + KeyDecoder::SEQUENCE_TIMEOUT, keys);
  EXPECT_EQ(keys, Keys{});
  EXPECT_EQ(decoder.deadline(), Nanos::max());
}

// Every key an Alt chord can be, and every opener of a sequence or string, as the terminal sends
// it (in one write) or as a multiplexer does (the ESC first): no key comes of it, and the digit
// typed next answers, whether the console looked in between (as it does) or not.
TEST(KeyDecoderTiming, AltChordsAndOpenersLeaveTheNextDigitAKey) {
  const struct {
    const char* name;
    std::string bytes;
  } chords[] = {
      {"Alt+1", "\0331"},   {"Alt+x", "\033x"},    {"Alt+Shift+X (SOS)", "\033X"}, {"Alt+Shift+P (DCS)", "\033P"},
      {"Alt+] (OSC)", "\033]"}, {"Alt+[ (CSI)", "\033["}, {"Alt+Shift+O (SS3)", "\033O"},
      {"Alt+^ (PM)", "\033^"}, {"Alt+_ (APC)", "\033_"}, {"Alt+\\", "\033\\"}, {"Alt+Д", "\033Д"},
      {"Alt+[ and a parameter", "\033[1;"}, {"an OSC title cut short", "\033]0;Д 7"},
      {"Alt+Enter", "\033\r"}, {"Alt+Esc", "\033\033"}, {"Alt+Tab", "\033\t"},
      {"Alt+Backspace", "\033\177"}, {"Ctrl+Alt+A", "\033\001"}, {"rxvt Alt+F1", "\033\033[11~"},
  };
  // Longer than both the 40 ms pause and the 100 ms sequence bound, so whatever the chord left
  // open must have run out before the digit comes.
  constexpr Nanos KEY_GAP = 150ms;  // a quick hand from one key to the next
  for (const auto& chord : chords) {
    for (const bool split : {false, true}) {
      for (const bool looked : {false, true}) {
        SCOPED_TRACE(std::string(chord.name) + (split ? ", ESC apart" : "") + (looked ? ", looked between" : ""));
        KeyDecoder decoder;
        Keys keys;
        if (split) {
          // The rest follows 10 ms after the ESC, inside its pause, so the split form must be
          // taken for the same chord as the single write.
          decoder.feed(chord.bytes.substr(0, 1), 1s, keys);
          decoder.feed(chord.bytes.substr(1), 1s + 10ms, keys);
        } else {
          decoder.feed(chord.bytes, 1s, keys);
        }
        // Where the chord has left nothing pending, the deadline is Nanos::max() and the time-out
        // runs at that time. It must do no harm to the reads that follow, although their times are
        // earlier.
        if (looked) decoder.timeout(decoder.deadline(), keys);
        decoder.feed("1", 1s + KEY_GAP, keys);
        decoder.feed("\r", 1s + 2 * KEY_GAP, keys);
        EXPECT_EQ(keys, (Keys{"1", ENTER}));
      }
    }
  }
}

TEST(KeyDecoderTiming, AltChordIsTheEscAndAKeyInItsPause) {
  const struct {
    const char* name;
    Nanos pause;
    Keys keys;
  } rows[] = {
      {"within the pause: Alt+1", 39ms, {}},
      {"after the pause: Esc, then 1", 40ms, {ESC_KEY, "1"}},
  };
  for (const auto& row : rows) {
    for (const std::string key : {"1", "\r", "\033", "\t", "\177", "\001"}) {
      SCOPED_TRACE(std::string(row.name) + ", byte " + std::to_string(static_cast<unsigned char>(key[0])));
      KeyDecoder decoder;
      Keys keys;
      decoder.feed("\033", 1s, keys);
      decoder.feed(key, 1s + row.pause, keys);
      // A second later even an ESC sent as the second byte has had its pause. Without this the row
      // after the pause would still be waiting for its second Esc.
      decoder.timeout(1s + row.pause + 1s, keys);
      Keys expected;
      // decode_all tells which key the byte is when it comes alone; its own time-out makes that
      // work for ESC too. front() needs at least one key, so a byte that gives none must not be
      // added to the list above.
      if (!row.keys.empty()) expected = {ESC_KEY, key == "1" ? KeyText("1") : decode_all(key).front()};
      EXPECT_EQ(keys, expected);
    }
  }
}

// A terminal or a user pouring in one DCS that never ends: once it stops, keys work again.
TEST(KeyDecoderTiming, BurstOfAnUnendedStringThenKeys) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(18);
  KeyDecoder decoder;
  Keys keys;
  Nanos now = 1s;
  decoder.feed("\033P", now, keys);
  for (int chunk = 0; chunk < 200; ++chunk) {
    std::string bytes;
    for (int i = 0; i < 50; ++i) {
      char c;
      // One of these bytes would close the string early, and what followed it would rightly be
      // keys, which would break the expectation that none come.
      do {
        c = static_cast<char>(random() % 256);
      } while (c == '\033' || c == '\007' || c == '\030' || c == '\032');  // what ends a string
      bytes += c;
    }
    // The 200 chunks last a second in all, ten times the sequence bound, but each renews it. The
    // time-out at the moment of the read must therefore leave the string open.
    now += 5ms;
    decoder.feed(bytes, now, keys);
    decoder.timeout(now, keys);
  }
  EXPECT_EQ(keys, Keys{});
  // Counted from the last chunk, this is exactly when the string is given up. From then on the
  // digit and the F1 sequence must be read as keys.
  now += KeyDecoder::SEQUENCE_TIMEOUT;
  decoder.timeout(now, keys);
  decoder.feed("7", now + 50ms, keys);
  decoder.feed_waiting("\033OP", now + 100ms, keys);
  EXPECT_EQ(keys, (Keys{"7", fkey(1)}));
}

TEST(KeyDecoderRandom, UnknownSequencesGiveNoKey) {
  std::mt19937 random(866);
  // Finals that can complete a known key are kept out, and so is the second [, after which the
  // Linux console form takes one more letter: that letter would come from the next sequence.
  const std::string known_finals = "ABCDEFHPQRS~[";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) {
    bytes += random() % 2 ? "\033[" : "\033O";
    // Up to MAX_SEQUENCE + 9 bytes, so some sequences overrun the limit. Those must also be
    // swallowed up to their final byte instead of spilling the rest as characters.
    const auto length = random() % (KeyDecoder::MAX_SEQUENCE + 10);
    // Gives 0x20 to 0x3F, the bytes that may stand before a final; the finals below are drawn from
    // 0x40 to 0x7E. None of the former can end a sequence early.
    for (unsigned n = 0; n < length; ++n) bytes += static_cast<char>(0x20 + random() % 0x20);
    char final_byte;
    do {
      final_byte = static_cast<char>(0x40 + random() % 0x3F);
    } while (known_finals.find(final_byte) != std::string::npos);
    bytes += final_byte;
  }
  bytes += "x";
  KeyDecoder decoder;
  Keys keys;
  Nanos now{};
  // The chunks cut sequences at random places, even just after an ESC. Time moves 1 ms per chunk,
  // so no pause or bound runs out and a cut alone must not produce a key.
  for (std::size_t pos = 0; pos < bytes.size(); now += 1ms) {
    const std::size_t chunk = 1 + random() % 64;
    decoder.feed(std::string_view(bytes).substr(pos, chunk), now, keys);
    pos += chunk;
  }
  // Any byte that leaked out of a sequence would stand here as a key before the x.
  EXPECT_EQ(keys, Keys{"x"});
}


// A flood past the room: every byte is decoded, so that a sequence begun among the dropped keys
// is still one key when its end comes, yet only `room` keys are ever held.
TEST(KeyDecoderRoom, KeysPastTheRoomAreDecodedAndDroppedAndASequenceAcrossStaysWhole) {
  constexpr std::size_t ROOM = 15;
  constexpr std::size_t FLOOD = 1 << 20;
  KeyDecoder decoder;
  Keys keys;
  std::string flood;
  while (flood.size() < FLOOD) flood += "a\033[11~\303\251b";  // a, F1, é (no key in CP866), b
  // One unit is 9 bytes and 3 keys: a is 1 byte, F1 is 5, é is 2 and b is 1. It takes 116509 units
  // to reach 1 << 20 bytes, so 349527 keys are counted while 15 are kept. The unfinished ESC [ 1
  // at the end adds nothing to the count yet.
  EXPECT_EQ(decoder.feed_waiting(flood + "\033[1", 0ms, keys, ROOM), flood.size() / 9 * 3) << "keys made";
  ASSERT_EQ(keys.size(), ROOM);
  EXPECT_EQ(keys[0], "a");
  EXPECT_EQ(keys[1], fkey(1));
  EXPECT_EQ(keys[2], "b");
  // Shrinking a vector does not give back its capacity, so a decoder that stored the flood first
  // and cut it afterwards would show here. Twice the room allows for ordinary growth.
  EXPECT_LE(keys.capacity(), 2 * ROOM) << "the keys of the flood were held before they were dropped";
  Keys after;
  // The 2~ completes the ESC [ 1 of the read before to ESC [ 1 2 ~, which is F2; together with the
  // 3 that makes two keys.
  EXPECT_EQ(decoder.feed_waiting("2~3", 1ms, after, ROOM), 2U);
  EXPECT_EQ(after, (Keys{fkey(2), "3"})) << "the sequence cut by the read was lost with the dropped keys";
  // No room at all: nothing is held, but the keys are still counted.
  Keys none;
  // The ESC is not among the two counted, as it is still pending. It is decoder state and not a
  // held key, so having no room must not lose it, and the time-out, which takes no room, lets it
  // out.
  EXPECT_EQ(decoder.feed_waiting("12\033", 2ms, none, 0), 2U);
  EXPECT_TRUE(none.empty());
  decoder.timeout(1s, none);
  EXPECT_EQ(none, Keys{ESC_KEY}) << "the pending ESC was dropped with the keys before it";
}

}  // namespace
}  // namespace lumeks
