// What the bench reads off the test terminal: which screen is up, which question is shown and
// whether it has been typed out, and whether an answer has been marked. The screens are told by
// the tests' table of marks and the questions by the record of the quiz's texts, not by the
// program's own tables. Positions are those of the 80x25 screen, moved by the centring offset
// on a larger terminal.
#pragma once

#include <string>
#include <vector>

#include "pty_child.hpp"
#include "quiz_data/quiz_data.hpp"
#include "support/screen_marks.hpp"

namespace lumeks::bench {

struct Offset {
  int top = 0, left = 0;
};
// Where the 80x25 grid sits on this terminal (80x24 is not used here).
Offset grid_offset(const testing::VtScreen& vt);

bool shows_at(const testing::VtScreen& vt, int row, int column, std::string_view utf8);
// The screen's mark in its place (its colour is not looked at), or on any row for a mark that rolls.
bool shows_mark(const testing::VtScreen& vt, testing::Shown screen);

// The title with every cell of its frame written: the frame is drawn top to bottom, so the
// bottom-right cell in the title's background is its last byte.
bool title_complete(const testing::VtScreen& vt);
// Every cell of the terminal written, the bottom-right one last.
bool fully_painted(const testing::VtScreen& vt);
bool version_shown(const testing::VtScreen& vt);
bool help_shown(const testing::VtScreen& vt);
bool results_shown(const testing::VtScreen& vt);
bool banner_shown(const testing::VtScreen& vt);
bool ads_rolling(const testing::VtScreen& vt);
bool prompt_shown(const testing::VtScreen& vt);
bool exit_shown(const testing::VtScreen& vt);

class QuizView {
 public:
  QuizView();

  struct Question {
    int number = 0;     // 0: no question screen
    std::string line1;  // row 9, blanks cut off
    std::string line2;  // row 10
  };
  Question question(const testing::VtScreen& vt) const;

  // The bank index of a question whose text is typed out to its end, or 0. `ambiguous` is set
  // when the name is also the beginning of another one, so that the typing may still go on.
  int typed_out(const Question& q, bool& ambiguous) const;
  AnswerCode right_answer(int index) const;

  // The right option shown in light green and, for a wrong choice, the chosen one in light red.
  bool marked(const testing::VtScreen& vt, int chosen, AnswerCode right) const;

 private:
  std::vector<std::string> line1_, line2_;  // UTF-8, by bank index
  std::vector<bool> prefix_of_another_;
};

// Waits for question `number` to be typed out to its end; gives its bank index. Row 10 keeps
// the name of the question before (`previous`) until row 9 has been typed again. `ambiguous`:
// the name shown also begins a longer one, which may still be growing.
int await_typed_question(PtyChild& child, const QuizView& view, int number, int previous, Duration limit,
                         bool& ambiguous);
// After an ambiguous name: waits until the typing stops; gives the bank index then.
int settled_question(PtyChild& child, const QuizView& view, int index);
// Both: the bank index of question `number` once it is typed out to its very end.
int wait_typed_out(PtyChild& child, const QuizView& view, int number, int previous, Duration limit);

}  // namespace lumeks::bench
