#include "screens/screens.hpp"

namespace lumeks {
namespace {

// This screen alone centres one column further right than the others.
int prompt_column(int length) { return round_to_int((SCREEN_COLUMNS - length) / 2.0 + 1); }

constexpr std::string_view PROMPT_TEXT = "Для продолжения работы нажмите <Enter>, для завершения - <Esc>."_cp;
// Named rather than written in the expression below: clang 14 crashes on the literals there.
constexpr std::string_view COUNTDOWN_START = " Автоматическое завершение через"_cp;
constexpr std::string_view COUNTDOWN_END = " сек.. "_cp;

}  // namespace

bool show_continue_prompt(Quiz& quiz) {
  Console& console = quiz.console;
  console.clear_screen();
  console.set_colors(color::light_grey);
  print_line(console, 13, prompt_column(text_length(PROMPT_TEXT)), PROMPT_TEXT);
  const SecondCounter prompt_elapsed(console);
  for (;;) {
    // A count that leapt past the limit (the process was stopped, say) shows 0, never less.
    const int elapsed = std::min(prompt_elapsed.count(), AUTO_EXIT_SECONDS);
    const Text line = Text(COUNTDOWN_START) + number_to_text(AUTO_EXIT_SECONDS - elapsed) + Text(COUNTDOWN_END);
    // The line ends with a blank, so the shorter line after 10 leaves nothing behind.
    print_line(console, 14, prompt_column(text_length(line)), line);
    const KeyText key = console.read_key();
    if (key == KEY_ESC) return false;
    if (key == KEY_ENTER) return true;
    if (elapsed >= AUTO_EXIT_SECONDS) return false;
  }
}

}  // namespace lumeks
