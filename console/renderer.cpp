#include "console/renderer.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "console/cp866.hpp"

namespace lumeks {

namespace {

// The PC numbers colours blue-green-red, SGR red-green-blue.
constexpr std::array<int, 8> ANSI_OF_PC = {0, 4, 2, 6, 1, 5, 3, 7};

// The xterm colour cube and grey ramp; indices 0 to 15 are left out because users retheme them.
Rgb xterm_color(int index) {
  static constexpr std::array<std::uint8_t, 6> LEVELS = {0, 95, 135, 175, 215, 255};
  if (index >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  const int cube = index - 16;
  return {LEVELS[static_cast<std::size_t>(cube / 36)], LEVELS[static_cast<std::size_t>(cube / 6 % 6)],
          LEVELS[static_cast<std::size_t>(cube % 6)]};
}

int nearest_xterm_color(Rgb want) {
  const auto distance = [&](Rgb have) {
    const int r = have.red - want.red, g = have.green - want.green, b = have.blue - want.blue;
    return r * r + g * g + b * b;
  };
  int best = 16;
  for (int index = 17; index < 256; ++index) {
    if (distance(xterm_color(index)) < distance(xterm_color(best))) best = index;
  }
  return best;
}

void append_number(std::string& out, int number) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) out += digits[--count];
}

int digit_count(int number) {
  int count = 1;
  while (number >= 10) {
    number /= 10;
    ++count;
  }
  return count;
}

std::string rgb_code(int selector, Rgb rgb) {
  std::string code = std::to_string(selector) + ";2;";
  append_number(code, rgb.red);
  code += ';';
  append_number(code, rgb.green);
  code += ';';
  append_number(code, rgb.blue);
  return code;
}

// Code page 866 lacks some characters the notice needs (the "×"): a UTF-8 terminal gets them as
// they are, an 8-bit one the nearest letter it surely has.
std::vector<std::string> notice_glyphs(std::string_view utf8, const GlyphTable& glyphs) {
  const bool utf8_terminal = glyphs == utf8_glyphs();
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t ch = decode_utf8(utf8, pos).value_or(U'?');
    const auto code = unicode_to_cp866(ch);
    if (code) {
      out.push_back(glyphs[*code]);
    } else if (utf8_terminal) {
      out.emplace_back();
      append_utf8(out.back(), ch);
    } else {
      out.emplace_back(ch == U'×' ? "x" : "?");
    }
  }
  return out;
}

}  // namespace

const GlyphTable& utf8_glyphs() {
  static const GlyphTable table = [] {
    GlyphTable glyphs;
    for (std::size_t code = 0; code < glyphs.size(); ++code) append_utf8(glyphs[code], CP866_TO_UNICODE[code]);
    // A no-break space may be drawn oddly (or marked) by some terminals; the PC showed a blank.
    glyphs[0] = " ";
    glyphs[255] = " ";
    return glyphs;
  }();
  return table;
}

Renderer::Renderer(ColorMode mode, const GlyphTable& glyphs) : mode_(mode), glyphs_(&glyphs) {
  for (std::size_t c = 0; c < 16; ++c) choose_codes(c);
  fg_keys_ = keys_of(fg_codes_);
  bg_keys_ = keys_of(bg_codes_);
  for (std::size_t code = 0; code < 256; ++code) blank_[code] = (*glyphs_)[code] == " ";
}

// The SGR codes of PC colour c in this renderer's mode.
void Renderer::choose_codes(std::size_t c) {
  const int ansi = ANSI_OF_PC[c % 8];
  const bool bright = c >= 8;
  switch (mode_) {
    case ColorMode::truecolor:
      fg_codes_[c] = rgb_code(38, CONSOLE_PALETTE[c]);
      bg_codes_[c] = rgb_code(48, CONSOLE_PALETTE[c]);
      break;
    case ColorMode::palette256: {
      const std::string index = std::to_string(nearest_xterm_color(CONSOLE_PALETTE[c]));
      fg_codes_[c] = "38;5;" + index;
      bg_codes_[c] = "48;5;" + index;
      break;
    }
    case ColorMode::ansi16:
      fg_codes_[c] = std::to_string((bright ? 90 : 30) + ansi);
      bg_codes_[c] = std::to_string((bright ? 100 : 40) + ansi);
      // Terminals make the two greys nearly one (xterm: #FFFFFF and #E5E5E5), and the sound
      // indicator is told by nothing else: bold keeps white apart.
      fg_bold_[c] = c == color::white;
      break;
    case ColorMode::linux_console:
      // The Linux console knows only eight colours; bold brightens the foreground, and a bright
      // background is not to be had without blinking, so the dark one stands in.
      fg_codes_[c] = std::to_string(30 + ansi);
      fg_bold_[c] = bright;
      bg_codes_[c] = std::to_string(40 + ansi);
      break;
  }
}

// Colours that are selected by the same codes are the same colour to the terminal (bold, which
// brightens on the Linux console, is kept apart in the pen): each gets the first one's key.
std::array<int, 16> Renderer::keys_of(const std::array<std::string, 16>& codes) {
  std::array<int, 16> keys{};
  for (std::size_t c = 0; c < 16; ++c) {
    keys[c] = static_cast<int>(std::find(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(c), codes[c]) -
                               codes.begin());
  }
  return keys;
}

void Renderer::set_size(TerminalSize size) {
  size_ = size;
  invalidate();
}

void Renderer::invalidate() {
  full_repaint_ = true;
  pen_unknown_ = true;
  cursor_row_ = 0;
}

bool Renderer::too_small() const { return size_.columns < SCREEN_COLUMNS || size_.rows < SCREEN_ROWS - 1; }

void Renderer::render(const ScreenModel& screen, std::string& out) {
  if (size_.columns <= 0 || size_.rows <= 0) return;  // nothing to show on
  const ConsoleColor bg = screen.background() & 0x0F;
  // The background colours every cell, so a new one is a new picture.
  if (full_repaint_ || bg_keys_[bg] != bg_keys_[shown_background_]) {
    repaint_everything(screen, out);
    shown_identity_ = 0;  // the next changes compare every row once
  } else if (!too_small()) {
    write_changes(screen, out);
  }
}

void Renderer::repaint_everything(const ScreenModel& screen, std::string& out) {
  full_repaint_ = false;
  shown_background_ = screen.background() & 0x0F;
  if (too_small()) {
    repaint_notice(shown_background_, out);
  } else {
    repaint_grid(screen, out);
  }
}

void Renderer::repaint_grid(const ScreenModel& screen, std::string& out) {
  // A terminal one row short loses the bottom row (the status line) rather than the top.
  grid_rows_ = size_.rows == SCREEN_ROWS - 1 ? SCREEN_ROWS - 1 : SCREEN_ROWS;
  grid_top_ = (size_.rows - grid_rows_) / 2;
  grid_left_ = (size_.columns - SCREEN_COLUMNS) / 2;
  const ConsoleColor bg = shown_background_;
  const Area area = painted_area(grid_top_, grid_rows_, grid_left_, SCREEN_COLUMNS);
  erase_beyond(area, bg, out);
  for (int row = area.top + 1; row <= area.top + area.rows; ++row) {
    const int model_row = row - grid_top_;
    const bool grid_row = model_row >= 1 && model_row <= grid_rows_;
    for (int column = area.left + 1; column <= area.left + area.columns; ++column) {
      const int model_column = column - grid_left_;
      if (grid_row && model_column >= 1 && model_column <= SCREEN_COLUMNS) {
        const Cell cell = screen.cell(model_row, model_column);
        shown_[static_cast<std::size_t>((model_row - 1) * SCREEN_COLUMNS + model_column - 1)] = cell;
        write_cell(row, column, (*glyphs_)[cell.ch], blank_[cell.ch], cell.fg & 0x0F, bg, out);
      } else {
        write_cell(row, column, " ", true, 0, bg, out);
      }
    }
  }
}

void Renderer::repaint_notice(ConsoleColor bg, std::string& out) {
  std::string size_line = "нужно 80×24, сейчас ";
  size_line += std::to_string(size_.columns) + "×" + std::to_string(size_.rows);
  const std::array<std::vector<std::string>, 2> lines = {
      notice_glyphs("Окно терминала слишком мало", *glyphs_),
      notice_glyphs(size_line, *glyphs_),
  };
  const int line_count = std::min(static_cast<int>(lines.size()), size_.rows);
  const int first_row = (size_.rows - line_count) / 2 + 1;
  const Area area = painted_area(first_row - 1, line_count, size_.columns / 2, 0);
  erase_beyond(area, bg, out);
  for (int row = area.top + 1; row <= area.top + area.rows; ++row) {
    const int line = row - first_row;
    const std::vector<std::string>* text = line >= 0 && line < line_count ? &lines[static_cast<std::size_t>(line)] : nullptr;
    const int length = text ? std::min(static_cast<int>(text->size()), size_.columns) : 0;
    const int first_column = (size_.columns - length) / 2 + 1;
    for (int column = area.left + 1; column <= area.left + area.columns; ++column) {
      const int at = column - first_column;
      if (at >= 0 && at < length) {
        const std::string& glyph = (*text)[static_cast<std::size_t>(at)];
        write_cell(row, column, glyph, glyph == " ", color::light_grey, bg, out);
      } else {
        write_cell(row, column, " ", true, 0, bg, out);
      }
    }
  }
}

Renderer::Area Renderer::painted_area(int inner_top, int inner_rows, int inner_left, int inner_columns) const {
  // As much as the limit allows, centred on what must be shown, and within the terminal.
  const auto span = [](int total, int inner_start, int inner_length, int most) {
    const int length = std::min(total, most);
    const int start = std::clamp(inner_start - (length - inner_length) / 2, 0, total - length);
    return std::pair{start, length};
  };
  const auto [top, rows] = span(size_.rows, inner_top, inner_rows, PAINTED_ROWS_MAX);
  const auto [left, columns] = span(size_.columns, inner_left, inner_columns, PAINTED_COLUMNS_MAX);
  return {top, left, rows, columns};
}

void Renderer::erase_beyond(const Area& area, ConsoleColor bg, std::string& out) {
  if (area.rows == size_.rows && area.columns == size_.columns) return;
  // Erased with the background set, the terminal fills every cell in it (where it does not, the
  // border beyond the painted part stays the terminal's own colour).
  set_pen(true, 0, bg, out);
  out += "\x1b[2J";
  cursor_row_ = 0;
}

bool Renderer::looks_same(Cell a, Cell b) const {
  const bool a_blank = blank_[a.ch], b_blank = blank_[b.ch];
  if (a_blank || b_blank) return a_blank && b_blank;
  const ConsoleColor a_fg = a.fg & 0x0F, b_fg = b.fg & 0x0F;
  return a.ch == b.ch && fg_keys_[a_fg] == fg_keys_[b_fg] && fg_bold_[a_fg] == fg_bold_[b_fg];
}

void Renderer::write_changes(const ScreenModel& screen, std::string& out) {
  const ConsoleColor bg = shown_background_;
  for (int row = 1; row <= grid_rows_; ++row) {
    if (!row_may_differ(screen, row)) continue;
    note_row_shown(screen, row);
    Cell* shown_row = &shown_[static_cast<std::size_t>((row - 1) * SCREEN_COLUMNS)];
    for (int column = 1; column <= SCREEN_COLUMNS; ++column) {
      const Cell now = screen.cell(row, column);
      Cell& was = shown_row[column - 1];
      if (now == was) continue;
      if (!looks_same(now, was)) {
        write_cell(grid_top_ + row, grid_left_ + column, (*glyphs_)[now.ch], blank_[now.ch], now.fg & 0x0F, bg, out);
      }
      was = now;
    }
  }
}

// A typed character changes one row of 25: the rows the model has not changed since they were
// last compared are passed over.
bool Renderer::row_may_differ(const ScreenModel& screen, int row) const {
  return shown_identity_ != screen.identity() ||
         shown_row_revisions_[static_cast<std::size_t>(row - 1)] != screen.row_revision(row);
}

void Renderer::note_row_shown(const ScreenModel& screen, int row) {
  if (shown_identity_ != screen.identity()) {
    shown_identity_ = screen.identity();
    shown_row_revisions_.fill(0);  // the other rows are not known yet
  }
  shown_row_revisions_[static_cast<std::size_t>(row - 1)] = screen.row_revision(row);
}

void Renderer::write_cell(int row, int column, std::string_view glyph, bool blank, ConsoleColor fg,
                          ConsoleColor bg, std::string& out) {
  move_to(row, column, out);
  set_pen(blank, fg, bg, out);
  out += glyph;
  // Past the last column the cursor stands where the terminal pleases (or wraps): unknown.
  cursor_column_ = column + 1;
  cursor_row_ = column == size_.columns ? 0 : row;
}

void Renderer::set_pen(bool blank, ConsoleColor fg, ConsoleColor bg, std::string& out) {
  // One SGR for everything that changes; a blank shows no foreground, so it keeps the pen's.
  const std::size_t start = out.size();
  const auto add = [&](std::string_view code) {
    out += out.size() == start ? "\x1b[" : ";";
    out += code;
  };
  if (pen_unknown_) {
    add("0");
    pen_ = Pen{};
    pen_unknown_ = false;
  }
  if (!blank && pen_.bold != fg_bold_[fg]) {
    add(fg_bold_[fg] ? "1" : "22");
    pen_.bold = fg_bold_[fg];
  }
  if (!blank && pen_.fg != fg_keys_[fg]) {
    add(fg_codes_[fg]);
    pen_.fg = fg_keys_[fg];
  }
  if (pen_.bg != bg_keys_[bg]) {
    add(bg_codes_[bg]);
    pen_.bg = bg_keys_[bg];
  }
  if (out.size() != start) out += 'm';
}

void Renderer::move_to(int row, int column, std::string& out) {
  if (cursor_row_ == row && cursor_column_ == column) return;
  // ESC[row;colH, with the parts that are 1 left out.
  const int cup_length = row == 1 && column == 1 ? 3 : 3 + digit_count(row) + (column == 1 ? 0 : 1 + digit_count(column));
  if (cursor_row_ == row && cursor_column_ < column) {
    const int step = column - cursor_column_;
    const int cuf_length = step == 1 ? 3 : 3 + digit_count(step);
    if (cuf_length <= cup_length) {
      out += "\x1b[";
      if (step > 1) append_number(out, step);
      out += 'C';
      cursor_column_ = column;
      return;
    }
  }
  out += "\x1b[";
  if (row != 1 || column != 1) {
    append_number(out, row);
    if (column != 1) {
      out += ';';
      append_number(out, column);
    }
  }
  out += 'H';
  cursor_row_ = row;
  cursor_column_ = column;
}

}  // namespace lumeks
