// The run as explicit states: every screen of the run is a state, and this table is the one
// place that decides what follows what. A step the table does not name fails loudly.
#pragma once

#include <array>
#include <stdexcept>

namespace lumeks {

enum class RunState {
  program_start,
  session_start,
  title_screen,
  version_screen,
  new_question,   // a question not asked before in this session
  same_question,  // the question on the screen, drawn again after the help screen
  help_screen,
  results_screen,
  advertisement_screen,
  continue_prompt,
  exit_screen,
  program_end,
};

enum class RunEvent {
  done,           // the state's work is over (program start, data loaded, exit screen ended)
  proceed,        // Enter, or the screen's time ran out, or it was shown to the end
  leave,          // Esc
  answered,       // a digit judged, more questions to come
  answered_last,  // the digit that answered the last question of the session
  finish,         // Enter on the question screen
  help,           // F1 on the question screen
  new_session,    // Enter on the continue-or-quit prompt
  quit,           // Esc on the prompt, or its countdown ran out
};

struct RunTransition {
  RunState from;
  RunEvent event;
  RunState to;
};

inline constexpr std::array<RunTransition, 25> RUN_TRANSITIONS = {{
    {RunState::program_start, RunEvent::done, RunState::session_start},
    {RunState::session_start, RunEvent::done, RunState::title_screen},
    {RunState::title_screen, RunEvent::proceed, RunState::version_screen},
    {RunState::title_screen, RunEvent::leave, RunState::continue_prompt},
    {RunState::version_screen, RunEvent::proceed, RunState::new_question},
    {RunState::version_screen, RunEvent::leave, RunState::continue_prompt},
    {RunState::new_question, RunEvent::answered, RunState::new_question},
    {RunState::new_question, RunEvent::answered_last, RunState::results_screen},
    {RunState::new_question, RunEvent::finish, RunState::results_screen},
    {RunState::new_question, RunEvent::leave, RunState::continue_prompt},
    {RunState::new_question, RunEvent::help, RunState::help_screen},
    {RunState::same_question, RunEvent::answered, RunState::new_question},
    {RunState::same_question, RunEvent::answered_last, RunState::results_screen},
    {RunState::same_question, RunEvent::finish, RunState::results_screen},
    {RunState::same_question, RunEvent::leave, RunState::continue_prompt},
    {RunState::same_question, RunEvent::help, RunState::help_screen},
    {RunState::help_screen, RunEvent::proceed, RunState::same_question},
    {RunState::help_screen, RunEvent::leave, RunState::continue_prompt},
    {RunState::results_screen, RunEvent::proceed, RunState::advertisement_screen},
    {RunState::results_screen, RunEvent::leave, RunState::continue_prompt},
    // The advertisements lead to the prompt however they end.
    {RunState::advertisement_screen, RunEvent::proceed, RunState::continue_prompt},
    {RunState::advertisement_screen, RunEvent::leave, RunState::continue_prompt},
    {RunState::continue_prompt, RunEvent::new_session, RunState::session_start},
    {RunState::continue_prompt, RunEvent::quit, RunState::exit_screen},
    {RunState::exit_screen, RunEvent::done, RunState::program_end},
}};

constexpr RunState next_state(RunState from, RunEvent event) {
  for (const RunTransition& t : RUN_TRANSITIONS) {
    if (t.from == from && t.event == event) return t.to;
  }
  throw std::logic_error("the run has no step for this event in this state");
}

}  // namespace lumeks
