#include "question_screen/question_screen.hpp"

namespace lumeks {

void print_option(Quiz& quiz, int code) {
  const AnswerOption& option = quiz.options[static_cast<std::size_t>(code)];
  print_line(quiz.console, option.row, option.column, option.text);
}

void draw_answer_options(Quiz& quiz) {
  Console& console = quiz.console;
  console.locate(12, FRAME_LEFT_COLUMN);
  console.set_colors(color::light_cyan, quiz.session.background_color);
  console.print_text("Варианты ответа"_cp);
  console.new_line();
  // Printing every option in light grey also takes away the marks of the last answer.
  console.set_colors(color::light_grey);
  for (int k = 1; k <= OPTION_COUNT; ++k) print_option(quiz, k);
}

}  // namespace lumeks
