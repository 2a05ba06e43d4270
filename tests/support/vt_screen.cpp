/*
 * A strict model of a colour terminal: it turns a stream of bytes into a grid of cells and throws,
 * where a real terminal would guess, when the bytes are malformed. The feeding loop cuts the
 * stream into escape sequences and characters. Sequences move the cursor, erase the screen or
 * change the pen; a character is stored with the colours the pen has at that moment. The stream
 * may be split at any byte between calls, since an unfinished piece is held until more arrives.
 * Counters note the cells written, the resets and the colour codes that changed nothing.
 */
#include "support/vt_screen.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "console/color_mode.hpp"
#include "console/cp866.hpp"

namespace lumeks::testing {

namespace {

constexpr char ESC = '\x1b';

// Makes bytes readable in error messages: ESC becomes \e, and other control or non-ASCII bytes
// become hex, so that a line feed shows as \x0a.
std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x1b) {
      out += "\\e";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Rgb VtScreen::palette(int index) {
  static constexpr std::array<Rgb, 16> SYSTEM = {{
      {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0},
      {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
      {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
      {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
  }};
  if (index < 0 || index > 255) throw std::out_of_range("no such palette entry");
  if (index < 16) return SYSTEM[static_cast<std::size_t>(index)];
  // The grey ramp goes up in steps of 10, from 8 at index 232 to 238 at index 255.
  if (index >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  const auto level = [](int step) { return static_cast<std::uint8_t>(step == 0 ? 0 : 55 + 40 * step); };
  // The 6x6x6 cube, with red changing slowest. Index 208 gives 192, which splits into steps 5, 2
  // and 0 and so into the levels 255, 135 and 0.
  const int cube = index - 16;
  return {level(cube / 36), level(cube / 6 % 6), level(cube % 6)};
}

VtScreen::VtScreen(int columns, int rows)
    : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns * rows)) {
  if (columns < 1 || rows < 1) throw std::invalid_argument("a terminal needs at least one cell");
}

VtScreen::Cell VtScreen::cell(int row, int column) const {
  if (row < 1 || row > rows_ || column < 1 || column > columns_) throw std::out_of_range("no such cell");
  return cells_[static_cast<std::size_t>((row - 1) * columns_ + column - 1)];
}

std::string VtScreen::row_utf8(int row) const {
  std::string out;
  for (int column = 1; column <= columns_; ++column) {
    const char32_t ch = cell(row, column).ch;
    append_utf8(out, ch == 0 ? U' ' : ch);
  }
  return out;
}

void VtScreen::reset_counters() {
  cells_written_ = 0;
  sgr_resets_ = 0;
  redundant_sgr_codes_ = 0;
}

void VtScreen::fail(const std::string& what, std::string_view bytes) const {
  // offset_ counts over all calls of feed and moves on only after a piece is taken, so it names
  // the first byte of the piece at fault.
  throw VtError(what + " at byte " + std::to_string(offset_) + ": \"" + printable(bytes) + "\"");
}

void VtScreen::feed(std::string_view bytes) {
  pending_ += bytes;
  std::string_view text = pending_;
  std::size_t used = 0;
  while (used < text.size()) {
    const std::string_view rest = text.substr(used);
    const std::size_t taken = rest.front() == ESC ? take_sequence(rest) : take_character(rest);
    // Zero means that the piece is not complete yet: it stays in pending_ and is tried again from
    // its first byte when more has come.
    if (taken == 0) break;
    used += taken;
    offset_ += taken;
  }
  pending_.erase(0, used);
}

std::size_t VtScreen::take_sequence(std::string_view text) {
  if (text.size() < 2) return 0;
  if (text[1] == 'P') {
    // A device control string: only the colour query's, which shows nothing.
    const std::size_t terminator = text.find("\033\\", 2);
    if (terminator == std::string_view::npos) return 0;
    const std::string_view whole = text.substr(0, terminator + 2);
    if (COLOR_QUERY.find(whole) == std::string_view::npos) fail("a device control string other than the colour query", whole);
    return whole.size();
  }
  if (text[1] != '[') fail("an escape sequence other than a control sequence", text.substr(0, 2));
  std::size_t end = 2;
  while (end < text.size() && text[end] >= 0x30 && text[end] <= 0x3f) ++end;
  if (end == text.size()) return 0;
  const char final_byte = text[end];
  const std::string_view whole = text.substr(0, end + 1);
  // An intermediate byte such as a space (0x20) also stops the loop above, and it fails here
  // because it is no final byte.
  if (final_byte < 0x40 || final_byte > 0x7e) fail("a malformed control sequence", whole);
  control_sequence(text.substr(2, end - 2), final_byte, whole);
  return end + 1;
}

std::size_t VtScreen::take_character(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  // Carriage return and line feed fail as well, so the cursor moves only by control sequences and
  // by printing.
  if (lead < 0x20 || lead == 0x7f) fail("a control character", text.substr(0, 1));
  // The lead byte tells the length: 0xd0 starts two bytes, 0xe2 three. A stray continuation byte
  // counts as one, so that it is judged at once and not waited on.
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (text.size() < length) {
    // Wait for the rest, unless what is there already cannot be the start of a character.
    for (std::size_t i = 1; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) fail("malformed UTF-8", text);
    }
    return 0;
  }
  std::size_t pos = 0;
  const auto ch = decode_utf8(text, pos);
  const std::string_view bytes = text.substr(0, std::max<std::size_t>(pos, 1));
  // Indexed by the number of bytes used, to refuse overlong forms: the bytes c1 81 would spell
  // 0x41, which is below the 0x80 a two-byte form must reach.
  static constexpr std::array<char32_t, 5> SMALLEST = {0, 0, 0x80, 0x800, 0x10000};
  if (!ch || lead > 0xf4 || *ch < SMALLEST[pos] || *ch > 0x10ffff || (*ch >= 0xd800 && *ch <= 0xdfff)) {
    fail("malformed UTF-8", bytes);
  }
  if (*ch >= 0x80 && *ch < 0xa0) fail("a C1 control character", bytes);
  put(*ch);
  return pos;
}

void VtScreen::put(char32_t ch) {
  if (past_last_column_) {
    // Terminals disagree about the cursor here (and about wrapping without autowrap).
    if (!autowrap_) fail("a character after the last column without autowrap", "");
    column_ = 1;
    if (row_ == rows_) {
      scroll_up();
    } else {
      ++row_;
    }
    past_last_column_ = false;
  }
  Cell& cell = cells_[static_cast<std::size_t>((row_ - 1) * columns_ + column_ - 1)];
  cell.ch = ch;
  cell.fg = pen_.fg.rgb;
  cell.bg = pen_.bg.rgb;
  cell.fg_index = pen_.fg.index;
  cell.bg_index = pen_.bg.index;
  cell.bold = pen_.bold;
  ++cells_written_;
  // The wrap waits for the next character: the cursor stays on the last column, so the bottom
  // right cell can be filled without scrolling the screen. A cursor position in between cancels
  // the wrap.
  if (column_ == columns_) {
    past_last_column_ = true;
  } else {
    ++column_;
  }
}

void VtScreen::scroll_up() {
  // The ranges overlap, which std::copy allows here because the destination starts before the
  // source. The row that opens at the bottom takes the pen's background.
  std::copy(cells_.begin() + columns_, cells_.end(), cells_.begin());
  Cell blank;
  blank.ch = U' ';
  blank.bg = pen_.bg.rgb;
  blank.bg_index = pen_.bg.index;
  std::fill(cells_.end() - columns_, cells_.end(), blank);
}

void VtScreen::control_sequence(std::string_view params, char final_byte, std::string_view whole) {
  const bool private_mode = !params.empty() && params.front() == '?';
  if (private_mode) params.remove_prefix(1);

  // Parameters are decimal numbers between semicolons; an empty one is 0 (the default).
  std::vector<int> numbers;
  int number = 0;
  bool any = false;
  for (const char c : params) {
    if (c == ';') {
      numbers.push_back(number);
      number = 0;
    } else if (c >= '0' && c <= '9') {
      // The cap keeps a long run of digits from overflowing the int, and 100000 is still out of
      // range for a colour.
      number = std::min(number * 10 + (c - '0'), 100000);
    } else {
      fail("a control sequence with parameters it does not take", whole);
    }
    any = true;
  }
  // The last number has no semicolon after it and is added here: "5;" gives 5 and 0, while no
  // parameters at all give an empty list.
  if (any) numbers.push_back(number);
  // For cursor movements a missing or zero parameter counts as 1, so ESC[H goes to row 1, column 1
  // and ESC[;5H to row 1, column 5.
  const auto param = [&](std::size_t i) { return i < numbers.size() && numbers[i] != 0 ? numbers[i] : 1; };

  if (private_mode) {
    if (final_byte != 'h' && final_byte != 'l') fail("an unknown private control sequence", whole);
    for (const int mode : numbers) {
      // Of the private modes only autowrap changes the model; the others are accepted without
      // effect.
      if (mode == 7) autowrap_ = final_byte == 'h';
    }
    return;
  }
  switch (final_byte) {
    case 'H': {
      if (numbers.size() > 2) fail("a cursor position with too many parameters", whole);
      const int row = param(0), column = param(1);
      // A real terminal would clamp these and hide the fault.
      if (row > rows_ || column > columns_) fail("a cursor position outside the screen", whole);
      row_ = row;
      column_ = column;
      past_last_column_ = false;
      return;
    }
    case 'C': {
      if (numbers.size() > 1) fail("a cursor forward with too many parameters", whole);
      if (past_last_column_) fail("a cursor forward after the last column", whole);
      // On 80 columns, from column 75, ESC[5C reaches column 80 and ESC[6C fails.
      if (column_ + param(0) > columns_) fail("a cursor forward past the last column", whole);
      column_ += param(0);
      return;
    }
    case 'J': {
      // Only the whole screen is erased (on leaving); the parts a terminal could erase are not.
      if (numbers.size() != 1 || numbers[0] != 2) fail("an erase of part of the screen", whole);
      // The cells take the pen's background, not the default one. The cursor stays where it is,
      // and the erased cells do not count as written.
      Cell blank;
      blank.ch = U' ';
      blank.bg = pen_.bg.rgb;
      blank.bg_index = pen_.bg.index;
      std::fill(cells_.begin(), cells_.end(), blank);
      return;
    }
    case 'm':
      // A bare ESC[m means the same as ESC[0m and is counted as a reset too.
      if (numbers.empty()) numbers.push_back(0);
      select_graphic_rendition(numbers, whole);
      return;
    case 'c':
      // The device attributes asked for, the last of the colour query.
      if (!numbers.empty()) fail("device attributes asked for with parameters", whole);
      return;
    default:
      fail("an unknown control sequence", whole);
  }
}

void VtScreen::select_graphic_rendition(const std::vector<int>& params, std::string_view whole) {
  const auto indexed = [](int index) { return Color{palette(index), index, false}; };
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int code = params[i];
    // Kept to see whether this one code changes the pen: the second 1 in ESC[1;1m is counted as
    // redundant. Code 0 leaves the loop body early and is counted as a reset instead.
    const Pen before = pen_;
    if (code == 0) {
      pen_ = Pen{};
      ++sgr_resets_;
      continue;
    }
    if (code == 1) {
      pen_.bold = true;
    } else if (code == 22) {
      pen_.bold = false;
    } else if (code >= 30 && code <= 37) {
      pen_.fg = indexed(code - 30);
    } else if (code == 39) {
      pen_.fg = Color{DEFAULT_FG};
    } else if (code >= 40 && code <= 47) {
      pen_.bg = indexed(code - 40);
    } else if (code == 49) {
      pen_.bg = Color{DEFAULT_BG};
    } else if (code >= 90 && code <= 97) {
      // The bright colours are palette entries 8 to 15, so code 91 gives index 9.
      pen_.fg = indexed(code - 90 + 8);
    } else if (code >= 100 && code <= 107) {
      pen_.bg = indexed(code - 100 + 8);
    } else if (code == 38 || code == 48) {
      Color& target = code == 38 ? pen_.fg : pen_.bg;
      // An extended colour takes the parameters after it, two for 5;n and four for 2;r;g;b. i must
      // skip them, or the last 1 of 38;5;1 would be read as bold.
      const std::size_t left = params.size() - i - 1;
      if (left >= 2 && params[i + 1] == 5) {
        if (params[i + 2] > 255) fail("a palette colour out of range", whole);
        target = indexed(params[i + 2]);
        i += 2;
      } else if (left >= 4 && params[i + 1] == 2) {
        for (std::size_t k = i + 2; k <= i + 4; ++k) {
          if (params[k] > 255) fail("an RGB colour out of range", whole);
        }
        // A direct colour has no palette entry, hence the index -1.
        target = Color{{static_cast<std::uint8_t>(params[i + 2]), static_cast<std::uint8_t>(params[i + 3]),
                        static_cast<std::uint8_t>(params[i + 4])},
                       -1, false};
        i += 4;
      } else {
        fail("a malformed extended colour", whole);
      }
    } else {
      fail("an unknown graphic rendition " + std::to_string(code), whole);
    }
    if (pen_ == before) ++redundant_sgr_codes_;
  }
}

}  // namespace lumeks::testing
