// How a user tells the quiz's screens apart: one table of "screen X shows text T at row R,
// column C in colour K", read by the scripted user on the fake platform, by the tests in tmux
// and by the benches on their own terminal. Positions are those of the 80x25 screen; the texts
// are UTF-8, as the user reads them, and typed here, not taken from the program.
#pragma once

#include <stdexcept>
#include <string_view>

#include "console/screen_model.hpp"

namespace lumeks::testing {

// Which screen is up.
enum class Shown { other, title, version, question, help, results, banner, ads, prompt, exit };

struct ScreenMark {
  Shown screen;
  std::string_view text;
  int row;     // 0: on any row, at any column (the advertisements roll up the screen)
  int column;
  ConsoleColor colour;
};

// In the order a look at the screen tries them: the first that shows tells the screen.
inline constexpr ScreenMark SCREEN_MARKS[] = {
    {Shown::question, "Вопрос №", 7, 5, color::light_cyan},
    {Shown::help, "ИСПОЛЬЗОВАНИЕ КЛАВИАТУРЫ", 3, 28, color::light_cyan},
    {Shown::results, "ВАШИ РЕЗУЛЬТАТЫ", 12, 32, color::light_cyan},
    {Shown::prompt, "Для продолжения работы нажмите <Enter>, для завершения - <Esc>.", 13, 10, color::light_grey},
    {Shown::banner, "ЭЛЕКТРОННАЯ ГАЗЕТА", 13, 31, color::yellow},
    {Shown::title, "ЛУМЕКС", 13, 37, color::yellow},
    {Shown::version, "Версия 1.01", 13, 34, color::light_grey},
    {Shown::exit, "Спасибо за игру! ЛУМЕКС - географическая викторина, версия 1.01", 13, 8, color::light_grey},
    // The page's heading, and once it has rolled off the top, the telephone numbers of its lines.
    {Shown::ads, "ЧАСТНЫЕ ОБЪЯВЛЕНИЯ", 0, 0, color::light_cyan},
    {Shown::ads, "700-", 0, 0, color::light_grey},
};

// The first mark of a screen (every screen but `other` has one).
constexpr const ScreenMark& mark_of(Shown screen) {
  for (const ScreenMark& mark : SCREEN_MARKS) {
    if (mark.screen == screen) return mark;
  }
  throw std::logic_error("a screen without a mark");
}

// The question screen's places: the number after "Вопрос № ", the opening of the question on
// row 9 and the name on row 10, both from column 5 to column 74 at the most.
inline constexpr int QUESTION_NUMBER_ROW = 7;
inline constexpr int QUESTION_NUMBER_COLUMN = 14;
inline constexpr int QUESTION_OPENING_ROW = 9;
inline constexpr int QUESTION_NAME_ROW = 10;
inline constexpr int QUESTION_FIRST_COLUMN = 5;
inline constexpr int QUESTION_LAST_COLUMN = 74;

// What the screen model shows, told by the table; for the fake platform.
Shown which_screen(const ScreenModel& screen);

}  // namespace lumeks::testing
