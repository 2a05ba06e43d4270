#include "session/quiz.hpp"

namespace lumeks {
namespace {

// The pause after each typed character: about 71 characters a second, so the typing shows but
// the longest question (93 characters) is complete in 1.3 s.
constexpr Nanos IDLE_PAUSE_LENGTH = std::chrono::milliseconds(14);

}  // namespace

ScreenOutcome hold_screen(Quiz& quiz) {
  const SecondCounter held(quiz.console);
  for (;;) {
    // The clock is read before the key, so a key read in the last pass still decides.
    const int held_seconds = held.count();
    const KeyText key = quiz.console.read_key();
    if (key == KEY_ENTER) return ScreenOutcome::proceed;
    if (key == KEY_ESC) return ScreenOutcome::leave;
    if (held_seconds >= HOLD_SECONDS) return ScreenOutcome::proceed;
  }
}

void toggle_sound(Quiz& quiz) { quiz.session.sound_on = quiz.session.sound_on == 1 ? 0 : 1; }

void idle_pause(Quiz& quiz, IdleUse use, int characters) {
  switch (use) {
    case IdleUse::after_character:
      quiz.console.pause(IDLE_PAUSE_LENGTH * characters);
      break;
    case IdleUse::after_last_character:
      quiz.console.pause(IDLE_PAUSE_LENGTH * characters, true);
      break;
    case IdleUse::between_polls:
      quiz.console.rest();
      break;
  }
}

}  // namespace lumeks
