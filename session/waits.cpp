#include "session/session.hpp"

namespace lumeks {
namespace {

// The pause between two polls of the keyboard and after each character of a typed-out
// question. 15 ms types about 65 characters a second, so the typing shows but the longest
// question is complete in under a second and a half; a key arriving meanwhile ends the pause
// at once, so it never delays the answer to a key.
constexpr Nanos IDLE_PAUSE_LENGTH = std::chrono::milliseconds(15);
// The pauses are slept six at a time, so the typing goes on the screen in frames of six
// characters, 11 a second: waking the machine costs far more than drawing, and 65 wake-ups
// a second would make the typing the costliest thing the program does (0.44% of a core
// against 0.08% in frames).
constexpr int PAUSES_PER_FRAME = 6;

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

void idle_pause(Quiz& quiz) {
  if (++quiz.idle_pauses_owed < PAUSES_PER_FRAME) return;
  quiz.idle_pauses_owed = 0;
  quiz.console.pause(PAUSES_PER_FRAME * IDLE_PAUSE_LENGTH);
}

}  // namespace lumeks
