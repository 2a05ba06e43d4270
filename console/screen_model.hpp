// The console's screen as plain data: 25 rows of 80 code page 866 characters, each with the
// foreground it was written in, one background for the whole screen, and the cursor.
// It holds the exact rules of writing, wrapping and scrolling; it does no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumeks {

inline constexpr int SCREEN_ROWS = 25;
inline constexpr int SCREEN_COLUMNS = 80;
// A line advance on this row (or below it) scrolls the whole screen.
inline constexpr int SCROLL_ROW = 24;

// The 16 standard colours, numbered as on the PC: 1 is blue, 4 is red.
using ConsoleColor = std::uint8_t;
namespace color {
inline constexpr ConsoleColor black = 0;
inline constexpr ConsoleColor blue = 1;
inline constexpr ConsoleColor light_grey = 7;
inline constexpr ConsoleColor light_green = 10;
inline constexpr ConsoleColor light_cyan = 11;
inline constexpr ConsoleColor light_red = 12;
inline constexpr ConsoleColor yellow = 14;
inline constexpr ConsoleColor white = 15;
}  // namespace color

struct Rgb {
  std::uint8_t red, green, blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr std::array<Rgb, 16> CONSOLE_PALETTE = {{
    {0, 0, 0}, {0, 0, 170}, {0, 170, 0}, {0, 170, 170},
    {170, 0, 0}, {170, 0, 170}, {170, 85, 0}, {170, 170, 170},
    {85, 85, 85}, {85, 85, 255}, {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
}};

struct Cell {
  std::uint8_t ch = ' ';
  ConsoleColor fg = color::white;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class ScreenModel {
 public:
  ScreenModel() { reset(); }

  // All cells blank on black, white foreground, cursor at row 1, column 1.
  void reset();

  void clear();
  void locate(int row, int column);
  void set_foreground(ConsoleColor fg) { foreground_ = fg; }
  void set_background(ConsoleColor bg);
  void print(std::string_view text);
  void new_line();

  // Rows and columns count from 1.
  Cell cell(int row, int column) const { return cells_[index(row, column)]; }
  ConsoleColor background() const { return background_; }
  ConsoleColor foreground() const { return foreground_; }
  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }

  // The characters of columns first to last of a row, as code page 866.
  std::string row_text(int row, int first = 1, int last = SCREEN_COLUMNS) const;

  // Grows by one at every change that can be seen, so that an unchanged screen is not drawn again.
  std::uint64_t revision() const { return revision_; }
  // The revision at which a row last changed, so that a drawing can pass over the rows that did
  // not. Revisions count within one model: `identity` tells models (and copies) apart.
  std::uint64_t row_revision(int row) const { return row_revisions_[static_cast<std::size_t>(row - 1)]; }
  std::uint64_t identity() const { return identity_.value; }

 private:
  static int index(int row, int column) { return (row - 1) * SCREEN_COLUMNS + (column - 1); }
  void put(std::uint8_t ch);
  void scroll_up();
  void all_rows_changed();

  // Unique to each model; a copy is another model, whose revisions go their own way.
  struct Identity {
    std::uint64_t value = next();
    Identity() = default;
    Identity(const Identity&) : value(next()) {}
    Identity& operator=(const Identity&) {
      value = next();
      return *this;
    }
    static std::uint64_t next();
  };

  std::array<Cell, SCREEN_ROWS * SCREEN_COLUMNS> cells_{};
  ConsoleColor background_ = color::black;
  ConsoleColor foreground_ = color::white;
  int cursor_row_ = 1;
  int cursor_column_ = 1;
  std::uint64_t revision_ = 0;
  std::array<std::uint64_t, SCREEN_ROWS> row_revisions_{};
  Identity identity_;
};

}  // namespace lumeks
