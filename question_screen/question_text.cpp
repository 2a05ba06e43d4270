#include "question_screen/question_screen.hpp"

namespace lumeks {
namespace {

// Blanks a question row, then types a line of the question into it.
void type_question_row(Quiz& quiz, int row, std::string_view line, bool question_ends) {
  Console& console = quiz.console;
  console.locate(row, FRAME_LEFT_COLUMN);
  console.print_text(space_text(FRAME_WIDTH));
  console.new_line();
  console.locate(row, FRAME_LEFT_COLUMN);
  console.set_colors(color::light_grey, quiz.session.background_color);
  type_out(quiz, line, question_ends);
}

// Whether typing the one character `ch` at the cursor would change no cell.
bool leaves_screen_as_is(const ScreenModel& screen, std::string_view ch) {
  return ch.size() == 1 &&
         screen.cell(screen.cursor_row(), screen.cursor_column()) == Cell{static_cast<std::uint8_t>(ch[0]), screen.foreground()};
}

}  // namespace

void type_out(Quiz& quiz, std::string_view text, bool question_ends) {
  const int length = text_length(text);
  for (int i = 1; i <= length;) {
    quiz.console.print_text(mid_text(text, i, 1));
    // The characters after it that would leave the screen as it is (a blank typed over a blank)
    // have nothing to show at their moments: they are typed now and their pauses taken with
    // this one's, one wake-up instead of several, the same moments for everything seen. The
    // last character keeps its own pause, which a key may end.
    int pauses = 1;
    while (i + pauses < length && leaves_screen_as_is(quiz.console.screen(), mid_text(text, i + pauses, 1))) {
      quiz.console.print_text(mid_text(text, i + pauses, 1));
      ++pauses;
    }
    i += pauses;
    // Keys wait while characters are still to come; after the last one nothing is left to pace.
    idle_pause(quiz, question_ends && i > length ? IdleUse::after_last_character : IdleUse::after_character, pauses);
  }
}

// The text is cut at fixed places, not by words: every question opens with the same
// 29-character phrase and a blank, so row 9 shows the phrase and row 10 the name.
void draw_question_text(Quiz& quiz) {
  const Text& text = quiz.bank[static_cast<std::size_t>(quiz.session.question_index)].text;
  type_question_row(quiz, 9, mid_text(text, 1, QUESTION_LINE1_LENGTH), false);
  // Row 10 keeps the last question's name until the first row has been typed.
  type_question_row(quiz, 10, mid_text(text, QUESTION_LINE2_START, text_length(text)), true);
}

}  // namespace lumeks
