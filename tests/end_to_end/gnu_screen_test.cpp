// GNU screen with its default settings (altscreen off) ignores the switch back from the
// alternate screen, as terminals without one do: what the program leaves is what the shell gets.
#include <gtest/gtest.h>

#include "end_to_end/quiz_screens.hpp"
#include "support/required_tools.hpp"

namespace lumeks::e2e {
namespace {

TEST(GnuScreen, WithItsDefaultSettingsTheShellGoesOnFromTheTopOfAnEmptyScreen) {
  if (system("command -v screen > /dev/null 2>&1") != 0) LUMEKS_SKIP_WITHOUT_TOOL("needs GNU screen (screen)");
  // TERM is screen's own; the quiz draws in the 16 colours there.
  TmuxTerminal t({.term = "", .colorterm = "", .palette = Palette::ansi16, .in_gnu_screen = true});
  t.await("the title", {t.shows_somewhere(TITLE)});
  t.keys({"Enter"});
  t.await("the version", {t.shows_somewhere("Версия 1.01")});
  t.keys({"Enter"});
  t.await("question 1", {t.shows_somewhere("Варианты ответа"), t.shows_somewhere("7. в Антарктиде")});
  t.keys({"Escape"});
  t.await("the prompt", {t.shows_somewhere(PROMPT)});
  t.keys({"Escape"});
  t.await("the exit screen", {t.shows_somewhere(CREDITS)});
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_finished()) << "the program has not ended";
  EXPECT_EQ(t.exit_status(), 0);
  EXPECT_EQ(t.modes("after"), t.modes("before")) << "the terminal modes were not given back";

  // The shell's next line at row 1, column 1, with the cursor after it; not a character or a
  // colour of the quiz anywhere.
  t.await("the shell's line on an empty screen", {[&](const Capture& screen) -> std::string {
            if (screen.row_text(1) != "shell: back") return "row 1 shows \"" + screen.row_text(1) + "\"";
            for (int row = 1; row <= screen.rows(); ++row) {
              for (int column = 1; column <= screen.columns(); ++column) {
                const PaneCell& cell = screen.cell(row, column);
                const std::string where = " at row " + std::to_string(row) + " column " + std::to_string(column);
                if (row > 1 && cell.ch != U' ') return "a character" + where;
                if (cell.bg.kind != Colour::Kind::terminal_default) return "background " + describe(cell.bg) + where;
                if (cell.fg.kind != Colour::Kind::terminal_default) return "foreground " + describe(cell.fg) + where;
              }
            }
            return {};
          }});
  EXPECT_EQ(t.pane_format("#{cursor_y} #{cursor_x}"), "1 0") << "the cursor is not at row 2, column 1";
}

}  // namespace
}  // namespace lumeks::e2e
