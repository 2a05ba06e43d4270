// A quiz on the fake platform, opened and loaded, for tests of single screens.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "support/fake_platform.hpp"
#include "session/main_line.hpp"

namespace lumeks::testing {

// One expected piece of the screen: a text at a row and column in a colour.
struct Piece {
  int row;
  int column;
  std::string utf8;
  ConsoleColor fg;
};

// Checks each piece cell by cell (character and colour; blanks only by character).
inline void expect_pieces(const ScreenModel& screen, const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    SCOPED_TRACE("row " + std::to_string(p.row) + " column " + std::to_string(p.column) + ": " + p.utf8);
    const std::string cp = utf8_to_cp866(p.utf8);
    for (std::size_t i = 0; i < cp.size(); ++i) {
      const Cell cell = screen.cell(p.row, p.column + static_cast<int>(i));
      ASSERT_EQ(cell.ch, static_cast<std::uint8_t>(cp[i])) << "at column " << p.column + static_cast<int>(i);
      if (cp[i] != ' ') {
        ASSERT_EQ(cell.fg, p.fg) << "at column " << p.column + static_cast<int>(i);
      }
    }
  }
}

inline bool row_is_blank(const ScreenModel& screen, int row) { return screen.row_text(row) == std::string(80, ' '); }

class QuizFixture : public ::testing::Test {
 protected:
  explicit QuizFixture(Nanos time_of_day = std::chrono::hours(12)) : fake(time_of_day), console(fake), quiz(console) {
    // No test of a single screen runs for an hour of virtual time: past it the program spins.
    fake.set_time_limit(std::chrono::hours(1));
    console.open_console();
    start_session(quiz);
    // As the version screen leaves it: cleared, light grey on blue.
    console.clear_screen();
    console.set_colors(color::light_grey, color::blue);
  }
  // Virtual seconds since the platform was made.
  double seconds() const { return std::chrono::duration<double>(fake.elapsed()).count(); }

  FakePlatform fake;
  Console console;
  Quiz quiz;
};

}  // namespace lumeks::testing
