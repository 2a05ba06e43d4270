// The question screen, drawn over itself for every question and never cleared: each element
// covers its own cells. Rows: 3 title and status, 4 rule, 7 question number, 9 and 10 the
// question, 12 to 20 the options, 23 the progress bar.
#pragma once

#include "session/quiz.hpp"

namespace lumeks {

inline constexpr int FRAME_LEFT_COLUMN = 5;
inline constexpr int FRAME_WIDTH = 70;
inline constexpr int QUESTION_LINE1_LENGTH = 29;
inline constexpr int QUESTION_LINE2_START = 31;
inline constexpr std::uint8_t PROGRESS_TRACK_CHAR = 177;  // medium shade
inline constexpr std::uint8_t PROGRESS_BAR_CHAR = 219;    // full block

inline constexpr std::string_view PROGRAM_TITLE = "ЛУМЕКС"_cp;

void draw_header(Quiz& quiz);
void draw_status_line(Quiz& quiz);
void draw_progress_track(Quiz& quiz);
void draw_answer_options(Quiz& quiz);
void draw_question_text(Quiz& quiz);
// Prints an option's label at its own place, in the colours in force.
void print_option(Quiz& quiz, int code);
// Prints a text one character at a time with an idle pause after each. With `question_ends`,
// the pause after its last character is the one before the key loop, which a key ends.
void type_out(Quiz& quiz, std::string_view text, bool question_ends = false);

// 0 gives 000, 12 gives 012.
Text zero_pad3(int n);

}  // namespace lumeks
