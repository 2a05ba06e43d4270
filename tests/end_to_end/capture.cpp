/*
 * Turns the text of a captured terminal pane into a grid of cells that can be read by row and
 * column. The constructor walks the text once: a newline moves to the next row, an SGR sequence
 * changes the current pen, and any other character is stored with a copy of that pen. The pen
 * outlives a newline, so colours carry over to later rows. Once built, the grid is only read by
 * the accessors.
 */
#include "end_to_end/capture.hpp"

#include <charconv>

#include "console/cp866.hpp"

namespace lumeks::e2e {
namespace {

constexpr char ESC = '\x1b';

// Keeps empty fields: "1;;2" gives three parts and an empty text gives one empty part, so the
// result is never empty and callers may read its first element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole field has to be a number: "3x" stops from_chars early and throws. The second argument
// serves only the message.
int number(std::string_view text, std::string_view whole) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    throw CaptureError("bad SGR parameter in \\e[" + std::string(whole) + "m");
  }
  return value;
}

}  // namespace

std::string describe(const Colour& colour) {
  switch (colour.kind) {
    case Colour::Kind::terminal_default: return "default";
    case Colour::Kind::palette: return "palette " + std::to_string(colour.index);
    case Colour::Kind::rgb:
      return "rgb(" + std::to_string(colour.rgb.red) + "," + std::to_string(colour.rgb.green) + "," +
             std::to_string(colour.rgb.blue) + ")";
  }
  return "?";
}

Capture::Capture(std::string_view text, int columns, int rows)
    : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns * rows)) {
  int row = 1, column = 1;
  std::size_t pos = 0;
  // Parsing ends once the last row is passed, so text beyond it is neither stored nor checked.
  while (pos < text.size() && row <= rows_) {
    const char c = text[pos];
    if (c == '\n') {
      ++row;
      column = 1;
      ++pos;
      continue;
    }
    if (c == ESC) {
      // Only CSI ... m: tmux writes the attributes of the cells and nothing else.
      if (pos + 1 >= text.size() || text[pos + 1] != '[') throw CaptureError("escape other than CSI in capture");
      const auto end = text.find_first_of("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
                                          pos + 2);
      if (end == std::string_view::npos) throw CaptureError("unterminated CSI in capture");
      if (text[end] != 'm') throw CaptureError("CSI other than SGR in capture: " + std::string(text.substr(pos + 1, end - pos)));
      select_graphic_rendition(text.substr(pos + 2, end - pos - 2));
      pos = end + 1;
      continue;
    }
    // Also moves pos past the character, which is what keeps the loop going.
    const auto ch = decode_utf8(text, pos);
    if (!ch) throw CaptureError("malformed UTF-8 in capture");
    if (column > columns_) throw CaptureError("row " + std::to_string(row) + " is longer than the pane");
    PaneCell& cell = cells_[static_cast<std::size_t>((row - 1) * columns_ + column - 1)];
    // The pen's own ch stays a blank, so the character is set after the copy; the other order
    // would overwrite it.
    cell = pen_;
    cell.ch = *ch;
    ++column;
  }
}

void Capture::select_graphic_rendition(std::string_view params) {
  const std::vector<std::string_view> list = split(params, ';');
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Sub-parameters (38:2::r:g:b) are the same colour written the other way.
    std::vector<std::string_view> parts = split(list[i], ':');
    // An empty parameter counts as 0, so "\e[m" resets the pen.
    const int code = parts[0].empty() ? 0 : number(parts[0], params);
    if (code == 38 || code == 48) {
      if (parts.size() == 1) {
        parts.clear();
        parts.push_back(list[i]);
        // Gathers the semicolon form: "38;5;196" stops with i on 196, and the outer loop goes on
        // after it. If the list ends too soon, the size checks below throw.
        while (++i < list.size()) {
          parts.push_back(list[i]);
          const int selector = number(parts[1], params);
          if ((selector == 5 && parts.size() == 3) || (selector == 2 && parts.size() == 5)) break;
        }
      } else if (parts.size() == 6 && number(parts[1], params) == 2) {
        // "38:2::10:20:30" has six parts; without the third it matches the five of
        // "38;2;10;20;30".
        parts.erase(parts.begin() + 2);  // the empty colour-space field
      }
      Colour colour;
      const int selector = parts.size() >= 2 ? number(parts[1], params) : -1;
      if (selector == 5 && parts.size() == 3) {
        colour = {Colour::Kind::palette, number(parts[2], params), {0, 0, 0}};
      } else if (selector == 2 && parts.size() == 5) {
        colour.kind = Colour::Kind::rgb;
        colour.rgb = {static_cast<std::uint8_t>(number(parts[2], params)),
                      static_cast<std::uint8_t>(number(parts[3], params)),
                      static_cast<std::uint8_t>(number(parts[4], params))};
      } else {
        throw CaptureError("bad extended colour in \\e[" + std::string(params) + "m");
      }
      (code == 38 ? pen_.fg : pen_.bg) = colour;
      continue;
    }
    if (code == 0) {
      // Drops whatever earlier parameters of the same sequence set, so "1;0;31" ends red and not
      // bold.
      pen_ = PaneCell{};
    } else if (code == 1) {
      pen_.bold = true;
    } else if (code == 22) {
      pen_.bold = false;
    } else if (code >= 30 && code <= 37) {
      pen_.fg = {Colour::Kind::palette, code - 30, {0, 0, 0}};
    } else if (code >= 90 && code <= 97) {
      // Bright colours follow the first eight: 91 becomes 91 - 90 + 8 = 9.
      pen_.fg = {Colour::Kind::palette, code - 90 + 8, {0, 0, 0}};
    } else if (code == 39) {
      pen_.fg = {};
    } else if (code >= 40 && code <= 47) {
      pen_.bg = {Colour::Kind::palette, code - 40, {0, 0, 0}};
    } else if (code >= 100 && code <= 107) {
      pen_.bg = {Colour::Kind::palette, code - 100 + 8, {0, 0, 0}};
    } else if (code == 49) {
      pen_.bg = {};
    } else {
      // Reverse video, underline and the like are never asked for; seeing one is a finding.
      throw CaptureError("unexpected SGR " + std::to_string(code) + " in capture");
    }
  }
}

const PaneCell& Capture::cell(int row, int column) const {
  if (row < 1 || row > rows_ || column < 1 || column > columns_) {
    throw CaptureError("cell " + std::to_string(row) + "," + std::to_string(column) + " is off the pane");
  }
  // Cells lie row after row: with 80 columns, row 2, column 3 is index 80 + 2 = 82.
  return cells_[static_cast<std::size_t>((row - 1) * columns_ + column - 1)];
}

std::string Capture::text(int row, int first, int last) const {
  std::string out;
  for (int column = first; column <= last; ++column) append_utf8(out, cell(row, column).ch);
  return out;
}

std::string Capture::row_text(int row) const {
  // Cutting single bytes is enough, as a UTF-8 character of several bytes never ends in the byte
  // of a blank.
  std::string text = this->text(row, 1, columns_);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Capture::dump() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    out += (row < 10 ? " " : "") + std::to_string(row) + "|" + row_text(row) + "\n";
  }
  return out;
}

}  // namespace lumeks::e2e
