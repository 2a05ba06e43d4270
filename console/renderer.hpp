// The diff renderer: turns the screen model into the bytes that bring a terminal from what it
// shows to the model. Plain code: it keeps a copy of what the terminal shows and writes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/color_mode.hpp"
#include "console/screen_model.hpp"

namespace lumeks {

struct TerminalSize {
  int columns = SCREEN_COLUMNS;
  int rows = SCREEN_ROWS;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// However large a terminal says it is (its size is the client's to claim, up to 65535 a side),
// at most this much of it around the grid is painted cell by cell: room for the largest real
// windows. Beyond it the terminal's own erase in the background colour paints the border, so a
// frame never grows with the size claimed.
inline constexpr int PAINTED_COLUMNS_MAX = 480;
inline constexpr int PAINTED_ROWS_MAX = 160;

// The bytes the terminal needs to show each code page 866 character.
using GlyphTable = std::array<std::string, 256>;
const GlyphTable& utf8_glyphs();

class Renderer {
 public:
  explicit Renderer(ColorMode mode, const GlyphTable& glyphs = utf8_glyphs());

  // A new terminal size; the next frame repaints the whole terminal.
  void set_size(TerminalSize size);
  // What the terminal shows is unknown (after a suspension, say): repaint everything.
  void invalidate();
  // Appends to `out` the bytes that make the terminal show `screen`. An unchanged screen adds nothing.
  void render(const ScreenModel& screen, std::string& out);

  // The terminal is too small for the grid and is given the notice that says so instead.
  bool shows_notice() const { return too_small(); }

 private:
  // The colours and intensity the terminal writes with; -1 is "the terminal's default".
  struct Pen {
    int fg = -1;
    int bg = -1;
    bool bold = false;
  };

  void repaint_everything(const ScreenModel& screen, std::string& out);
  void repaint_grid(const ScreenModel& screen, std::string& out);
  void repaint_notice(ConsoleColor bg, std::string& out);
  // The part of the terminal painted cell by cell, 0-based; beyond it one erase does.
  struct Area {
    int top, left, rows, columns;
  };
  void choose_codes(std::size_t c);
  static std::array<int, 16> keys_of(const std::array<std::string, 16>& codes);
  Area painted_area(int inner_top, int inner_rows, int inner_left, int inner_columns) const;
  void erase_beyond(const Area& area, ConsoleColor bg, std::string& out);
  void write_changes(const ScreenModel& screen, std::string& out);
  // Whether a row of `screen` may differ from what the terminal shows of it; then noted as shown.
  bool row_may_differ(const ScreenModel& screen, int row) const;
  void note_row_shown(const ScreenModel& screen, int row);
  void write_cell(int row, int column, std::string_view glyph, bool blank, ConsoleColor fg,
                  ConsoleColor bg, std::string& out);
  void set_pen(bool blank, ConsoleColor fg, ConsoleColor bg, std::string& out);
  void move_to(int row, int column, std::string& out);
  bool looks_same(Cell a, Cell b) const;
  bool too_small() const;

  ColorMode mode_;
  const GlyphTable* glyphs_;
  TerminalSize size_;
  bool full_repaint_ = true;

  // Per colour, the SGR parameters that select it, and a key equal for colours that select alike.
  std::array<std::string, 16> fg_codes_, bg_codes_;
  std::array<int, 16> fg_keys_{}, bg_keys_{};
  std::array<bool, 16> fg_bold_{};
  std::array<bool, 256> blank_{};  // codes whose glyph shows only the background

  // What the terminal shows: the model cells of the grid, one background for all of it.
  std::array<Cell, SCREEN_ROWS * SCREEN_COLUMNS> shown_{};
  ConsoleColor shown_background_ = 0;
  // Of which model, at which of its row revisions, the shown rows are known to be (0: unknown).
  std::uint64_t shown_identity_ = 0;
  std::array<std::uint64_t, SCREEN_ROWS> shown_row_revisions_{};
  int grid_top_ = 0, grid_left_ = 0, grid_rows_ = SCREEN_ROWS;  // where the grid sits

  Pen pen_;
  bool pen_unknown_ = true;
  int cursor_row_ = 0, cursor_column_ = 0;  // 0: unknown
};

}  // namespace lumeks
