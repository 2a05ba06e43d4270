#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"

namespace lumeks {
namespace {

struct HelpLine {
  int row;
  std::string_view text;
};

// The first line spells the answer digits out: another count of options needs its text changed.
static_assert(OPTION_COUNT == 7, "the help screen's first line spells the answer digits <1>...<7>");

// Each key name is padded to 12 characters, so every description starts in column 17.
constexpr std::array<HelpLine, 5> KEY_LINES = {{
    {6, "<1>...<7>   выбор соответствующего варианта ответа"_cp},
    {7, "<Enter>     переход к следующему экрану"_cp},
    {8, "<Esc>       завершение программы"_cp},
    {9, "<F1>        справка"_cp},
    {10, "<F2>        включение/выключение звука"_cp},
}};

constexpr std::string_view HELP_HEADING = "ИСПОЛЬЗОВАНИЕ КЛАВИАТУРЫ"_cp;

}  // namespace

ScreenOutcome show_help_screen(Quiz& quiz) {
  Console& console = quiz.console;
  console.clear_screen();
  console.set_colors(color::light_cyan);
  print_centred(console, 3, HELP_HEADING);
  console.set_colors(color::light_grey);
  for (const HelpLine& line : KEY_LINES) {
    print_line(console, line.row, FRAME_LEFT_COLUMN, line.text);
  }
  for (;;) {
    // Function keys come as NUL here, so F1 and F2 do nothing on this screen.
    const KeyText key = console.wait_key();
    if (key == KEY_ENTER) {
      console.clear_screen();
      // The question screen draws its track only on the first question; bring it back here.
      draw_progress_track(quiz);
      return ScreenOutcome::proceed;
    }
    if (key == KEY_ESC) return ScreenOutcome::leave;
  }
}

}  // namespace lumeks
