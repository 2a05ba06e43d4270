/*
 * Turns the session's count of right answers into a percentage sentence, shows it under a heading,
 * then waits until Enter or Esc decides the outcome; other keys are ignored.
 */
#include "screens/screens.hpp"

namespace lumeks {

// The share is of all the questions of the bank, not of those answered, and is rounded down.
Text results_sentence(int right_count, int question_total) {
  const double result_percent = 100 * (static_cast<double>(right_count) / question_total);
  if (result_percent == 0) return Text("Вы правильно ответили на 0% вопросов."_cp);
  // Rounding down would print 0% here, as if nothing had been right: 1 of 200 gives 0.5 and is
  // caught by this test. An exact zero must be taken out first, since it is below 1 too.
  if (result_percent < 1) return Text("Вы правильно ответили менее чем на 1% вопросов."_cp);
  return Text("Вы правильно ответили на"_cp) + number_to_text(floor_int(result_percent)) + Text("% вопросов."_cp);
}

ScreenOutcome show_results_screen(Quiz& quiz) {
  Console& console = quiz.console;
  constexpr std::string_view heading = "ВАШИ РЕЗУЛЬТАТЫ"_cp;
  console.clear_screen();
  console.set_colors(color::light_cyan);
  print_centred(console, 12, heading);
  const Text sentence = results_sentence(quiz.session.right_count, quiz.session.question_total);
  console.set_colors(color::light_grey);
  print_centred(console, 14, sentence);
  for (;;) {
    const KeyText key = console.wait_key();
    if (key == KEY_ENTER) return ScreenOutcome::proceed;
    if (key == KEY_ESC) return ScreenOutcome::leave;
  }
}

}  // namespace lumeks
