/*
 * Pins the console layer's text, number, code page and random-number helpers to exact values. Each
 * test feeds in literals and compares the results, and no state is shared between tests. Texts in
 * CP866 are checked byte by byte, so hex escapes give the expected value where the byte itself is
 * the point.
 */
#include <gtest/gtest.h>

#include "console/cp866.hpp"
#include "console/random.hpp"
#include "console/text.hpp"

namespace lumeks {
namespace {

TEST(ConsoleText, RoundToIntTakesHalvesToEven) {
  struct Case {
    double in;
    int out;
  };
  for (const Case c : {Case{2.5, 2}, {3.5, 4}, {20.5, 20}, {31.5, 32}, {-2.5, -2}, {29.5, 30}, {32.5, 32},
                       {9.5, 10}, {34.5, 34}, {0.49, 0}, {0.51, 1}, {-0.51, -1}, {7.0, 7}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(round_to_int(c.in), c.out);
  }
}

TEST(ConsoleText, NumberTexts) {
  // A blank stands where a minus would: 0 gives " 0", but -3 gives "-3".
  EXPECT_EQ(number_to_text(0), " 0");
  EXPECT_EQ(number_to_text(231), " 231");
  EXPECT_EQ(number_to_text(-3), "-3");
  EXPECT_EQ(number_to_text(1e14), " 100000000000000");
  EXPECT_EQ(text_to_number("7"), 7);
  EXPECT_EQ(text_to_number("1"), 1);
  EXPECT_EQ(floor_int(33.9), 33);
  EXPECT_EQ(floor_int(-0.5), -1);
}

TEST(ConsoleText, TextPieces) {
  EXPECT_EQ(mid_text(" 7", 2), "7");
  // Positions count from 1, so 3 is already past the end of " 7" and gives an empty text.
  EXPECT_EQ(mid_text(" 7", 3), "");
  EXPECT_EQ(mid_text("abcdef", 2, 3), "bcd");
  EXPECT_EQ(mid_text("abc", 1, 0), "");
  EXPECT_EQ(repeat_char(0, char_text(219)), "");
  EXPECT_EQ(repeat_char(3, char_text(219)), "\xDB\xDB\xDB");
  EXPECT_EQ(space_text(3), "   ");
  EXPECT_EQ(text_length("ЛУМЕКС"_cp), 6);
}

TEST(ConsoleText, LiteralsAreCodePage866) {
  EXPECT_EQ("АЯая"_cp, "\x80\x9F\xA0\xEF");
  EXPECT_EQ("рёЁ№"_cp, "\xE0\xF1\xF0\xFC");
  EXPECT_EQ(cp866_to_utf8("\xB1\xDB"), "▒█");
  EXPECT_EQ(utf8_to_cp866("Вопрос №"), "Вопрос №"_cp);
}

TEST(ConsoleText, EveryCodeRoundTripsThroughUnicode) {
  for (int code = 1; code < 256; ++code) {
    SCOPED_TRACE(code);
    const auto back = unicode_to_cp866(CP866_TO_UNICODE[static_cast<std::size_t>(code)]);
    // Has to be fatal, as the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
}

TEST(ConsoleRandom, SequenceFromStateZeroAndSeedBits) {
  RandomGenerator random;
  random.set_state(0);
  // Each draw moves the state on, so these three results hold only in this order.
  EXPECT_EQ(random.next_unit(), 0);
  EXPECT_DOUBLE_EQ(random.next_unit(), 0.031379939522594213);
  EXPECT_DOUBLE_EQ(random.next_unit(), 0.8610484669916332);
  random.seed(1.0);
  EXPECT_EQ(random.state(), 0x3F800000u);
  random.seed(43200.5);  // a timer reading: its single-precision bits
  EXPECT_EQ(random.state(), 0x4728C080u);
}

}  // namespace
}  // namespace lumeks
