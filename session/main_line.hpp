// The main line: the run, session after session, the random choice of questions, the key loop
// of the question screen and the answer check. It calls the screens; no screen calls it.
#pragma once

#ifndef LUMEKS_MAIN_LINE
#error "the screens return an outcome and leave what follows to the main line: include session/quiz.hpp"
#endif

#include "session/quiz.hpp"

namespace lumeks {

// The result of asking one question: a digit was judged, Enter ended the cycle, Esc left the
// session, or F1 asked for the keyboard help.
enum class QuestionOutcome { answered, finish, leave, help };

// The whole run, from opening the console to closing it.
void run_program(Console& console);
// A new session: counters, clock and asked list from zero, the questions and options loaded
// afresh. The run does this at every session's start; tests of single screens start one so too.
void start_session(Quiz& quiz);
void choose_question(Quiz& quiz);
// Draws the question screen and runs its key loop.
QuestionOutcome ask_question(Quiz& quiz);
void draw_question_screen(Quiz& quiz);
QuestionOutcome question_key_loop(Quiz& quiz);
void check_answer(Quiz& quiz, int chosen);

}  // namespace lumeks
