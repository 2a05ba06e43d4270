#include "screens/screens.hpp"

namespace lumeks {

inline constexpr std::string_view CREDITS_LINE = "Спасибо за игру! ЛУМЕКС - географическая викторина, версия 1.01"_cp;

void show_exit_screen(Quiz& quiz) {
  Console& console = quiz.console;
  console.clear_screen();
  console.set_colors(color::light_grey);
  print_centred(console, 13, CREDITS_LINE);
  const SecondCounter exit_elapsed(console);
  for (;;) {
    const int elapsed = exit_elapsed.count();
    // Only Esc shortens the pause; every other key is taken and dropped.
    if (console.read_key() == KEY_ESC) return;
    if (elapsed >= EXIT_PAUSE_SECONDS) return;
  }
}

}  // namespace lumeks
