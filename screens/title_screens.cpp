#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"

namespace lumeks {
namespace {

inline constexpr std::string_view VERSION_TEXT = "Версия 1.01"_cp;

// One centred line on row 13, held until Enter, Esc or the end of the hold.
ScreenOutcome show_held_line(Quiz& quiz, std::string_view text, ConsoleColor foreground) {
  Console& console = quiz.console;
  console.clear_screen();
  // The background turns the whole cleared screen blue at once.
  console.set_colors(foreground, color::blue);
  print_centred(console, 13, text);
  if (hold_screen(quiz) == ScreenOutcome::leave) return ScreenOutcome::leave;
  console.clear_screen();
  return ScreenOutcome::proceed;
}

}  // namespace

ScreenOutcome show_title_screen(Quiz& quiz) { return show_held_line(quiz, PROGRAM_TITLE, color::yellow); }

ScreenOutcome show_version_screen(Quiz& quiz) { return show_held_line(quiz, VERSION_TEXT, color::light_grey); }

}  // namespace lumeks
