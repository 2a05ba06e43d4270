/*
 * Text enters through print, which stores characters with put and wraps with new_line, which may
 * scroll. Cell changes raise revision_ and stamp the affected rows with it. The cursor stays
 * inside the grid between calls, because put indexes cells_ unchecked.
 */
#include "console/screen_model.hpp"

#include <algorithm>
#include <atomic>

namespace lumeks {

std::uint64_t ScreenModel::Identity::next() {
  static std::atomic<std::uint64_t> last{0};
  // Adding one keeps 0 unused, which the renderer takes as unknown; relaxed order suffices because
  // only uniqueness matters.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ScreenModel::reset() {
  cells_.fill(Cell{});
  background_ = color::black;
  foreground_ = color::white;
  cursor_row_ = 1;
  cursor_column_ = 1;
  all_rows_changed();
}

void ScreenModel::clear() {
  cells_.fill(Cell{' ', foreground_});
  cursor_row_ = 1;
  cursor_column_ = 1;
  all_rows_changed();
}

void ScreenModel::all_rows_changed() {
  ++revision_;
  row_revisions_.fill(revision_);
}

void ScreenModel::locate(int row, int column) {
  cursor_row_ = std::clamp(row, 1, SCREEN_ROWS);
  cursor_column_ = std::clamp(column, 1, SCREEN_COLUMNS);
}

void ScreenModel::set_background(ConsoleColor bg) {
  if (bg == background_) return;
  background_ = bg;
  // No row is stamped, since cells hold no background.
  ++revision_;
}

void ScreenModel::print(std::string_view text) {
  if (text.empty()) return;
  // A text that would cross column 80 starts on the next row, at any column.
  if ((cursor_column_ - 1) + static_cast<int>(text.size()) > SCREEN_COLUMNS) new_line();
  for (const char c : text) {
    put(static_cast<std::uint8_t>(c));
    // Wrapping is immediate: three characters from column 78 fill the row and leave the cursor on
    // the next.
    if (++cursor_column_ > SCREEN_COLUMNS) new_line();
  }
}

void ScreenModel::put(std::uint8_t ch) {
  Cell& cell = cells_[index(cursor_row_, cursor_column_)];
  const Cell written{ch, foreground_};
  // Rewriting an identical cell must not cause a redraw.
  if (cell == written) return;
  cell = written;
  ++revision_;
  row_revisions_[static_cast<std::size_t>(cursor_row_ - 1)] = revision_;
}

void ScreenModel::new_line() {
  cursor_column_ = 1;
  if (cursor_row_ < SCROLL_ROW) {
    ++cursor_row_;
    return;
  }
  scroll_up();
  // From row 25 this moves the cursor up one, following the scrolled text.
  cursor_row_ = SCROLL_ROW;
}

void ScreenModel::scroll_up() {
  // Copying forwards is sound here because the destination starts before the source.
  std::copy(cells_.begin() + SCREEN_COLUMNS, cells_.end(), cells_.begin());
  std::fill(cells_.end() - SCREEN_COLUMNS, cells_.end(), Cell{' ', foreground_});
  all_rows_changed();
}

std::string ScreenModel::row_text(int row, int first, int last) const {
  std::string out;
  for (int column = first; column <= last; ++column) out += static_cast<char>(cell(row, column).ch);
  return out;
}

}  // namespace lumeks
