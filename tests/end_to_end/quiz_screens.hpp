// The quiz's screens as a user sees them in the terminal: what each shows where and in which
// colour, the question on the screen and its right answer (from the record of the texts), and the usual ways
// from one screen to the next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "end_to_end/tmux_terminal.hpp"
#include "quiz_data/quiz_data.hpp"
#include "support/screen_marks.hpp"

namespace lumeks::e2e {

using testing::Shown;
inline constexpr std::string_view TITLE = testing::mark_of(Shown::title).text;
inline constexpr std::string_view PROMPT = testing::mark_of(Shown::prompt).text;
inline constexpr std::string_view CREDITS = testing::mark_of(Shown::exit).text;

// The mark by which the screen is told, in its place and colour; moved by the offsets.
Check shows_mark(Palette palette, Shown screen, int row_offset = 0, int column_offset = 0);
Check shows_mark(const TmuxTerminal& t, Shown screen, int row_offset = 0, int column_offset = 0);

// A question as it stands on the screen once it has been typed out.
struct QuestionShown {
  int number = 0;
  std::string name;  // row 10
  AnswerCode right = 0;
};

// The right answer of the question with this name (row 10), from the record of the quiz's
// texts; 0 when no question of the quiz has this name.
AnswerCode right_answer_of(std::string_view name);
// The option label of an answer code, in UTF-8 ("1. в Европе"), from the record.
std::string option_text(AnswerCode code);
// Some answer other than the right one.
AnswerCode wrong_answer(AnswerCode right);

// ---- Checks of whole screens, in the terminal's palette (or a palette given, for a screen read
// from elsewhere, such as a browser's terminal)

Check title_screen(const TmuxTerminal& t, int row_offset = 0, int column_offset = 0);
Check title_screen(Palette palette, int row_offset = 0, int column_offset = 0);
Check version_screen(const TmuxTerminal& t);
Check version_screen(Palette palette);
// Question `number` fully typed out, with the counters and the sound switch as given; `not_name`
// keeps the last question's name (still on row 10 while row 9 is retyped) from passing for it.
std::vector<Check> question_screen(const TmuxTerminal& t, int number, std::string_view counters, bool sound_on,
                                   std::string_view not_name = {}, int row_offset = 0, int column_offset = 0);
std::vector<Check> question_screen(Palette palette, int number, std::string_view counters, bool sound_on,
                                   std::string_view not_name = {}, int row_offset = 0, int column_offset = 0);
// The options after an answer: the right one light green, a wrong choice light red, the rest grey.
std::vector<Check> marked_options(const TmuxTerminal& t, AnswerCode right, AnswerCode chosen);
std::vector<Check> marked_options(Palette palette, AnswerCode right, AnswerCode chosen);
std::vector<Check> help_screen(const TmuxTerminal& t);
std::vector<Check> help_screen(Palette palette);
std::vector<Check> results_screen(const TmuxTerminal& t, std::string_view sentence, int column);
Check banner_screen(const TmuxTerminal& t);
std::vector<Check> continue_prompt(const TmuxTerminal& t, int seconds_left);
// The prompt counting down from `highest` (or any second after it, down to `lowest`): a look may
// miss a second on a loaded machine. The seconds left shown are those of the capture.
std::vector<Check> continue_prompt_counting(const TmuxTerminal& t, int highest, int lowest);
int prompt_seconds_left(const Capture& screen);
Check exit_screen(const TmuxTerminal& t);
Check exit_screen(Palette palette);

QuestionShown question_on(const Capture& screen);

// ---- Ways through the run

// From the start through the title and the version (each left with Enter) to question 1.
QuestionShown reach_first_question(TmuxTerminal& t);
// Answers the question on the screen and waits for the next one; gives the next one.
QuestionShown answer(TmuxTerminal& t, const QuestionShown& question, AnswerCode chosen, std::string_view counters_after);
// From a question: Esc to the prompt, Esc to the exit screen, Esc to the end; then waits for the
// script to write down the status.
void quit_from_question(TmuxTerminal& t);
// The program gone with status `status`, the terminal's modes as before, the alternate screen
// left and the cursor shown.
void expect_terminal_given_back(TmuxTerminal& t, int status);

}  // namespace lumeks::e2e
