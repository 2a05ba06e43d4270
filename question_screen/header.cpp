/*
 * Puts the quiz's title and the rule under it on the screen, both starting at the frame's left
 * column.
 */
#include "question_screen/question_screen.hpp"

namespace lumeks {

void draw_header(Quiz& quiz) {
  Console& console = quiz.console;
  console.locate(3, FRAME_LEFT_COLUMN);
  console.set_colors(color::yellow);
  console.print_text(PROGRAM_TITLE);
  console.new_line();
  console.locate(4, FRAME_LEFT_COLUMN);
  console.set_colors(color::white);
  // From column 5, 70 underscores end at column 74, inside an 80-column terminal.
  console.print_text(repeat_char(FRAME_WIDTH, "_"));
  console.new_line();
}

}  // namespace lumeks
