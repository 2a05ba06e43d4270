#include "screens/screens.hpp"
#include "session/run_states.hpp"
#include "session/main_line.hpp"

namespace lumeks {
namespace {

RunEvent event_of(ScreenOutcome outcome) {
  return outcome == ScreenOutcome::proceed ? RunEvent::proceed : RunEvent::leave;
}

RunEvent event_of(const Quiz& quiz, QuestionOutcome outcome) {
  switch (outcome) {
    case QuestionOutcome::answered:
      return quiz.session.question_number == QUESTION_COUNT ? RunEvent::answered_last : RunEvent::answered;
    case QuestionOutcome::finish: return RunEvent::finish;
    case QuestionOutcome::leave: return RunEvent::leave;
    case QuestionOutcome::help: return RunEvent::help;
  }
  throw std::logic_error("unknown question outcome");
}

// After an answer with more to come, the next question has the next number.
RunState after_question(Quiz& quiz, RunState state, QuestionOutcome outcome) {
  const RunEvent event = event_of(quiz, outcome);
  if (event == RunEvent::answered) ++quiz.session.question_number;
  return next_state(state, event);
}

// Runs the screen of one state and gives the state that follows it.
RunState run_step(Quiz& quiz, RunState state) {
  switch (state) {
    case RunState::session_start:
      start_session(quiz);
      return next_state(state, RunEvent::done);
    case RunState::title_screen: return next_state(state, event_of(show_title_screen(quiz)));
    case RunState::version_screen: return next_state(state, event_of(show_version_screen(quiz)));
    case RunState::new_question:
      choose_question(quiz);
      return after_question(quiz, state, ask_question(quiz));
    case RunState::same_question: return after_question(quiz, state, ask_question(quiz));
    case RunState::help_screen: return next_state(state, event_of(show_help_screen(quiz)));
    case RunState::results_screen: return next_state(state, event_of(show_results_screen(quiz)));
    case RunState::advertisement_screen: return next_state(state, event_of(show_advertisement_screen(quiz)));
    case RunState::continue_prompt:
      return next_state(state, show_continue_prompt(quiz) ? RunEvent::new_session : RunEvent::quit);
    case RunState::exit_screen:
      show_exit_screen(quiz);
      return next_state(state, RunEvent::done);
    case RunState::program_start:
    case RunState::program_end: break;
  }
  throw std::logic_error("this state has no screen of its own");
}

}  // namespace

void start_session(Quiz& quiz) {
  SessionState& s = quiz.session;
  s.asked_list.fill(0);
  quiz.bank.fill(Question{});
  quiz.options.fill(AnswerOption{});
  load_answer_options(quiz.options);
  load_question_bank(quiz.bank);
  s.background_color = color::blue;
  s.session_start_seconds = quiz.console.clock_seconds();
  s.elapsed_hours = s.elapsed_minutes = s.elapsed_seconds = 0;
  s.question_total = QUESTION_COUNT;
  s.right_count = 0;
  s.wrong_count = 0;
  s.question_number = 1;
  s.question_index = 0;
}

void run_program(Console& console) {
  Quiz quiz(console);
  console.open_console();
  console.seed_random(console.timer_seconds());
  quiz.session.sound_on = 1;
  RunState state = next_state(RunState::program_start, RunEvent::done);
  while (state != RunState::program_end) {
    try {
      state = run_step(quiz, state);
    } catch (const IdleLimitReached&) {
      // A seat left without a word frees itself: on as after Esc on the last prompt.
      state = next_state(RunState::continue_prompt, RunEvent::quit);
    } catch (const std::logic_error&) {
      // A step the run lacks: the tests fail on it at once; a player's run goes on at the
      // prompt, which waits for the player whatever came before it.
      if (!console.repairs_broken_contracts()) throw;
      state = RunState::continue_prompt;
    }
  }
  console.clear_screen();
  console.set_colors(color::light_grey, color::black);
  console.close_console();
}

}  // namespace lumeks
