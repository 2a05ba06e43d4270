/*
 * Drives a fresh ScreenModel through cursor moves, prints, line advances, colour changes and
 * clears, then reads back cells, rows, cursor and revisions. Rows and columns count from 1, and a
 * print starts at the cursor with the colour set beforehand, so each test positions and colours
 * before it writes. Several tests run a table of cases, building a new model for each so that no
 * state carries over. The later tests compare revisions taken before and after an edit to tell a
 * visible change from none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "console/screen_model.hpp"

namespace lumeks {
namespace {

struct Cursor {
  int row, column;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
Cursor cursor_of(const ScreenModel& s) { return {s.cursor_row(), s.cursor_column()}; }

TEST(ScreenModel, PrintWrapsAndAdvances) {
  struct Case {
    const char* name;
    Cursor start;
    int length;
    Cursor text_at;  // where the first character lands
    Cursor after;
  };
  // A text stays on its row if start + length - 1 is at most 80. Ten characters at column 71 end
  // at 80 and stay; at column 75 they would end at 84, so the whole text moves down. Text longer
  // than a row still splits: 81 characters fill row 6 and put one on row 7.
  const Case cases[] = {
      {"70 at column 5 ends in 74", {3, 5}, 70, {3, 5}, {3, 75}},
      {"10 at column 75 moves to the next row first", {3, 75}, 10, {4, 1}, {4, 11}},
      {"ending exactly in column 80 leaves the cursor on the next row", {3, 71}, 10, {3, 71}, {4, 1}},
      {"a text of 80 at column 1 fits", {5, 1}, 80, {5, 1}, {6, 1}},
      {"a text of 81 at column 1 begins on the next row", {5, 1}, 81, {6, 1}, {7, 2}},
      {"one character at column 80", {2, 80}, 1, {2, 80}, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel s;
    s.locate(c.start.row, c.start.column);
    s.print(std::string(static_cast<std::size_t>(c.length), 'x'));
    EXPECT_EQ(s.cell(c.text_at.row, c.text_at.column).ch, 'x');
    // A text moved to column 1 has no cell to its left to check.
    if (c.text_at.column > 1) {
      EXPECT_EQ(s.cell(c.text_at.row, c.text_at.column - 1).ch, ' ');
    }
    EXPECT_EQ(cursor_of(s), c.after);
  }
}

TEST(ScreenModel, NewLineScrollsOnRows24And25) {
  struct Case {
    int row;
    bool scrolls;
  };
  // Only the first element names Case; the list's type is deduced from it, and the bare braces
  // convert to it.
  for (const Case c : {Case{23, false}, {24, true}, {25, true}, {1, false}}) {
    SCOPED_TRACE(c.row);
    ScreenModel s;
    s.locate(1, 1);
    s.print("top");
    s.locate(25, 1);
    s.print("bottom");
    s.locate(c.row, 10);
    s.new_line();
    // Rows 24 and 25 both leave the cursor on row 24, while row 23 simply advances to 24 without a
    // scroll.
    EXPECT_EQ(cursor_of(s), (Cursor{c.scrolls ? 24 : c.row + 1, 1}));
    EXPECT_EQ(s.row_text(1, 1, 3), c.scrolls ? "   " : "top");
    EXPECT_EQ(s.row_text(24, 1, 6), c.scrolls ? "bottom" : "      ");
    EXPECT_EQ(s.row_text(25, 1, 6), c.scrolls ? "      " : "bottom");
  }
}

TEST(ScreenModel, TextAfterAScrollGoesToRow24AndRow25StaysBlank) {
  ScreenModel s;
  s.locate(25, 1);
  s.new_line();
  s.print("line");
  EXPECT_EQ(s.row_text(24, 1, 4), "line");
  EXPECT_EQ(s.row_text(25), std::string(80, ' '));
}

TEST(ScreenModel, PrintOnRow24ThatWrapsScrollsFirst) {
  ScreenModel s;
  s.locate(24, 75);
  s.print("0123456789");
  EXPECT_EQ(s.row_text(24, 1, 10), "0123456789");
  EXPECT_EQ(cursor_of(s), (Cursor{24, 11}));
  // The last argument is an inclusive column, so this reads six cells. They were the end of row 24
  // before the scroll, and a print that split the text there would have left "012345" in them.
  EXPECT_EQ(s.row_text(23, 75, 80), "      ");
}

TEST(ScreenModel, BackgroundIsOneColourForTheWholeScreen) {
  ScreenModel s;
  s.clear();
  const auto before = s.revision();
  s.set_foreground(14);
  s.set_background(1);
  EXPECT_EQ(s.background(), 1);
  EXPECT_GT(s.revision(), before);
  s.locate(13, 37);
  // In CP866 each Cyrillic letter is one byte, so the word takes six cells from column 37.
  s.print("ЛУМЕКС"_cp);
  EXPECT_EQ(s.cell(13, 37).fg, 14);
  s.set_foreground(7);
  EXPECT_EQ(s.cell(13, 37).fg, 14) << "the foreground applies only to what is written afterwards";
}

TEST(ScreenModel, ClearBlanksEveryRowHomesTheCursorAndKeepsTheColours) {
  ScreenModel s;
  s.set_foreground(14);
  s.set_background(1);
  for (int row = 1; row <= SCREEN_ROWS; ++row) {
    s.locate(row, 1);
    s.print("x");
  }
  s.clear();
  for (int row = 1; row <= SCREEN_ROWS; ++row) EXPECT_EQ(s.row_text(row), std::string(80, ' ')) << row;
  EXPECT_EQ(cursor_of(s), (Cursor{1, 1}));
  EXPECT_EQ(s.foreground(), 14);
  EXPECT_EQ(s.background(), 1);
  // Printing again shows that the kept colour really reaches new cells, beyond what the getter
  // reports.
  s.print("y");
  EXPECT_EQ(s.cell(1, 1).fg, 14);
}

TEST(ScreenModel, RewritingTheSameCellsChangesNothingVisible) {
  ScreenModel s;
  s.locate(3, 38);
  s.print("231:000:000");
  const auto before = s.revision();
  s.locate(3, 38);
  s.print("231:000:000");
  EXPECT_EQ(s.revision(), before);
}

// The rows a change touches get a new row revision and no other row does, so that a drawing that
// passes over the rows with their old revision misses nothing.
TEST(ScreenModel, ARowRevisionChangesWithItsRowOnly) {
  struct Case {
    const char* name;
    void (*edit)(ScreenModel&);
    std::vector<int> rows;  // the rows that change
  };
  const std::vector<int> all = [] {
    std::vector<int> rows;
    for (int row = 1; row <= SCREEN_ROWS; ++row) rows.push_back(row);
    return rows;
  }();
  // Clear and scroll count for every row, even those blank before and after. The wrapped text
  // leaves row 9 untouched because it moves down whole.
  const Case cases[] = {
      {"a letter", [](ScreenModel& s) { s.locate(9, 5); s.print("k"); }, {9}},
      {"the same letter again", [](ScreenModel& s) { s.locate(3, 38); s.print("231"); }, {}},
      {"the same letter in another colour", [](ScreenModel& s) { s.locate(3, 38); s.set_foreground(12); s.print("2"); }, {3}},
      {"a text wrapping onto the next row", [](ScreenModel& s) { s.locate(9, 75); s.print("0123456789"); }, {10}},
      {"a text longer than a row", [](ScreenModel& s) { s.locate(9, 1); s.print(std::string(85, 'x')); }, {10, 11}},
      {"a line advance at the bottom scrolls", [](ScreenModel& s) { s.locate(25, 1); s.new_line(); }, all},
      {"clear", [](ScreenModel& s) { s.clear(); }, all},
      {"reset", [](ScreenModel& s) { s.reset(); }, all},
      {"the cursor and the pen only", [](ScreenModel& s) { s.locate(20, 20); s.set_foreground(3); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel s;
    s.locate(3, 38);
    // The cases that rewrite row 3 need this text in the starting colour to compare against.
    s.print("231:000:000");
    std::uint64_t before[SCREEN_ROWS];
    for (int row = 1; row <= SCREEN_ROWS; ++row) before[row - 1] = s.row_revision(row);
    c.edit(s);
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
      const bool changes = std::find(c.rows.begin(), c.rows.end(), row) != c.rows.end();
      // Comparing both ways catches a changed row that kept its revision as well as an untouched
      // row that got a new one.
      EXPECT_EQ(s.row_revision(row) != before[row - 1], changes) << "row " << row;
    }
  }
}

// A copy's revisions go their own way from the original's, so the two are never taken for one.
TEST(ScreenModel, ACopyIsAnotherModel) {
  ScreenModel a;
  ScreenModel b(a);
  ScreenModel c;
  // Assignment goes to a model that already exists, and it too must not take on the source's
  // identity.
  c = a;
  EXPECT_NE(a.identity(), b.identity());
  EXPECT_NE(a.identity(), c.identity());
  EXPECT_NE(b.identity(), c.identity());
  // Row revisions are equal right after copying, so they alone can't tell the models apart; the
  // identity has to be compared as well.
  EXPECT_EQ(b.row_revision(1), a.row_revision(1));
}

}  // namespace
}  // namespace lumeks
