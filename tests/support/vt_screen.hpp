// A strict little terminal for the tests: it keeps a grid of cells and understands exactly the
// escape sequences the program's output may hold. Anything else is an error (VtError is thrown),
// so that output a real terminal would take differently, or not at all, fails the test.
// Every character takes one cell: the program sends no wide or combining ones.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen_model.hpp"

namespace lumeks::testing {

struct VtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class VtScreen {
 public:
  // xterm's usual colours for the terminal defaults and its 256-colour palette.
  static constexpr Rgb DEFAULT_FG = {229, 229, 229};
  static constexpr Rgb DEFAULT_BG = {0, 0, 0};
  static Rgb palette(int index);

  struct Cell {
    char32_t ch = 0;  // 0: never written
    Rgb fg = DEFAULT_FG;
    Rgb bg = DEFAULT_BG;
    bool bold = false;
    // The palette entry the colour was chosen by: 0-7 and 8-15 as SGR numbers them (30-37, 90-97),
    // 16-255 from 38;5;n; -1 for the default colour or a direct RGB one.
    int fg_index = -1;
    int bg_index = -1;
  };

  VtScreen(int columns, int rows);

  // Interprets terminal output; a sequence cut at the end waits for the next feed.
  void feed(std::string_view bytes);
  // True while a fed sequence or character is incomplete.
  bool mid_sequence() const { return !pending_.empty(); }

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Rows and columns count from 1.
  Cell cell(int row, int column) const;
  // The row's characters; cells never written show as blanks.
  std::string row_utf8(int row) const;

  // Counted since the last reset_counters().
  int cells_written() const { return cells_written_; }
  int sgr_resets() const { return sgr_resets_; }
  // SGR parameters that left the pen as it was, such as a colour set while already set.
  int redundant_sgr_codes() const { return redundant_sgr_codes_; }
  void reset_counters();

 private:
  struct Color {
    Rgb rgb;
    int index = -1;
    bool is_default = true;
    friend bool operator==(const Color&, const Color&) = default;
  };
  struct Pen {
    Color fg{DEFAULT_FG};
    Color bg{DEFAULT_BG};
    bool bold = false;
    friend bool operator==(const Pen&, const Pen&) = default;
  };

  // Each returns the bytes it used from `text`, or 0 when `text` holds only the start of it.
  std::size_t take_sequence(std::string_view text);
  std::size_t take_character(std::string_view text);
  void control_sequence(std::string_view params, char final_byte, std::string_view whole);
  void select_graphic_rendition(const std::vector<int>& params, std::string_view whole);
  void put(char32_t ch);
  void scroll_up();
  [[noreturn]] void fail(const std::string& what, std::string_view bytes) const;

  int columns_, rows_;
  std::vector<Cell> cells_;
  Pen pen_;
  int row_ = 1, column_ = 1;
  bool past_last_column_ = false;  // a character was written in the last column
  bool autowrap_ = true;
  std::string pending_;
  std::size_t offset_ = 0;  // bytes interpreted so far, for the error messages
  int cells_written_ = 0;
  int sgr_resets_ = 0;
  int redundant_sgr_codes_ = 0;
};

}  // namespace lumeks::testing
