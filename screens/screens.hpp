// The full-screen pages around the question cycle. Each begins by clearing the screen.
#pragma once

#include "session/quiz.hpp"

namespace lumeks {

inline constexpr int AUTO_EXIT_SECONDS = 60;
inline constexpr int EXIT_PAUSE_SECONDS = 4;
inline constexpr int AD_SCROLL_LINES = 33;

ScreenOutcome show_title_screen(Quiz& quiz);
ScreenOutcome show_version_screen(Quiz& quiz);
ScreenOutcome show_help_screen(Quiz& quiz);
ScreenOutcome show_results_screen(Quiz& quiz);
ScreenOutcome show_advertisement_screen(Quiz& quiz);
// True when the user pressed Enter for a new session.
bool show_continue_prompt(Quiz& quiz);
void show_exit_screen(Quiz& quiz);

// The sentence of the results screen for a number of right answers.
Text results_sentence(int right_count, int question_total);

// The column at which a text of `length` characters stands centred on the 80 columns.
int centred_column(int length);
// A line centred on a row.
void print_centred(Console& console, int row, std::string_view text);

}  // namespace lumeks
