/*
 * Turns the record of the quiz's texts and marks into checks of a captured terminal screen, and
 * uses them to walk the program from screen to screen. A Check gives an empty string when the
 * capture fits and a message when it does not. Where a screen comes in two forms, the one taking a
 * terminal passes its launch palette on to the one taking a palette. The walking functions wait
 * for a screen before sending the key that leaves it. The question read from one capture is handed
 * to the next step, which needs its number, right answer and name.
 */
#include "end_to_end/quiz_screens.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "console/cp866.hpp"
#include "support/quiz_record.hpp"

namespace lumeks::e2e {
namespace {

using namespace testing;  // the screens' marks and places

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Reads the whole width set aside for a name, so the blank cells after a short name come back as
// spaces. They are cut off because the name is then looked up in the record and compared with the
// previous one.
std::string name_on(const Capture& screen, int row_offset, int column_offset) {
  return trimmed(screen.text(QUESTION_NAME_ROW + row_offset, QUESTION_FIRST_COLUMN + column_offset,
                             QUESTION_LAST_COLUMN + column_offset));
}

}  // namespace

// Names, answers and labels come from the record of the quiz's texts, never from the program's
// own tables, so that a text changed in the program shows as a wrong screen.
AnswerCode right_answer_of(std::string_view name) {
  const testing::RecordedQuestion* found = testing::recorded_question_named(name);
  // Answer codes start at 1, so 0 is free to mean that the record has no such question;
  // question_on relies on this.
  return found == nullptr ? 0 : found->code;
}

std::string option_text(AnswerCode code) { return std::string(testing::recorded_label(code)); }

// Right answer 1 gives 2, and any other gives 1, so the result is a valid choice that differs from
// the right one: 3 gives 1.
AnswerCode wrong_answer(AnswerCode right) { return right == 1 ? 2 : 1; }

// The offsets move the place where the mark is looked for, not its text or colour, so a screen
// drawn off its usual position can be checked with the same record.
Check shows_mark(Palette palette, Shown screen, int row_offset, int column_offset) {
  const ScreenMark& mark = mark_of(screen);
  return text_check(palette, mark.row + row_offset, mark.column + column_offset, mark.text, mark.colour);
}

Check shows_mark(const TmuxTerminal& t, Shown screen, int row_offset, int column_offset) {
  return shows_mark(t.launch().palette, screen, row_offset, column_offset);
}

Check title_screen(Palette palette, int row_offset, int column_offset) {
  return shows_mark(palette, Shown::title, row_offset, column_offset);
}

Check title_screen(const TmuxTerminal& t, int row_offset, int column_offset) {
  return title_screen(t.launch().palette, row_offset, column_offset);
}

Check version_screen(Palette palette) { return shows_mark(palette, Shown::version); }

Check version_screen(const TmuxTerminal& t) { return version_screen(t.launch().palette); }

std::vector<Check> question_screen(const TmuxTerminal& t, int number, std::string_view counters, bool sound_on,
                                   std::string_view not_name, int row_offset, int column_offset) {
  return question_screen(t.launch().palette, number, counters, sound_on, not_name, row_offset, column_offset);
}

// The checks run after this function has returned, so the lambdas hold their own copies of the
// offsets and palette, and not_name is copied from its view into a string. An empty not_name rules
// out no question, which is what the first question needs.
std::vector<Check> question_screen(Palette palette, int number, std::string_view counters, bool sound_on,
                                   std::string_view not_name, int row_offset, int column_offset) {
  const int r = row_offset, c = column_offset;
  const auto text = [palette](int row, int column, std::string_view utf8, ConsoleColor fg) {
    return text_check(palette, row, column, utf8, fg);
  };
  // The space after the number is part of the expected text: without it, question 1 would also be
  // found where 12 stands.
  std::vector<Check> checks = {
      text(3 + r, 5 + c, TITLE, color::yellow),
      text(3 + r, 38 + c, counters, color::white),
      text(3 + r, 71 + c, "ЗВУК", sound_on ? color::white : color::light_grey),
      text(4 + r, 5 + c, std::string(70, '_'), color::white),
      text(7 + r, 5 + c, std::string(mark_of(Shown::question).text) + " " + std::to_string(number) + " ",
           mark_of(Shown::question).colour),
      text(12 + r, 5 + c, "Варианты ответа", color::light_cyan),
      background_check(palette, color::blue),
  };
  // Light grey is required for each option, so a screen that still has the green or red marks of
  // the last answer does not pass as the next question.
  for (const RecordedOption& option : OPTION_RECORD) {
    checks.push_back(text(option.row + r, option.column + c, option.label, color::light_grey));
  }
  // Elapsed time and time of day: their values are the test's business, their form is checked here.
  checks.push_back([=](const Capture& screen) -> std::string {
    // Columns 51 to 68 are 18 cells, the length of the form below: two times of eight characters
    // with two spaces between.
    const std::string clock = screen.text(3 + r, 51 + c, 68 + c);
    const std::string form = "00:00:00  00:00:00";
    for (std::size_t i = 0; i < form.size(); ++i) {
      // A 0 in the form stands for any digit, and any other character must match exactly.
      // "00:01:07  14:30:05" fits; "0:01:07" fails at its second character, where a digit is due
      // and a colon stands.
      if ((form[i] == '0') != (clock[i] >= '0' && clock[i] <= '9') || (form[i] != '0' && form[i] != clock[i])) {
        return "the status line shows \"" + clock + "\" for the times";
      }
    }
    return {};
  });
  // The opening on row 9 and a whole name on row 10, both light grey: the question is typed out.
  checks.push_back([=, not_name = std::string(not_name)](const Capture& screen) -> std::string {
    // Both openings are 29 characters long, so columns 5 to 33 hold either one whole, and a
    // half-typed opening equals neither.
    const std::string opening = screen.text(9 + r, 5 + c, 33 + c);
    if (opening != "В какой части света находится" && opening != "В какой части света находятся") {
      return "row 9 shows \"" + opening + "\"";
    }
    const std::string name = name_on(screen, r, c);
    const testing::RecordedQuestion* recorded = testing::recorded_question_named(name);
    // A name still being typed is not in the record, so this miss is normal while waiting and the
    // check passes on a later capture.
    if (recorded == nullptr) return "row 10 shows \"" + name + "\", no whole question yet";
    if (name == not_name) return "row 10 still shows the last question";
    // The name settles which question it is, and its recorded text must begin with the opening on
    // row 9. This catches the singular verb shown with a name that needs the plural, which the
    // test of the two openings alone lets through.
    if (const std::string full = testing::recorded_text(*recorded); full.compare(0, opening.size(), opening) != 0) {
      return "row 9 shows \"" + opening + "\" for question " + std::to_string(recorded->index);
    }
    for (int column = 5 + c; column <= 33 + c; ++column) {
      const PaneCell& cell = screen.cell(9 + r, column);
      // A blank cell shows no foreground, so its colour says nothing about the text and is not
      // compared.
      if (cell.ch == U' ') continue;
      if (auto problem = colour_mismatch(cell.fg, cell.bold, color::light_grey, palette, true); !problem.empty()) {
        return "row 9: " + problem;
      }
    }
    // For the name, the colour of its first letter stands for the rest; the lookup above has
    // already settled that the name is whole.
    const PaneCell& first = screen.cell(10 + r, 5 + c);
    if (auto problem = colour_mismatch(first.fg, first.bold, color::light_grey, palette, true); !problem.empty()) {
      return "row 10: " + problem;
    }
    return {};
  });
  // The progress track: shade in light grey, or the bars over it.
  checks.push_back([=](const Capture& screen) -> std::string {
    for (int column = 5 + c; column <= 74 + c; ++column) {
      const PaneCell& cell = screen.cell(23 + r, column);
      // A bar cell is accepted in whatever colour it has; only the shade has its colour checked.
      if (cell.ch == U'█') continue;
      if (cell.ch != U'▒') return "row 23 column " + std::to_string(column) + " is no part of the progress track";
      if (auto problem = colour_mismatch(cell.fg, cell.bold, color::light_grey, palette, true); !problem.empty()) {
        return "progress track: " + problem;
      }
    }
    return {};
  });
  return checks;
}

std::vector<Check> marked_options(const TmuxTerminal& t, AnswerCode right, AnswerCode chosen) {
  return marked_options(t.launch().palette, right, chosen);
}

std::vector<Check> marked_options(Palette palette, AnswerCode right, AnswerCode chosen) {
  std::vector<Check> checks;
  for (const RecordedOption& option : OPTION_RECORD) {
    // The right answer is tested first, so when it is also the one chosen it comes out green and
    // nothing is red. With right 2 and chosen 4, option 2 is green, 4 is red and the others are
    // grey.
    const ConsoleColor colour = option.code == right    ? color::light_green
                                : option.code == chosen ? color::light_red
                                                        : color::light_grey;
    checks.push_back(text_check(palette, option.row, option.column, option.label, colour));
  }
  return checks;
}

std::vector<Check> help_screen(const TmuxTerminal& t) { return help_screen(t.launch().palette); }

std::vector<Check> help_screen(Palette palette) {
  std::vector<Check> checks = {shows_mark(palette, Shown::help)};
  for (const RecordedLine& line : HELP_RECORD) {
    checks.push_back(text_check(palette, line.row, line.column, line.text, static_cast<ConsoleColor>(line.colour)));
  }
  checks.push_back(background_check(palette, color::blue));
  return checks;
}

// The sentence's row is fixed, but its column comes from the caller along with the text.
std::vector<Check> results_screen(const TmuxTerminal& t, std::string_view sentence, int column) {
  return {
      shows_mark(t, Shown::results),
      t.text(14, column, sentence, color::light_grey),
      t.background(color::blue),
  };
}

Check banner_screen(const TmuxTerminal& t) { return shows_mark(t, Shown::banner); }

// The countdown must stay second in this list: continue_prompt_counting takes and replaces the
// check at index 1.
std::vector<Check> continue_prompt(const TmuxTerminal& t, int seconds_left) {
  return {
      shows_mark(t, Shown::prompt),
      t.text(14, 20, " Автоматическое завершение через " + std::to_string(seconds_left) + " сек.. ", color::light_grey),
      t.background(color::blue),
  };
}

std::vector<Check> continue_prompt_counting(const TmuxTerminal& t, int highest, int lowest) {
  std::vector<Check> checks = continue_prompt(t, highest);
  std::vector<Check> seconds;
  // One countdown check for each second allowed: 60 down to 55 makes six.
  for (int left = highest; left >= lowest; --left) seconds.push_back(continue_prompt(t, left)[1]);
  checks[1] = [seconds](const Capture& screen) {
    std::string first_miss;
    // One fitting second is enough. If none fits, the message is that of the highest, the first
    // one tried.
    for (const Check& check : seconds) {
      std::string miss = check(screen);
      if (miss.empty()) return miss;
      if (first_miss.empty()) first_miss = std::move(miss);
    }
    return first_miss;
  };
  return checks;
}

// The number starts at column 53, after the 33 characters of text that begin at column 20. Three
// columns cover two digits and the space after them; std::stoi stops at that space, and throws if
// no number stands there.
int prompt_seconds_left(const Capture& screen) { return std::stoi(screen.text(14, 53, 55)); }

Check exit_screen(const TmuxTerminal& t) { return exit_screen(t.launch().palette); }

Check exit_screen(Palette palette) { return shows_mark(palette, Shown::exit); }

// Meant for a capture that already shows a whole question at its usual place, as the offsets are
// 0. A missing number makes std::stoi throw, and a name not in the record throws below, so a
// caller never gets a question without a right answer.
QuestionShown question_on(const Capture& screen) {
  QuestionShown shown;
  shown.number = std::stoi(screen.text(QUESTION_NUMBER_ROW, QUESTION_NUMBER_COLUMN, QUESTION_NUMBER_COLUMN + 3));
  shown.name = name_on(screen, 0, 0);
  shown.right = right_answer_of(shown.name);
  if (shown.right == 0) throw std::runtime_error("no question of the bank is on the screen");
  return shown;
}

// The counters are expected at zero and the sound switched on, so this suits only a fresh run.
QuestionShown reach_first_question(TmuxTerminal& t) {
  t.await("the title", {title_screen(t), t.background(color::blue)});
  t.keys({"Enter"});
  t.await("the version", {version_screen(t), t.background(color::blue)});
  t.keys({"Enter"});
  return question_on(t.await("question 1", question_screen(t, 1, "231:000:000", true)));
}

// The question passed in must be the one now on the screen, since the expected marks, the next
// number and the name to rule out are taken from it. The sound switch is expected to be on.
QuestionShown answer(TmuxTerminal& t, const QuestionShown& question, AnswerCode chosen, std::string_view counters_after) {
  t.keys({std::to_string(chosen)});
  t.await("the marks of the answer", marked_options(t, question.right, chosen));
  // In two waits, each with its own deadline and message: the next number shown, and then the
  // question typed out, which takes a while of its own on a loaded machine.
  const std::string next = std::to_string(question.number + 1);
  t.await("question " + next + " begun", {t.text(QUESTION_NUMBER_ROW, QUESTION_NUMBER_COLUMN, next, color::light_cyan)});
  return question_on(t.await("question " + next + " typed out",
                             question_screen(t, question.number + 1, counters_after, true, question.name)));
}

// Returns right after the last Esc; expect_terminal_given_back is what waits for the program to
// finish.
void quit_from_question(TmuxTerminal& t) {
  t.keys({"Escape"});
  t.await("the prompt", {shows_mark(t, Shown::prompt)});
  t.keys({"Escape"});
  t.await("the exit screen", {exit_screen(t)});
  t.keys({"Escape"});
}

void expect_terminal_given_back(TmuxTerminal& t, int status) {
  // Throws instead of recording a failure, because the status and modes read below mean nothing
  // until the program has ended.
  if (!t.wait_finished()) throw std::runtime_error("the program has not ended");
  EXPECT_EQ(t.exit_status(), status);
  // Without this, two empty records of the modes would compare equal and the next line would pass
  // with nothing compared.
  EXPECT_FALSE(t.modes("before").empty());
  EXPECT_EQ(t.modes("after"), t.modes("before")) << "the terminal modes were not given back";
  EXPECT_EQ(t.pane_format("#{alternate_on}"), "0") << "the alternate screen is still on";
  EXPECT_EQ(t.pane_format("#{cursor_flag}"), "1") << "the cursor is still hidden";
}

}  // namespace lumeks::e2e
