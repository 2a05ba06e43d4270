/*
 * Tells which screen a model shows by trying the marks in the table's order and stopping at the
 * first whose text is in place; the colours are not compared.
 */
#include "support/screen_marks.hpp"

#include <string>
#include <vector>

#include "console/cp866.hpp"

namespace lumeks::testing {

Shown which_screen(const ScreenModel& screen) {
  // Compared as code page 866, since the scripted user looks at the screen at every wait.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const ScreenMark& mark : SCREEN_MARKS) out.push_back(utf8_to_cp866(mark.text));
    return out;
  }();
  for (std::size_t i = 0; i < std::size(SCREEN_MARKS); ++i) {
    const ScreenMark& mark = SCREEN_MARKS[i];
    const std::string& text = texts[i];
    if (mark.row == 0) {
      for (int row = 1; row <= SCREEN_ROWS; ++row) {
        if (screen.row_text(row).find(text) != std::string::npos) return mark.screen;
      }
      continue;
    }
    // Code page 866 has one byte to a character, so the size is the width: the six letters of
    // "ЛУМЕКС" from column 37 end at column 42.
    const int last = mark.column + static_cast<int>(text.size()) - 1;
    if (last <= SCREEN_COLUMNS && screen.row_text(mark.row, mark.column, last) == text) return mark.screen;
  }
  return Shown::other;
}

}  // namespace lumeks::testing
