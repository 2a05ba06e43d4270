#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "session/main_line.hpp"

namespace lumeks {

void choose_question(Quiz& quiz) {
  SessionState& s = quiz.session;
  for (;;) {
    const int candidate = 1 + static_cast<int>(floor_int(quiz.console.random_unit() * QUESTION_COUNT));
    for (int slot = 1; slot <= QUESTION_COUNT; ++slot) {
      int& asked = s.asked_list[static_cast<std::size_t>(slot)];
      if (asked == candidate) break;  // asked before in this session: draw again
      if (asked == 0) {
        asked = candidate;
        s.question_index = candidate;
        return;
      }
    }
  }
}

void draw_question_screen(Quiz& quiz) {
  Console& console = quiz.console;
  draw_header(quiz);
  draw_status_line(quiz);
  console.locate(7, FRAME_LEFT_COLUMN);
  console.set_colors(color::light_cyan, quiz.session.background_color);
  console.print_text("Вопрос №"_cp);
  console.print_number(quiz.session.question_number);
  console.new_line();
  draw_answer_options(quiz);
  draw_question_text(quiz);
}

QuestionOutcome question_key_loop(Quiz& quiz) {
  for (;;) {
    const KeyText key = quiz.console.read_key();
    if (key == KEY_F1) return QuestionOutcome::help;
    if (key == KEY_ENTER) return QuestionOutcome::finish;
    if (key == KEY_ESC) return QuestionOutcome::leave;
    if (key.size() == 1 && key[0] >= '1' && key[0] <= LAST_ANSWER_DIGIT) {
      check_answer(quiz, static_cast<int>(text_to_number(key)));
      return QuestionOutcome::answered;
    }
    if (key == KEY_F2) toggle_sound(quiz);
    // Poll again, keeping the clock and the sound switch on the status line current.
    draw_status_line(quiz);
    // Keys already waiting are read at once: a pasted screenful would otherwise hold the answer
    // typed after it back by a pause for every key.
    if (quiz.console.keys_waiting() == 0) idle_pause(quiz, IdleUse::between_polls);
  }
}

QuestionOutcome ask_question(Quiz& quiz) {
  draw_question_screen(quiz);
  return question_key_loop(quiz);
}

void check_answer(Quiz& quiz, int chosen) {
  Console& console = quiz.console;
  SessionState& s = quiz.session;
  const AnswerCode right = quiz.bank[static_cast<std::size_t>(s.question_index)].answer_code;
  if (chosen != right) {
    if (s.sound_on == 1) console.play_tone(WRONG_TONE_HZ, 1);
    ++s.wrong_count;
    console.set_colors(color::light_red);
    print_option(quiz, chosen);
  } else {
    ++s.right_count;
    if (s.sound_on == 1) console.play_tone(RIGHT_TONE_HZ, 1);
  }
  console.set_colors(color::light_green);
  print_option(quiz, right);
  console.delay_seconds(1);
  console.set_colors(color::light_grey);
}

}  // namespace lumeks
