// A pane's screen as tmux reports it with `capture-pane -p -e -N`: one line a row, each cell's
// character and the SGR attributes tmux keeps for it, which run on from one line to the next.
// Only SGR is expected there; any other sequence means tmux (or the program) did something this
// parser does not know, and is an error rather than a guess.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen_model.hpp"

namespace lumeks::e2e {

struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A colour as the pane holds it: the terminal's default, a palette entry (0-15 as SGR 30-37 and
// 90-97 number them, 16-255 from 38;5;n) or a direct RGB colour.
struct Colour {
  enum class Kind { terminal_default, palette, rgb };
  Kind kind = Kind::terminal_default;
  int index = -1;
  Rgb rgb{0, 0, 0};
  friend bool operator==(const Colour&, const Colour&) = default;
};

std::string describe(const Colour& colour);

struct PaneCell {
  char32_t ch = U' ';
  Colour fg;
  Colour bg;
  bool bold = false;
};

class Capture {
 public:
  Capture() = default;
  // Throws CaptureError for a sequence other than SGR or a row longer than `columns`.
  Capture(std::string_view text, int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Rows and columns count from 1.
  const PaneCell& cell(int row, int column) const;
  // The UTF-8 text of columns first..last of a row, kept as it is (blanks included).
  std::string text(int row, int first, int last) const;
  // The whole row with the blanks at its end cut off.
  std::string row_text(int row) const;
  // Every row, for failure messages.
  std::string dump() const;

 private:
  void select_graphic_rendition(std::string_view params);

  int columns_ = 0;
  int rows_ = 0;
  std::vector<PaneCell> cells_;
  PaneCell pen_;
};

}  // namespace lumeks::e2e
