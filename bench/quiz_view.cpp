/*
 * Turns the cells of an emulated terminal into answers the bench can wait on. Fixed positions go
 * through grid_offset before a cell is read, so the checks hold on terminals larger than the grid.
 * QuizView builds its lookup tables once from the recorded texts; afterwards its const methods
 * read the screen and compare it with them. The free functions at the end poll a child process
 * through a QuizView: first for a full match of both text lines, then, if the matched name could
 * still grow, for the text to stand still.
 */
#include "quiz_view.hpp"

#include "console/cp866.hpp"
#include "support/quiz_record.hpp"

namespace lumeks::bench {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Ranges rather than exact values: 85,255,85 passes, while white fails because its red and blue
// are too high.
bool greenish(const Rgb& c) { return c.green >= 200 && c.red < 150 && c.blue < 150; }
bool reddish(const Rgb& c) { return c.red >= 200 && c.green < 150 && c.blue < 150; }

bool any_row_has(const testing::VtScreen& vt, std::string_view utf8) {
  for (int row = 1; row <= vt.rows(); ++row) {
    if (vt.row_utf8(row).find(utf8) != std::string::npos) return true;
  }
  return false;
}

using testing::Shown;

}  // namespace

Offset grid_offset(const testing::VtScreen& vt) {
  // Integer division rounds an odd margin down: with 25 rows in the grid, a terminal of 32 rows
  // gives a top offset of 3.
  return {(vt.rows() - SCREEN_ROWS) / 2, (vt.columns() - SCREEN_COLUMNS) / 2};
}

bool shows_at(const testing::VtScreen& vt, int row, int column, std::string_view utf8) {
  const Offset at = grid_offset(vt);
  return shows(vt, row + at.top, column + at.left, utf8);
}

bool shows_mark(const testing::VtScreen& vt, Shown screen) {
  const testing::ScreenMark& mark = testing::mark_of(screen);
  // Rows count from 1, so row 0 in the table is free to mean "anywhere".
  return mark.row == 0 ? any_row_has(vt, mark.text) : shows_at(vt, mark.row, mark.column, mark.text);
}

bool fully_painted(const testing::VtScreen& vt) {
  for (int row = 1; row <= vt.rows(); ++row) {
    for (int column = 1; column <= vt.columns(); ++column) {
      if (vt.cell(row, column).ch == 0) return false;
    }
  }
  return true;
}

bool title_complete(const testing::VtScreen& vt) {
  const Offset at = grid_offset(vt);
  if (!shows_mark(vt, Shown::title)) return false;
  const testing::ScreenMark& title = testing::mark_of(Shown::title);
  const auto title_bg = vt.cell(title.row + at.top, title.column + at.left).bg;
  const auto last = vt.cell(vt.rows(), vt.columns());
  // A black title background is refused, since a black last cell would then prove nothing about
  // the frame having been drawn.
  return last.ch != 0 && last.bg == title_bg && !(title_bg == Rgb{0, 0, 0});
}

bool version_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::version); }
bool help_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::help); }
bool results_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::results); }
bool banner_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::banner); }
bool ads_rolling(const testing::VtScreen& vt) { return shows_mark(vt, Shown::ads); }
bool prompt_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::prompt); }
bool exit_shown(const testing::VtScreen& vt) { return shows_mark(vt, Shown::exit); }

QuizView::QuizView() {
  const std::size_t slots = testing::RECORDED_QUESTIONS + 1;  // by bank index, from 1
  line1_.resize(slots);
  line2_.resize(slots);
  prefix_of_another_.resize(slots);
  for (const testing::RecordedQuestion& q : testing::QUESTION_RECORD) {
    // Row 9 holds the opening without its last blank, row 10 the rest.
    const std::string text = testing::recorded_text(q);
    // The extra 1 drops the blank between the two parts: "ab cd" with the rest "cd" keeps 5 - 2 -
    // 1 = 2 bytes, "ab".
    line1_[static_cast<std::size_t>(q.index)] = text.substr(0, text.size() - q.rest.size() - 1);
    line2_[static_cast<std::size_t>(q.index)] = std::string(q.rest);
  }
  for (int i = 1; i <= testing::RECORDED_QUESTIONS; ++i) {
    for (int j = 1; j <= testing::RECORDED_QUESTIONS; ++j) {
      const std::string& mine = line2_[static_cast<std::size_t>(i)];
      const std::string& other = line2_[static_cast<std::size_t>(j)];
      // Strictly longer, so two questions with the same second line do not flag each other; "Con"
      // is flagged if "Congo" is also recorded.
      if (i != j && other.size() > mine.size() && other.starts_with(mine)) prefix_of_another_[static_cast<std::size_t>(i)] = true;
    }
  }
}

QuizView::Question QuizView::question(const testing::VtScreen& vt) const {
  using namespace testing;
  Question q;
  if (!shows_mark(vt, Shown::question)) return q;
  const Offset at = grid_offset(vt);
  const int width = QUESTION_LAST_COLUMN - QUESTION_FIRST_COLUMN + 1;
  const std::string number = cells_text(vt, QUESTION_NUMBER_ROW + at.top, QUESTION_NUMBER_COLUMN + at.left, 4);
  q.number = std::atoi(number.c_str());
  // The cells are read at full width, so the padding must go before the text can equal a recorded
  // line.
  q.line1 = trimmed(cells_text(vt, QUESTION_OPENING_ROW + at.top, QUESTION_FIRST_COLUMN + at.left, width));
  q.line2 = trimmed(cells_text(vt, QUESTION_NAME_ROW + at.top, QUESTION_FIRST_COLUMN + at.left, width));
  return q;
}

AnswerCode QuizView::right_answer(int index) const { return testing::recorded_question(index).code; }

int QuizView::typed_out(const Question& q, bool& ambiguous) const {
  for (int i = 1; i <= testing::RECORDED_QUESTIONS; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (q.line2 == line2_[k] && q.line1 == line1_[k]) {
      // Written only on a match; callers set it to false beforehand.
      ambiguous = prefix_of_another_[k];
      return i;
    }
  }
  return 0;
}

bool QuizView::marked(const testing::VtScreen& vt, int chosen, AnswerCode right) const {
  const Offset at = grid_offset(vt);
  const auto option_in = [&](int code, bool (*colour)(const Rgb&)) {
    const testing::RecordedOption& option = testing::OPTION_RECORD.at(static_cast<std::size_t>(code - 1));
    const std::string utf8(option.label);
    if (!shows(vt, option.row + at.top, option.column + at.left, utf8)) return false;
    // The CP866 form has one byte per character, so its length counts cells, which the UTF-8
    // length would not.
    for (int i = 0; i < text_length(utf8_to_cp866(utf8)); ++i) {
      const auto cell = vt.cell(option.row + at.top, option.column + at.left + i);
      // Blanks are skipped because their foreground colour is not visible.
      if (cell.ch != U' ' && !colour(cell.fg)) return false;
    }
    return true;
  };
  if (!option_in(right, greenish)) return false;
  // A right choice needs only the green option; otherwise the chosen one must be red as well.
  return chosen == right || option_in(chosen, reddish);
}

int await_typed_question(PtyChild& child, const QuizView& view, int number, int previous, Duration limit,
                         bool& ambiguous) {
  int index = 0;
  child.wait_for(
      [&] {
        const QuizView::Question q = view.question(child.screen());
        if (q.number != number) return false;
        index = view.typed_out(q, ambiguous);
        // For the first question `previous` is 0, which excludes no real index.
        return index != 0 && index != previous;
      },
      limit, "question " + std::to_string(number) + " typed out");
  return index;
}

int settled_question(PtyChild& child, const QuizView& view, int index) {
  // Two equal readings 60 ms apart count as stopped; 100 rounds allow about 6 s before the throw.
  for (int round = 0; round < 100; ++round) {
    const std::string shown = view.question(child.screen()).line2;
    child.pump_for(std::chrono::milliseconds(60));
    const QuizView::Question q = view.question(child.screen());
    if (q.line2 == shown) {
      bool ambiguous = false;
      const int now = view.typed_out(q, ambiguous);
      // If the settled text matches no record, the index found earlier stands.
      return now != 0 ? now : index;
    }
  }
  throw BenchError("the question's typing did not stop");
}

int wait_typed_out(PtyChild& child, const QuizView& view, int number, int previous, Duration limit) {
  bool ambiguous = false;
  const int index = await_typed_question(child, view, number, previous, limit, ambiguous);
  // An unambiguous name skips the 60 ms settling pause.
  return ambiguous ? settled_question(child, view, index) : index;
}

}  // namespace lumeks::bench
