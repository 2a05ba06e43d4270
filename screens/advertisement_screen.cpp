#include "screens/screens.hpp"

namespace lumeks {

// The page rolls by the console's own line advance: every line is written on row 24 and
// the new_line after it moves the whole screen up one row.
ScreenOutcome show_advertisement_screen(Quiz& quiz) {
  Console& console = quiz.console;
  constexpr std::string_view banner = "ЭЛЕКТРОННАЯ ГАЗЕТА"_cp;
  console.set_colors(color::yellow, color::blue);
  for (int i = 1; i <= AD_LINE_COUNT; ++i) {
    quiz.ad_slots[static_cast<std::size_t>(i)] = Text(AD_LINES[static_cast<std::size_t>(i - 1)]);
  }
  console.clear_screen();
  print_centred(console, 13, banner);
  if (hold_screen(quiz) == ScreenOutcome::leave) return ScreenOutcome::leave;

  console.clear_screen();
  console.set_colors(color::light_cyan);
  console.locate(25, 1);
  console.new_line();
  console.print_text("  ЧАСТНЫЕ ОБЪЯВЛЕНИЯ"_cp);
  console.new_line();
  console.new_line();
  console.delay_seconds(1);
  console.set_colors(color::light_grey, color::blue);
  // Ten advertisements and then 23 empty lines, which roll the last one off the top.
  for (int i = 1; i <= AD_SCROLL_LINES; ++i) {
    const KeyText key = console.read_key();
    if (key == KEY_ENTER) return ScreenOutcome::proceed;
    if (key == KEY_ESC) return ScreenOutcome::leave;
    console.print_text(quiz.ad_slots[static_cast<std::size_t>(i)]);
    console.new_line();
    console.delay_seconds(1);
  }
  return ScreenOutcome::proceed;
}

}  // namespace lumeks
