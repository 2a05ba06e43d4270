/*
 * Renders screen models frame by frame, feeds the resulting bytes to a strict test terminal and
 * compares what that terminal shows with the model, cell by cell. Terminal joins a renderer and a
 * test terminal of the same size, its frame() carries one model through both, and shows() judges
 * the outcome in the terms of the colour mode. The test terminal also counts cells written, pen
 * resets and colours set needlessly, so the tests can demand a small output as well as a right
 * picture. The renderer remembers what it drew last, so the order of frames, edits, resizes and
 * invalidations within a test matters. The closing tests turn to the test terminal itself, on
 * which the other results rest.
 */
#include "console/renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "console/screen_model.hpp"
#include "support/vt_screen.hpp"
#include "support/color_mode_name.hpp"

namespace lumeks {
namespace {

using lumeks::testing::VtError;
using lumeks::testing::VtScreen;

using testing::mode_name;

// A mode added here also needs a case in colour_matches, which otherwise answers false for it.
constexpr ColorMode ALL_MODES[] = {ColorMode::truecolor, ColorMode::palette256, ColorMode::ansi16,
                                   ColorMode::linux_console};

std::string size_name(TerminalSize size) {
  return std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

// A renderer writing into a test terminal, as the backend sets it up.
struct Terminal {
  // The renderer and the test terminal must hold the same size, or the cell comparison loses its
  // meaning; the constructor and resize() set both together.
  Renderer renderer;
  VtScreen vt;
  std::string bytes;  // of the last frame

  // Autowrap is switched off so that writing the last column leaves the cursor there. The mess
  // comes last, so the first frame starts from an unknown pen and a stray character.
  Terminal(ColorMode mode, TerminalSize size) : renderer(mode), vt(size.columns, size.rows) {
    renderer.set_size(size);
    vt.feed("\x1b[?7l");
    leave_a_mess();
  }

  // Another program's pen and text: a full repaint must not depend on what was there.
  void leave_a_mess() { vt.feed("\x1b[H\x1b[1;35;46m#\x1b[38;5;200;48;2;9;9;9m"); }

  // A fresh test terminal has autowrap on and default colours, so the setup is sent again. The
  // renderer is told nothing but the new size, and that alone must bring a full repaint.
  void resize(TerminalSize size) {
    renderer.set_size(size);
    vt = VtScreen(size.columns, size.rows);
    vt.feed("\x1b[?7l");
    leave_a_mess();
  }

  // The counters are cleared before rendering, so after the call they describe this frame alone,
  // without the setup bytes or earlier frames. A test must read them before it draws again.
  std::size_t frame(const ScreenModel& screen) {
    bytes.clear();
    vt.reset_counters();
    renderer.render(screen, bytes);
    vt.feed(bytes);
    // A frame cut inside an escape sequence or a character would swallow the start of whatever is
    // sent next.
    EXPECT_FALSE(vt.mid_sequence()) << "the frame ends inside a sequence";
    return bytes.size();
  }
};

// The palette index each PC colour is shown with in the 16-colour modes (SGR numbering).
constexpr int ANSI_INDEX[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The root is left out because only the order of distances matters. The largest value, 3 * 255 *
// 255 = 195075, fits an int easily.
int squared_distance(Rgb a, Rgb b) {
  const int r = a.red - b.red, g = a.green - b.green, bl = a.blue - b.blue;
  return r * r + g * g + bl * bl;
}

// Whether a cell's foreground or background is the PC colour `want` as the mode shows it.
bool colour_matches(ColorMode mode, ConsoleColor want, bool foreground, const VtScreen::Cell& cell) {
  const Rgb rgb = foreground ? cell.fg : cell.bg;
  const int index = foreground ? cell.fg_index : cell.bg_index;
  switch (mode) {
    case ColorMode::truecolor:
      // An index of -1 marks a colour given as RGB. Bold is refused on text because many terminals
      // brighten or thicken bold, which would change the exact colour asked for.
      return index == -1 && rgb == CONSOLE_PALETTE[want] && !(foreground && cell.bold);
    case ColorMode::palette256: {
      // No entry from 16 on is nearer than the one shown.
      static const std::array<int, 16> nearest = [] {
        // Worked out once, on first use, since every cell of every 256-colour frame needs it. It
        // holds the least distance for each PC colour, not the entry that gives it.
        std::array<int, 16> distances{};
        for (std::size_t c = 0; c < 16; ++c) {
          distances[c] = squared_distance(VtScreen::palette(16), CONSOLE_PALETTE[c]);
          for (int other = 17; other < 256; ++other) {
            distances[c] = std::min(distances[c], squared_distance(VtScreen::palette(other), CONSOLE_PALETTE[c]));
          }
        }
        return distances;
      }();
      // Distances are compared instead of indices, so either of two equally near entries is
      // accepted. Entries below 16 are refused even when they match, since users commonly recolour
      // them.
      return index >= 16 && !(foreground && cell.bold) && squared_distance(rgb, CONSOLE_PALETTE[want]) == nearest[want];
    }
    case ColorMode::ansi16:
      // White in bold, to stand apart from light grey.
      return index == ANSI_INDEX[want] && (!foreground || cell.bold == (want == color::white));
    case ColorMode::linux_console:
      // Only eight colours exist here, and bold stands for the bright half. Colour 9 becomes index
      // 4 in bold. A background cannot be bold, so backgrounds 3 and 11 both become index 6 and
      // look the same.
      return index == ANSI_INDEX[want % 8] && (!foreground || cell.bold == (want >= 8));
  }
  return false;
}

char32_t shown_char(std::uint8_t code) {
  // Both codes must appear as a space whatever the table holds for them; other codes, control
  // codes included, show their table character, so code 1 is ☺.
  return code == 0 || code == 255 ? U' ' : CP866_TO_UNICODE[code];
}

// Used in failure messages, and also to compare cells in the tests of the test terminal. A field
// left out here would go unchecked there.
std::string describe(const VtScreen::Cell& cell) {
  std::string out = "'";
  append_utf8(out, cell.ch);
  out += "' fg " + std::to_string(cell.fg.red) + "," + std::to_string(cell.fg.green) + "," +
         std::to_string(cell.fg.blue) + " #" + std::to_string(cell.fg_index) + (cell.bold ? " bold" : "") +
         " bg " + std::to_string(cell.bg.red) + "," + std::to_string(cell.bg.green) + "," +
         std::to_string(cell.bg.blue) + " #" + std::to_string(cell.bg_index);
  return out;
}

// Where the model's grid sits on the terminal.
struct Placement {
  // The default value, {}, means the whole grid in the top left corner, as in a terminal of
  // exactly 80x25.
  int top = 0, left = 0;  // terminal rows and columns before it
  int rows = SCREEN_ROWS;  // model rows shown
};

// Every terminal cell: the model's cell where the grid is, a blank in the background elsewhere.
::testing::AssertionResult shows(const VtScreen& vt, ColorMode mode, const ScreenModel& screen, Placement at) {
  // All differences are counted but only the first is described, so a shifted picture does not
  // bury the message under 2000 lines.
  int wrong = 0;
  std::string first;
  for (int row = 1; row <= vt.rows(); ++row) {
    for (int column = 1; column <= vt.columns(); ++column) {
      // In a 100x30 terminal with placement {2, 10, 25}, terminal row 3 and column 11 give model
      // row 1 and column 1. Rows and columns count from 1 on both sides.
      const int model_row = row - at.top, model_column = column - at.left;
      const bool in_grid = model_row >= 1 && model_row <= at.rows && model_column >= 1 && model_column <= SCREEN_COLUMNS;
      // The foreground 0 of a border cell is a filler: for a blank the text colour is not
      // compared.
      const Cell want = in_grid ? screen.cell(model_row, model_column) : Cell{' ', 0};
      const char32_t want_ch = shown_char(want.ch);
      const VtScreen::Cell got = vt.cell(row, column);
      // The background belongs to the model as a whole, so each cell, border included, is held to
      // screen.background(). The text colour is compared only where there is something to see,
      // which leaves the renderer free to skip colour changes on blanks.
      const bool ok = got.ch == want_ch && colour_matches(mode, screen.background(), false, got) &&
                      (want_ch == U' ' || colour_matches(mode, want.fg, true, got));
      if (ok) continue;
      if (wrong++ == 0) {
        std::string ch;
        append_utf8(ch, want_ch);
        first = "row " + std::to_string(row) + " column " + std::to_string(column) + ": wanted '" + ch + "' fg " +
                std::to_string(want.fg) + " bg " + std::to_string(screen.background()) + ", got " + describe(got);
      }
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " cells differ, first " << first;
}

// The text must already be in code page 866. The cursor stays behind the text and the colour stays
// set, so a caller can go on with print().
void put(ScreenModel& screen, int row, int column, ConsoleColor fg, std::string_view text) {
  screen.locate(row, column);
  screen.set_foreground(fg);
  screen.print(text);
}

// Text in every colour, Cyrillic and frame characters, and every code of the set, on `bg`.
ScreenModel coloured_screen(ConsoleColor bg) {
  ScreenModel screen;
  screen.set_background(bg);
  screen.set_foreground(color::white);
  screen.clear();
  put(screen, 1, 1, color::yellow, "╔══════════════════════════════════════════════════════════════════════════════╗"_cp);
  // Colour fg gets row 2 + fg, so the rows 2 to 17 are filled. The second text moves three columns
  // right per row and takes the opposite colour, 15 - fg, which makes the pen change within a row.
  for (ConsoleColor fg = 0; fg < 16; ++fg) {
    put(screen, 2 + fg, 3, fg, "Цвет №"_cp);
    screen.print(std::to_string(fg));
    put(screen, 2 + fg, 20 + fg * 3, static_cast<ConsoleColor>(15 - fg), "ёЁ░"_cp);
  }
  for (int code = 0; code < 256; ++code) {
    std::string one(1, static_cast<char>(code));
    // Sixty-four codes to a row fill rows 19 to 22, columns 9 to 72. The colour changes with each
    // code, which is hard on the colour output.
    put(screen, 19 + code / 64, 9 + code % 64, static_cast<ConsoleColor>(code % 16), one);
  }
  put(screen, 24, 2, color::light_grey, "F1 - помощь   Esc - выход"_cp);
  put(screen, 25, 2, color::light_cyan, "Строка 25: её видно только в 25 строках"_cp);
  return screen;
}

// What a question of the quiz looks like: a frame, a title, the question, four answers, the status.
ScreenModel question_screen() {
  ScreenModel screen;
  screen.set_background(color::blue);
  screen.set_foreground(color::yellow);
  screen.clear();
  const std::string_view middle = "║                                                                              ║"_cp;
  put(screen, 1, 1, color::yellow, "╔══════════════════════════════════════════════════════════════════════════════╗"_cp);
  // The side bars come first because each of these strings spans the full width: drawn later, they
  // would wipe out the divider and the texts inside the frame.
  for (int row = 2; row <= 22; ++row) put(screen, row, 1, color::yellow, middle);
  put(screen, 4, 1, color::yellow, "╟──────────────────────────────────────────────────────────────────────────────╢"_cp);
  put(screen, 23, 1, color::yellow, "╚══════════════════════════════════════════════════════════════════════════════╝"_cp);
  put(screen, 2, 28, color::white, "ГЕОГРАФИЧЕСКАЯ ВИКТОРИНА"_cp);
  put(screen, 3, 4, color::light_cyan, "Вопрос № 7 из 20"_cp);
  put(screen, 3, 60, color::light_cyan, "Тема: Европа"_cp);
  put(screen, 6, 4, color::white, "Какой город является столицей государства, расположенного на"_cp);
  put(screen, 7, 4, color::white, "Пиренейском полуострове и граничащего с Португалией?"_cp);
  const char* const answers[] = {"Лиссабон", "Мадрид", "Барселона", "Андорра-ла-Велья"};
  for (int i = 0; i < 4; ++i) {
    // Digits and the bracket are ASCII, the same in both encodings, so they need no conversion,
    // unlike the answers in the next step.
    put(screen, 10 + 2 * i, 8, color::yellow, std::to_string(i + 1) + ")");
    put(screen, 10 + 2 * i, 11, color::light_green, utf8_to_cp866(answers[i]));
  }
  put(screen, 20, 4, color::light_grey, "Нажмите цифру ответа (1-4) или Esc для выхода"_cp);
  put(screen, 24, 2, color::light_grey, "Очки: 120   Верных: 5 из 6   Время на ответ: 00:42"_cp);
  put(screen, 25, 2, color::light_red, "F1 - помощь"_cp);
  put(screen, 25, 71, color::white, "12:34:09"_cp);
  return screen;
}

TEST(RendererColours, ScreenMatchesModelInEveryMode) {
  struct Case {
    ColorMode mode;
    ConsoleColor bg;
  };
  // One dark and one bright background for each mode, because the bright one takes another path in
  // the modes with few colours: on the Linux console it falls back to its dark partner.
  const Case cases[] = {
      {ColorMode::truecolor, color::blue},     {ColorMode::palette256, color::blue},
      {ColorMode::ansi16, color::blue},        {ColorMode::linux_console, color::blue},
      {ColorMode::truecolor, color::light_cyan}, {ColorMode::palette256, color::light_cyan},
      {ColorMode::ansi16, color::light_cyan},  {ColorMode::linux_console, color::light_cyan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " on background " + std::to_string(c.bg));
    const ScreenModel screen = coloured_screen(c.bg);
    Terminal terminal(c.mode, {80, 25});
    terminal.frame(screen);
    EXPECT_TRUE(shows(terminal.vt, c.mode, screen, {}));
    // Exactly one write per cell: fewer would leave the mess visible, more would mean painting a
    // cell twice.
    EXPECT_EQ(terminal.vt.cells_written(), 80 * 25);
    EXPECT_EQ(terminal.vt.redundant_sgr_codes(), 0);
  }
}

TEST(RendererDiff, UnchangedScreenAddsNothing) {
  // These cover the full grid, a centred grid, the grid without its bottom row, and the notice for
  // small terminals.
  const TerminalSize sizes[] = {{80, 25}, {100, 30}, {80, 24}, {60, 20}};
  for (const ColorMode mode : ALL_MODES) {
    for (const TerminalSize size : sizes) {
      SCOPED_TRACE(std::string(mode_name(mode)) + " at " + size_name(size));
      const ScreenModel screen = coloured_screen(color::blue);
      Terminal terminal(mode, size);
      EXPECT_GT(terminal.frame(screen), 0u);
      EXPECT_EQ(terminal.frame(screen), 0u);
      // The same picture in a model of its own.
      EXPECT_EQ(terminal.frame(ScreenModel(screen)), 0u);
    }
  }
}

TEST(RendererDiff, WritesOnlyTheCellsThatLookDifferent) {
  // The base screen has 'Ц' in light blue at row 11, column 3, and a blank at row 12, column 60.
  struct Case {
    const char* name;
    void (*edit)(ScreenModel&);
    // Cells the frame after the edit may write. It is 0 where the edit changes the model but not
    // the picture, such as a new colour on a blank.
    int cells;
  };
  const Case cases[] = {
      {"a letter becomes another", [](ScreenModel& s) { put(s, 11, 3, 3, "Ж"_cp); }, 1},
      {"a letter changes colour", [](ScreenModel& s) { put(s, 11, 3, color::light_red, "Ц"_cp); }, 1},
      {"a bright letter turns dark of the same hue", [](ScreenModel& s) { put(s, 11, 3, color::blue, "Ц"_cp); }, 1},
      {"a letter becomes a blank", [](ScreenModel& s) { put(s, 11, 3, 3, " "); }, 1},
      {"a blank becomes a letter", [](ScreenModel& s) { put(s, 12, 60, color::yellow, "ы"_cp); }, 1},
      {"a blank becomes a frame line", [](ScreenModel& s) { put(s, 12, 60, color::yellow, "═"_cp); }, 1},
      {"a letter at the last column", [](ScreenModel& s) { put(s, 12, 80, color::white, "Ъ"_cp); }, 1},
      {"a blank changes colour", [](ScreenModel& s) { put(s, 12, 60, color::light_red, " "); }, 0},
      {"a blank becomes code 0", [](ScreenModel& s) { put(s, 12, 60, color::yellow, std::string(1, '\0')); }, 0},
      {"a blank becomes the no-break space", [](ScreenModel& s) { put(s, 12, 60, 0, "\xff"); }, 0},
      {"a letter is written again", [](ScreenModel& s) { put(s, 11, 3, 9, "Ц"_cp); }, 0},
      {"only the cursor moves", [](ScreenModel& s) { s.locate(20, 20); }, 0},
  };
  for (const ColorMode mode : ALL_MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.name);
      ScreenModel screen = coloured_screen(color::blue);
      // These two checks guard the cases: if the base screen were laid out differently, an edit
      // might change nothing or something else, and the counts would lose their sense.
      ASSERT_EQ(screen.cell(11, 3), (Cell{static_cast<std::uint8_t>("Ц"_cp[0]), 9}));
      ASSERT_EQ(screen.cell(12, 60).ch, ' ');
      // The grid is shifted by 2 rows and 10 columns here, so the edits also test the way from
      // model to terminal positions. Model column 80 becomes terminal column 90.
      Terminal terminal(mode, {100, 30});
      terminal.frame(screen);
      c.edit(screen);
      terminal.frame(screen);
      EXPECT_EQ(terminal.vt.cells_written(), c.cells);
      EXPECT_EQ(terminal.vt.redundant_sgr_codes(), 0);
      EXPECT_TRUE(shows(terminal.vt, mode, screen, {2, 10, 25}));
      // Shows that the renderer has taken the edit into its memory of the screen; otherwise it
      // would send the same cell again.
      EXPECT_EQ(terminal.frame(screen), 0u);
    }
  }
}

// Past the last column the cursor is lost; a frame that starts where the last one ended must
// position it again.
TEST(RendererDiff, TheLastColumnChangesFrameAfterFrame) {
  // With 80 columns the model's last column is also the terminal's last, which a wider terminal
  // would not give.
  for (const TerminalSize size : {TerminalSize{80, 25}, TerminalSize{80, 24}}) {
    SCOPED_TRACE(size_name(size));
    ScreenModel screen = coloured_screen(color::blue);
    Terminal terminal(ColorMode::truecolor, size);
    terminal.frame(screen);
    for (const std::string_view letter : {"А"_cp, "Б"_cp, "В"_cp}) {
      put(screen, 5, 80, color::white, letter);
      // The test terminal throws when text or a forward step follows the last column with autowrap
      // off, so a frame that trusts the old cursor position fails here.
      ASSERT_NO_THROW(terminal.frame(screen));
      EXPECT_EQ(terminal.vt.cells_written(), 1);
      EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, screen, {0, 0, size.rows}));
    }
  }
}

TEST(RendererDiff, NewBackgroundRepaintsEveryCell) {
  struct Case {
    ColorMode mode;
    TerminalSize size;
    Placement at;
  };
  const Case cases[] = {
      {ColorMode::truecolor, {80, 25}, {0, 0, 25}},
      {ColorMode::palette256, {100, 30}, {2, 10, 25}},
      {ColorMode::ansi16, {81, 24}, {0, 0, 24}},
      {ColorMode::linux_console, {120, 40}, {7, 20, 25}},
      {ColorMode::truecolor, {60, 20}, {}},  // the notice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " at " + size_name(c.size));
    ScreenModel screen = coloured_screen(color::blue);
    Terminal terminal(c.mode, c.size);
    terminal.frame(screen);
    // No character changes, only the colour behind all of them, so a comparison of cells alone
    // would miss it.
    screen.set_background(3);
    terminal.frame(screen);
    EXPECT_EQ(terminal.vt.cells_written(), c.size.columns * c.size.rows);
    // The pen is still known from the frame before, so a colour change is enough. Only an unknown
    // pen calls for a reset, as after invalidate().
    EXPECT_EQ(terminal.vt.sgr_resets(), 0);
    const bool notice = c.size.columns < 80 || c.size.rows < 24;
    // The notice is not part of the model, so shows() cannot judge it; the background is checked
    // cell by cell instead.
    if (notice) {
      for (int row = 1; row <= c.size.rows; ++row) {
        for (int column = 1; column <= c.size.columns; ++column) {
          ASSERT_TRUE(colour_matches(c.mode, 3, false, terminal.vt.cell(row, column))) << row << "," << column;
        }
      }
    } else {
      EXPECT_TRUE(shows(terminal.vt, c.mode, screen, c.at));
    }
    EXPECT_EQ(terminal.frame(screen), 0u);
  }
}

TEST(RendererDiff, InvalidateRepaintsEverything) {
  for (const ColorMode mode : ALL_MODES) {
    SCOPED_TRACE(mode_name(mode));
    const ScreenModel screen = coloured_screen(color::blue);
    Terminal terminal(mode, {90, 27});
    terminal.frame(screen);
    // The terminal is disturbed first and the renderer told afterwards. Without invalidate() it
    // would trust its memory, find no difference and send nothing.
    terminal.leave_a_mess();
    terminal.renderer.invalidate();
    terminal.frame(screen);
    EXPECT_EQ(terminal.vt.cells_written(), 90 * 27);
    // One reset is needed because the pen left by the other program is unknown; a second would be
    // waste.
    EXPECT_EQ(terminal.vt.sgr_resets(), 1);
    EXPECT_TRUE(shows(terminal.vt, mode, screen, {1, 5, 25}));
    EXPECT_EQ(terminal.frame(screen), 0u);
  }
}

TEST(RendererLayout, PlacesTheGridInTheTerminal) {
  struct Case {
    const char* name;
    TerminalSize size;
    Placement at;
  };
  // Spare rows and columns are halved, rounding down, with the odd one going below or to the
  // right. For 200x60 this gives (60 - 25) / 2 = 17 rows above and (200 - 80) / 2 = 60 columns
  // before the grid.
  const Case cases[] = {
      {"exactly 80x25", {80, 25}, {0, 0, 25}},
      {"100x30 is centred", {100, 30}, {2, 10, 25}},
      {"one spare row and column stay below and right", {81, 26}, {0, 0, 25}},
      {"three spare rows and columns", {83, 28}, {1, 1, 25}},
      {"a large terminal", {200, 60}, {17, 60, 25}},
      {"80x24 loses the bottom row", {80, 24}, {0, 0, 24}},
      {"91x24 loses the bottom row and is centred across", {91, 24}, {0, 5, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenModel screen = coloured_screen(color::blue);
    Terminal terminal(ColorMode::truecolor, c.size);
    terminal.frame(screen);
    EXPECT_EQ(terminal.vt.cells_written(), c.size.columns * c.size.rows);
    EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, screen, c.at));

    // Changes land inside the grid and leave the border alone.
    ScreenModel changed = screen;
    put(changed, 1, 1, color::light_green, "Ы"_cp);
    put(changed, 24, 79, color::light_green, "Ъ"_cp);
    put(changed, 25, 5, color::light_green, "Ь"_cp);
    terminal.frame(changed);
    // The third letter stands on model row 25. With 24 rows shown it changes the model but nothing
    // on the terminal, so only two cells are written.
    EXPECT_EQ(terminal.vt.cells_written(), c.at.rows == 25 ? 3 : 2);
    EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, changed, c.at));
  }
}

// The size is the client's claim. Beyond the part painted cell by cell, one erase in the
// background colour paints the border, so that a frame stays small at any size, grid or notice.
TEST(RendererLayout, AFrameIsBoundedWhateverSizeTheTerminalClaims) {
  struct Case {
    TerminalSize size;
    Placement at;
    bool checked_cell_by_cell;  // small enough for the test terminal
  };
  const Case cases[] = {
      {{PAINTED_COLUMNS_MAX, PAINTED_ROWS_MAX}, {67, 200, 25}, true},
      {{PAINTED_COLUMNS_MAX + 1, 30}, {2, 200, 25}, true},
      {{1000, 300}, {137, 460, 25}, true},
      {{3000, 25}, {0, 1460, 25}, true},
      {{79, 2000}, {}, true},    // the notice
      {{2000, 10}, {}, true},    // the notice
      {{65535, 65535}, {}, false},
      {{79, 65535}, {}, false},  // the notice
      {{65535, 23}, {}, false},  // the notice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(size_name(c.size));
    const ScreenModel screen = coloured_screen(color::blue);
    // The notice appears below 80 columns or below 24 rows. A height of 24 still shows the grid,
    // without its bottom row.
    const bool notice = c.size.columns < SCREEN_COLUMNS || c.size.rows < SCREEN_ROWS - 1;
    // One side beyond its limit is enough, so a terminal of 3000x25 is erased although its height
    // is small.
    const bool erased = c.size.columns > PAINTED_COLUMNS_MAX || c.size.rows > PAINTED_ROWS_MAX;
    std::string first_frame;
    if (c.checked_cell_by_cell) {
      Terminal terminal(ColorMode::truecolor, c.size);
      terminal.frame(screen);
      first_frame = terminal.bytes;
      // At 1000x300 there are 300000 cells, far too many to send one by one; those outside the
      // painted part get their background from the erase.
      EXPECT_LE(terminal.vt.cells_written(), PAINTED_COLUMNS_MAX * PAINTED_ROWS_MAX);
      if (notice) {
        for (int row = 1; row <= c.size.rows; ++row) {
          for (int column = 1; column <= c.size.columns; ++column) {
            ASSERT_TRUE(colour_matches(ColorMode::truecolor, color::blue, false, terminal.vt.cell(row, column)))
                << row << "," << column;
          }
        }
        // The words are sought in the bytes as one piece, so the notice must be sent without
        // sequences between its letters.
        EXPECT_NE(terminal.bytes.find("слишком мало"), std::string::npos);
      } else {
        EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, screen, c.at));
      }
      // Changes still land in the grid alone.
      if (!notice) {
        ScreenModel changed = screen;
        put(changed, 24, 79, color::light_green, "Ъ"_cp);
        terminal.frame(changed);
        // The erase belongs to full repaints. A later edit must not bring it back, and costs one
        // cell even in the largest terminal tested here.
        EXPECT_EQ(terminal.vt.cells_written(), 1);
        EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, changed, c.at));
      }
    } else {
      // A test terminal of 65535x65535 would need over four billion cells, so only the bytes are
      // examined for these sizes.
      Renderer renderer(ColorMode::truecolor);
      renderer.set_size(c.size);
      renderer.render(screen, first_frame);
      // Without a terminal to read, a sign of the right content has to do: the words of the
      // notice, or the RGB foreground of the yellow top frame line of the grid.
      EXPECT_NE(first_frame.find(notice ? "слишком мало" : "38;2;255;255;85"), std::string::npos);
    }
    EXPECT_LT(first_frame.size(), 256u * 1024) << "bytes in the whole frame";
    // Checked both ways: the erase must be there beyond the limits and must be missing within
    // them.
    EXPECT_EQ(first_frame.find("\x1b[2J") != std::string::npos, erased) << "the border beyond is erased, not painted";
  }
}

TEST(RendererLayout, SmallTerminalShowsANotice) {
  struct Case {
    ColorMode mode;
    TerminalSize size;
    // The lines as they are seen, cut at the terminal's width and height. At 20 columns the second
    // line keeps its first 20 characters, of which the last is a blank that the comparison trims.
    // At 1x1 one letter of the first line is left.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {ColorMode::truecolor, {60, 20}, {"Окно терминала слишком мало", "нужно 80×24, сейчас 60×20"}},
      {ColorMode::ansi16, {79, 25}, {"Окно терминала слишком мало", "нужно 80×24, сейчас 79×25"}},
      {ColorMode::palette256, {80, 23}, {"Окно терминала слишком мало", "нужно 80×24, сейчас 80×23"}},
      {ColorMode::linux_console, {200, 10}, {"Окно терминала слишком мало", "нужно 80×24, сейчас 200×10"}},
      {ColorMode::truecolor, {20, 6}, {"Окно терминала слишк", "нужно 80×24, сейчас"}},
      {ColorMode::truecolor, {27, 2}, {"Окно терминала слишком мало", "нужно 80×24, сейчас 27×2"}},
      {ColorMode::truecolor, {1, 1}, {"О"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " at " + size_name(c.size));
    ScreenModel screen = coloured_screen(color::blue);
    Terminal terminal(c.mode, c.size);
    terminal.frame(screen);
    const VtScreen& vt = terminal.vt;
    EXPECT_EQ(vt.cells_written(), c.size.columns * c.size.rows);

    // The lines, one under the other, in the middle both ways.
    std::vector<int> text_rows;
    for (int row = 1; row <= c.size.rows; ++row) {
      if (vt.row_utf8(row).find_first_not_of(' ') != std::string::npos) text_rows.push_back(row);
    }
    ASSERT_EQ(text_rows.size(), c.lines.size());
    // In 20 rows with two lines of text, 9 rows stay free above and 9 below. With an odd number of
    // free rows the halves differ by one.
    EXPECT_LE(std::abs((text_rows.front() - 1) - (c.size.rows - text_rows.back())), 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(text_rows[i], text_rows.front() + static_cast<int>(i));
      const std::string row = vt.row_utf8(text_rows[i]);
      // These are byte positions, good for cutting out the text but not for measuring columns,
      // since a Cyrillic letter takes two bytes in UTF-8.
      const std::size_t first = row.find_first_not_of(' '), last = row.find_last_not_of(' ');
      EXPECT_EQ(row.substr(first, last - first + 1), c.lines[i]);
      // The margins are therefore counted over cells. The loops end because this row is known to
      // hold a character that is not a blank.
      int left = 1;
      while (vt.cell(text_rows[i], left).ch == U' ') ++left;
      int right = c.size.columns;
      while (vt.cell(text_rows[i], right).ch == U' ') --right;
      // The line cut at 20 columns with a trailing blank has 0 free cells on the left and 1 on the
      // right, still within the tolerance.
      EXPECT_LE(std::abs((left - 1) - (c.size.columns - right)), 1) << c.lines[i];
    }
    for (int row = 1; row <= c.size.rows; ++row) {
      for (int column = 1; column <= c.size.columns; ++column) {
        const VtScreen::Cell cell = vt.cell(row, column);
        ASSERT_TRUE(colour_matches(c.mode, color::blue, false, cell)) << row << "," << column;
        if (cell.ch != U' ') {
          // The notice has its own text colour, light grey, while its background follows the
          // model.
          ASSERT_TRUE(colour_matches(c.mode, color::light_grey, true, cell)) << row << "," << column;
        }
      }
    }

    // What the model holds cannot be seen meanwhile.
    put(screen, 5, 5, color::white, "ЖЖЖ"_cp);
    // The edit must cost nothing while the notice is up, yet must not be lost: the comparison
    // after the resize expects to find it.
    EXPECT_EQ(terminal.frame(screen), 0u);

    // Growing the terminal replaces the notice by the whole grid, with no call to invalidate().
    terminal.resize({80, 25});
    terminal.frame(screen);
    EXPECT_EQ(terminal.vt.cells_written(), 80 * 25);
    EXPECT_TRUE(shows(terminal.vt, c.mode, screen, {}));
  }
}

// The renderer passes over rows the model has not changed since it last compared them; a frame
// of another model, or of a model given another's content, must still show that model.
TEST(RendererDiff, AnotherModelOrAModelAssignedOverIsShownWhole) {
  struct Case {
    const char* name;
    // Given the model last drawn, the model to draw next.
    void (*next)(ScreenModel& drawn, ScreenModel& other, const ScreenModel*& shown);
  };
  const Case cases[] = {
      {"another model with as many changes", [](ScreenModel&, ScreenModel& other, const ScreenModel*& shown) { shown = &other; }},
      {"the model assigned the other's content", [](ScreenModel& drawn, ScreenModel& other, const ScreenModel*& shown) {
         drawn = other;
         shown = &drawn;
       }},
      {"a copy of the model, then changed", [](ScreenModel& drawn, ScreenModel& other, const ScreenModel*& shown) {
         // The copy starts from the state last drawn, and only its row 11 moves on, so a renderer
         // that took the copy for the old model would miss the new letter.
         other = drawn;
         put(other, 11, 3, color::light_red, "Щ"_cp);
         shown = &other;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same edits on both, but for one letter: their row revisions run alike.
    ScreenModel drawn = coloured_screen(color::blue);
    ScreenModel other = coloured_screen(color::blue);
    put(drawn, 11, 3, color::yellow, "Ж"_cp);
    // The models differ at row 11, column 3. If that row were passed over as unchanged, Ж would
    // stay on the terminal where Ю is wanted.
    put(other, 11, 3, color::yellow, "Ю"_cp);
    Terminal terminal(ColorMode::palette256, {80, 25});
    terminal.frame(drawn);
    // This letter goes into one model only. When the other model is drawn next, or its content is
    // assigned over this one, the letter has to disappear from row 20 again.
    put(drawn, 20, 5, color::white, "a"_cp);
    terminal.frame(drawn);  // now row by row
    const ScreenModel* shown = &drawn;
    c.next(drawn, other, shown);
    terminal.frame(*shown);
    EXPECT_TRUE(shows(terminal.vt, ColorMode::palette256, *shown, {}));
  }
}

// Random edits, colours, sizes and losses of the terminal: after every frame the terminal shows
// the model, no colour is set that is set already, and the pen is reset only when it is unknown.
TEST(RendererDiff, RandomChangesKeepTheTerminalEqualToTheModel) {
  const TerminalSize sizes[] = {{80, 25}, {100, 30}, {80, 24}, {85, 24}, {70, 20}, {81, 27}};
  for (const ColorMode mode : ALL_MODES) {
    SCOPED_TRACE(mode_name(mode));
    // A fixed seed makes a failure repeatable, so the frame number in the trace leads to the same
    // state on the next run.
    std::mt19937 random(20240615);
    // Gives 0 to n - 1, so n must be above zero. Adding 1 turns it into the rows and columns of
    // the model, which count from 1.
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    ScreenModel screen = coloured_screen(color::blue);
    TerminalSize size{80, 25};
    Terminal terminal(mode, size);
    bool pen_unknown = true;
    for (int frame = 0; frame < 300; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      // Out of 40 values, one resizes, one disturbs the terminal, two change the background and
      // one scrolls. The other 35 leave the frame to the edits alone, so most frames build on a
      // long history of small changes.
      const int what = below(40);
      if (what == 0) {
        size = sizes[below(static_cast<int>(std::size(sizes)))];
        terminal.resize(size);
        pen_unknown = true;
      } else if (what == 1) {
        terminal.leave_a_mess();
        terminal.renderer.invalidate();
        pen_unknown = true;
      } else if (what <= 3) {
        screen.set_background(static_cast<ConsoleColor>(below(16)));
      } else if (what == 4) {
        // A new line on the bottom row moves each row's content, so many cells change at once
        // without being printed again.
        screen.locate(25, 1);
        screen.new_line();  // scrolls everything up
      }
      for (int edits = below(12); edits > 0; --edits) {
        std::string text;
        // About one text in four may reach 20 characters, the others stay at 1 to 3. Short ones
        // leave gaps that the renderer must step over, long ones form runs.
        for (int length = 1 + below(below(4) == 0 ? 20 : 3); length > 0; --length) {
          // Blanks are favoured because their colour is invisible, which is where skipped colour
          // changes could go wrong. Any code may occur, 0 and 255 included.
          text += static_cast<char>(below(3) == 0 ? ' ' : below(256));
        }
        put(screen, 1 + below(25), 1 + below(80), static_cast<ConsoleColor>(below(16)), text);
      }
      ASSERT_NO_THROW(terminal.frame(screen));
      EXPECT_EQ(terminal.vt.redundant_sgr_codes(), 0);
      // A resize or a disturbance makes the pen unknown and must lead to exactly one reset. The
      // first frame counts as such a case too.
      EXPECT_EQ(terminal.vt.sgr_resets(), pen_unknown ? 1 : 0);
      pen_unknown = false;
      // In the 70x20 terminal the notice hides the model, so only the counters are checked there.
      // The hidden edits have to appear once a larger size is drawn.
      if (size.columns >= 80 && size.rows >= 24) {
        // Where the layout table above has shown the grid to go.
        const Placement at{(size.rows - (size.rows == 24 ? 24 : 25)) / 2, (size.columns - 80) / 2,
                           size.rows == 24 ? 24 : 25};
        // Stops at the first wrong frame, as the frames after it would mostly repeat the same
        // difference.
        ASSERT_TRUE(shows(terminal.vt, mode, screen, at));
      }
      if (frame % 7 == 0) {
        // Comes after the other checks because drawing again clears the counters they read.
        EXPECT_EQ(terminal.frame(screen), 0u);
      }
    }
  }
}

TEST(RendererBytes, FullRepaintOfAQuestionIsSmall) {
  const ScreenModel screen = question_screen();
  Terminal terminal(ColorMode::truecolor, {80, 25});
  const std::size_t bytes = terminal.frame(screen);
  ::testing::Test::RecordProperty("full_repaint_bytes", static_cast<int>(bytes));
  // The screen has 2000 cells, so this allows about five bytes per cell. Setting the colour before
  // each cell, at up to 19 bytes, would go far beyond it.
  EXPECT_LT(bytes, 10u * 1024u);
  EXPECT_TRUE(shows(terminal.vt, ColorMode::truecolor, screen, {}));
}

TEST(RendererBytes, ClockTickIsSmall) {
  // Budgets for a cursor position, one colour (19 bytes at most), the digits, and a short step
  // over each colon between them.
  struct Case {
    const char* from;
    const char* to;
    // The digits that differ: from 12:34:59 to 12:35:00 these are the last minute digit and both
    // second digits. The colons stay and must not be rewritten.
    int cells;
    std::size_t budget;
  };
  // For the first case, "\x1b[25;77H" takes 8 bytes, white as an RGB colour 19 and two digits 2,
  // together 29 of 30. The last case has five digits and two steps of 3 bytes over the colons: 8 +
  // 19 + 5 + 6 = 38 of 40.
  const Case cases[] = {
      {"12:34:09", "12:34:10", 2, 30},
      {"12:34:59", "12:35:00", 3, 34},
      {"12:59:59", "13:00:00", 5, 40},
  };
  for (const ColorMode mode : ALL_MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.from + " to " + c.to);
      ScreenModel screen = question_screen();
      put(screen, 25, 71, color::white, c.from);
      Terminal terminal(mode, {80, 25});
      terminal.frame(screen);
      // The pen is left in another colour, as after marking an answer.
      put(screen, 12, 11, color::yellow, "Мадрид"_cp);
      // This frame leaves the pen yellow, so the clock frame measured next has to pay for setting
      // white again.
      terminal.frame(screen);
      put(screen, 25, 71, color::white, c.to);
      const std::size_t bytes = terminal.frame(screen);
      if (mode == ColorMode::truecolor && c.cells == 2) {
        ::testing::Test::RecordProperty("clock_tick_bytes", static_cast<int>(bytes));
      }
      EXPECT_EQ(terminal.vt.cells_written(), c.cells);
      EXPECT_LE(bytes, c.budget);
      EXPECT_TRUE(shows(terminal.vt, mode, screen, {}));
    }
  }
}

TEST(RendererGlyphs, EveryCodeShowsItsCharacter) {
  struct Case {
    std::uint8_t code;
    char32_t ch;
  };
  const Case cases[] = {
      {0xF1, U'ё'}, {0xF0, U'Ё'}, {0xFC, U'№'}, {177, U'▒'}, {219, U'█'}, {176, U'░'}, {205, U'═'},
      {186, U'║'},  {0x80, U'А'}, {0xAF, U'п'}, {0xE0, U'р'}, {0xEF, U'я'}, {1, U'☺'},  {'A', U'A'},
      {0, U' '},    {255, U' '},  {' ', U' '},
  };
  ScreenModel screen;
  screen.set_background(color::blue);
  for (int code = 0; code < 256; ++code) {
    // Codes go 64 to a row into rows 1 to 4, and the lambda shown() below reads them back by the
    // same formula. The two must change together.
    put(screen, 1 + code / 64, 1 + code % 64, color::white, std::string(1, static_cast<char>(code)));
  }
  Terminal terminal(ColorMode::truecolor, {80, 25});
  terminal.frame(screen);
  const auto shown = [&](int code) { return terminal.vt.cell(1 + code / 64, 1 + code % 64).ch; };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    // A few codes are named one by one so that a failure is easy to read; the table below covers
    // the whole set.
    EXPECT_EQ(shown(c.code), c.ch);
  }
  // The whole code page as the screen shows it, 32 codes a line from code 0; codes 0 and 255
  // show as blanks.
  const std::u32string expected[] = {
      UR"x( ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼)x",
      UR"x( !"#$%&'()*+,-./0123456789:;<=>?)x",
      UR"x(@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_)x",
      UR"x(`abcdefghijklmnopqrstuvwxyz{|}~⌂)x",
      UR"x(АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ)x",
      UR"x(абвгдежзийклмноп░▒▓│┤╡╢╖╕╣║╗╝╜╛┐)x",
      UR"x(└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀)x",
      UR"x(рстуфхцчшщъыьэюяЁёЄєЇїЎў°∙·√№¤■ )x",
  };
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    const std::u32string& line = expected[code / 32];
    // One element per character is needed for the lookup by place. A character lost or added in a
    // line would shift the rest of it.
    ASSERT_EQ(line.size(), 32u);
    EXPECT_EQ(shown(code), line[static_cast<std::size_t>(code % 32)]);
  }
}

TEST(RendererGlyphs, UsesTheGlyphTableItIsGiven) {
  // A terminal without the frame characters draws them with ASCII.
  GlyphTable ascii = utf8_glyphs();
  // This range holds the shades, blocks and frame characters. The double line at 0xCD is set
  // afterwards, or the loop would overwrite it.
  for (int code = 0xB0; code <= 0xDF; ++code) ascii[static_cast<std::size_t>(code)] = "#";
  ascii[0xCD] = "=";
  ascii[0xFA] = " ";  // a middle dot it cannot draw becomes a blank
  ScreenModel screen;
  screen.set_background(color::blue);
  put(screen, 3, 3, color::yellow, "╔═ё·"_cp);
  // Built without the Terminal helper, which has no way to pass a glyph table; size and autowrap
  // are therefore set by hand.
  Renderer renderer(ColorMode::truecolor, ascii);
  renderer.set_size({80, 25});
  VtScreen vt(80, 25);
  vt.feed("\x1b[?7l");
  std::string bytes;
  renderer.render(screen, bytes);
  vt.feed(bytes);
  // Eight bytes cover seven columns, because ё takes two bytes. The dot in column 6 has become a
  // blank.
  EXPECT_EQ(vt.row_utf8(3).substr(0, 8), "  #=ё  ");

  // The blank from the table counts as a blank: its colour is not drawn.
  put(screen, 3, 6, color::light_red, "·"_cp);
  bytes.clear();
  renderer.render(screen, bytes);
  // The model's dot turns from yellow to light red, but the glyph sent for it is a space, so
  // nothing visible changes and no byte may be sent.
  EXPECT_EQ(bytes.size(), 0u);

  // The size notice has a sign code page 866 lacks; an 8-bit terminal gets a plain letter.
  renderer.set_size({60, 20});
  // A new test terminal is needed for the new size, while the renderer with its glyph table stays
  // the same.
  VtScreen small(60, 20);
  small.feed("\x1b[?7l");
  bytes.clear();
  renderer.render(screen, bytes);
  small.feed(bytes);
  bool found = false;
  // The row is left open here, since the placing of the notice has its own test; only the wording
  // with a plain x counts.
  for (int row = 1; row <= 20; ++row) found |= small.row_utf8(row).find("нужно 80x24, сейчас 60x20") != std::string::npos;
  EXPECT_TRUE(found);
}

// The test terminal itself: it must read what it is sent exactly, and reject what it does not know.
TEST(RendererTestTerminal, InterpretsTheSequencesItKnows) {
  struct Case {
    const char* name;
    std::string bytes;
    // The cell to look at after all bytes are read, which need not be the one written last: the
    // autowrap case looks at column 80 after a further letter has gone to row 2.
    int row, column;
    VtScreen::Cell want;
  };
  const Rgb dflt_fg = VtScreen::DEFAULT_FG, dflt_bg = VtScreen::DEFAULT_BG;
  const Case cases[] = {
      {"plain text from the home position", "AB", 1, 2, {U'B', dflt_fg, dflt_bg, false, -1, -1}},
      {"a cursor position", "\x1b[3;7HZ", 3, 7, {U'Z', dflt_fg, dflt_bg, false, -1, -1}},
      {"a row alone is column 1", "\x1b[4HZ", 4, 1, {U'Z', dflt_fg, dflt_bg, false, -1, -1}},
      {"home", "\x1b[5;5H\x1b[HZ", 1, 1, {U'Z', dflt_fg, dflt_bg, false, -1, -1}},
      {"cursor forward", "\x1b[2;2HA\x1b[3CB\x1b[CC", 2, 8, {U'C', dflt_fg, dflt_bg, false, -1, -1}},
      {"two-byte UTF-8", "\x1b[1;1H\xd0\x81", 1, 1, {U'Ё', dflt_fg, dflt_bg, false, -1, -1}},
      {"three-byte UTF-8", "\xe2\x96\x92", 1, 1, {U'▒', dflt_fg, dflt_bg, false, -1, -1}},
      {"16 colours", "\x1b[31;44mA", 1, 1, {U'A', {205, 0, 0}, {0, 0, 238}, false, 1, 4}},
      {"bright 16 colours", "\x1b[94;103mA", 1, 1, {U'A', {92, 92, 255}, {255, 255, 0}, false, 12, 11}},
      {"256 colours", "\x1b[38;5;19;48;5;240mA", 1, 1, {U'A', {0, 0, 175}, {88, 88, 88}, false, 19, 240}},
      {"RGB", "\x1b[38;2;1;2;3;48;2;250;251;252mA", 1, 1, {U'A', {1, 2, 3}, {250, 251, 252}, false, -1, -1}},
      {"bold and back", "\x1b[1;33mA\x1b[22mB", 1, 2, {U'B', {205, 205, 0}, dflt_bg, false, 3, -1}},
      {"bold", "\x1b[1;33mA", 1, 1, {U'A', {205, 205, 0}, dflt_bg, true, 3, -1}},
      {"default colours", "\x1b[31;41m\x1b[39;49mA", 1, 1, {U'A', dflt_fg, dflt_bg, false, -1, -1}},
      {"reset", "\x1b[1;31;41m\x1b[mA", 1, 1, {U'A', dflt_fg, dflt_bg, false, -1, -1}},
      {"modes are ignored", "\x1b[?25l\x1b[?1049hA", 1, 1, {U'A', dflt_fg, dflt_bg, false, -1, -1}},
      {"the last column with autowrap off", "\x1b[?7l\x1b[1;80HA\x1b[2;1HB", 1, 80,
       {U'A', dflt_fg, dflt_bg, false, -1, -1}},
      {"autowrap on wraps", "\x1b[1;80HAB", 2, 1, {U'B', dflt_fg, dflt_bg, false, -1, -1}},
      // Sent once, on leaving: the whole screen in the pen's background.
      {"erase the whole screen", "\x1b[3;3HA\x1b[44m\x1b[2J", 3, 3, {U' ', dflt_fg, {0, 0, 238}, false, -1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes in single pieces must give the same result, so the test terminal has to keep
    // a half-read sequence or character between two calls of feed().
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "fed a byte at a time" : "fed at once");
      VtScreen vt(80, 25);
      if (bytewise) {
        for (const char b : c.bytes) vt.feed(std::string_view(&b, 1));
      } else {
        vt.feed(c.bytes);
      }
      EXPECT_FALSE(vt.mid_sequence());
      const VtScreen::Cell got = vt.cell(c.row, c.column);
      // Cells are compared through their descriptions, so a failure prints both in readable form.
      EXPECT_EQ(describe(got), describe(c.want));
    }
  }
}

TEST(RendererTestTerminal, RejectsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Most of these are valid on real terminals but unknown to this one. In the cut character the
  // literal is split because A is a hex digit and would otherwise be read as part of the escape
  // before it.
  const Case cases[] = {
      {"erase below", "\x1b[J"},
      {"erase above", "\x1b[1J"},
      {"erase in line", "\x1b[K"},
      {"erase characters", "\x1b[5X"},
      {"repeat", "A\x1b[3b"},
      {"an escape that is not a control sequence", "\x1b" "M"},
      {"carriage return", "\r"},
      {"line feed", "\n"},
      {"bell", "\a"},
      {"a stray continuation byte", "\x81"},
      {"a cut character", "\xd0" "A"},
      {"an overlong character", "\xc0\xa0"},
      {"a C1 control", "\xc2\x9b"},
      {"a palette colour out of range", "\x1b[38;5;256m"},
      {"an RGB colour short of a part", "\x1b[48;2;1;2m"},
      {"colon parameters", "\x1b[38:5:4m"},
      {"an unknown rendition", "\x1b[5m"},
      {"a position below the screen", "\x1b[26;1H"},
      {"a position right of the screen", "\x1b[1;81H"},
      {"forward past the last column", "\x1b[1;78H\x1b[3C"},
      {"text after the last column without autowrap", "\x1b[?7l\x1b[1;80HAB"},
      {"forward after the last column without autowrap", "\x1b[?7l\x1b[1;80HA\x1b[C"},
      {"a standard mode", "\x1b[4h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own terminal, so what one sequence leaves behind cannot cause or hide the
    // next exception.
    VtScreen vt(80, 25);
    // Throwing instead of ignoring means that a renderer which starts to send a new sequence fails
    // its tests until the test terminal learns that sequence.
    EXPECT_THROW(vt.feed(c.bytes), VtError);
  }
}

TEST(RendererTestTerminal, CountsRedundantColours) {
  struct Case {
    const char* name;
    std::string bytes;
    int redundant;
  };
  // What counts is the pen's state, not the bytes: palette entry 1 and code 31 name the same
  // colour, so the second is redundant. After a reset the colour is the default again, so setting
  // red once more is not.
  const Case cases[] = {
      {"one colour twice", "\x1b[31m\x1b[31m", 1},
      {"two colours", "\x1b[31m\x1b[32m", 0},
      {"the same colour in two notations", "\x1b[38;5;1m\x1b[31m", 1},
      {"after a reset", "\x1b[31m\x1b[0;31m", 0},
      {"normal intensity while normal", "\x1b[22m", 1},
      {"a background twice in one sequence", "\x1b[48;2;1;2;3;48;2;1;2;3m", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VtScreen vt(80, 25);
    // Several codes in one sequence are counted singly, so a repeat cannot hide behind a shared
    // escape.
    vt.feed(c.bytes);
    EXPECT_EQ(vt.redundant_sgr_codes(), c.redundant);
  }
}

}  // namespace
}  // namespace lumeks
