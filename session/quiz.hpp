// What the screens share with the main line: the state of the run, the quiz's tables, the key
// names, and the waits every screen uses. The main line itself is in session/main_line.hpp.
#pragma once

#include <array>
#include <string_view>

#include "console/console.hpp"
#include "quiz_data/quiz_data.hpp"

namespace lumeks {

inline constexpr int HOLD_SECONDS = 4;
inline constexpr int RIGHT_TONE_HZ = 400;
inline constexpr int WRONG_TONE_HZ = 300;

inline const KeyText KEY_F1 = scan_key(scan::f1);
inline const KeyText KEY_F2 = scan_key(scan::f2);
inline const KeyText KEY_ENTER = char_key(ENTER_CODE);
inline const KeyText KEY_ESC = char_key(ESC_CODE);

struct SessionState {
  int sound_on = 1;
  ConsoleColor background_color = color::blue;
  double session_start_seconds = 0;  // on the console's running clock
  int elapsed_hours = 0;
  int elapsed_minutes = 0;
  int elapsed_seconds = 0;
  int question_total = QUESTION_COUNT;
  int right_count = 0;
  int wrong_count = 0;
  int question_number = 1;
  int question_index = 0;
  // Slot k holds the bank index of the k-th question asked in this session; 0 marks a free slot.
  std::array<int, QUESTION_COUNT + 1> asked_list{};
};

// The result of every screen that Esc can leave.
enum class ScreenOutcome { proceed, leave };

inline constexpr int AD_SLOT_COUNT = 101;

// Everything the run owns: the console, the session state and the quiz's tables.
struct Quiz {
  explicit Quiz(Console& console) : console(console) {}
  Console& console;
  SessionState session;
  QuestionBank bank;
  OptionTable options;
  // The advertisement screen's own copy of its lines; kept from one session to the next.
  std::array<Text, AD_SLOT_COUNT> ad_slots;
};

// The timed wait of the title, version and advertisement screens: Enter or HOLD_SECONDS whole
// seconds of the clock give proceed, Esc gives leave.
ScreenOutcome hold_screen(Quiz& quiz);
void toggle_sound(Quiz& quiz);
// The short pause between two polls of the keyboard and after each typed character. After a
// character it is a fixed pause that keys do not cut short: they wait for the key loop, so the
// typing goes at the same speed whatever is typed. After the question's last character the
// same pause leads into the key loop, and a key ends it. Between polls it lasts until the
// screen would change (the next poll would see nothing new sooner), and a key ends it at once.
// `characters` is how many typed characters the pause is for (the pauses of characters that
// changed nothing on the screen are taken in one with the next one's).
enum class IdleUse { after_character, after_last_character, between_polls };
void idle_pause(Quiz& quiz, IdleUse use, int characters = 1);

}  // namespace lumeks
