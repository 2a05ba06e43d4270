// The same program in the terminals users have: other ways of sending the keys, other colour
// capabilities, other sizes, and a size that changes under the running program.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "console/clock.hpp"
#include "console/key_decoder.hpp"
#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"

namespace lumeks::e2e {
namespace {

// ---- Keys as other terminals send them

struct KeyForms {
  const char* name;
  std::string f1, f2;  // raw bytes; empty: tmux's own keys (xterm's ESC O P and ESC O Q)
};

void PrintTo(const KeyForms& forms, std::ostream* out) { *out << forms.name; }

class KeyFormsTest : public ::testing::TestWithParam<KeyForms> {};

TEST_P(KeyFormsTest, F2SwitchesTheSoundF1HelpsAndALoneEscLeaves) {
  const KeyForms& form = GetParam();
  TmuxTerminal t;
  const auto press = [&](const std::string& bytes, std::string_view name) {
    if (bytes.empty()) {
      t.keys({name});
    } else {
      t.raw(bytes);
    }
  };
  const QuestionShown question = reach_first_question(t);
  press(form.f2, "F2");
  t.await("the sound switched off", {t.text(3, 71, "ЗВУК", color::light_grey)});
  press(form.f1, "F1");
  t.await("the help", help_screen(t));
  t.keys({"Enter"});
  const Capture again = t.await("question 1 again", question_screen(t, 1, "231:000:000", false));
  EXPECT_EQ(question_on(again).name, question.name);
  // A single ESC byte, with nothing after it.
  t.raw("\x1b");
  t.await("the prompt", continue_prompt_counting(t, 60, 55));
  t.raw("\x1b");
  // The exit screen ends by itself.
  t.await("the exit screen", {exit_screen(t)});
  expect_terminal_given_back(t, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminals, KeyFormsTest,
                         ::testing::Values(KeyForms{"xterm", "", ""},
                                           KeyForms{"LinuxConsole", "\x1b[[A", "\x1b[[B"},
                                           KeyForms{"Rxvt", "\x1b[11~", "\x1b[12~"},
                                           KeyForms{"XtermWithModifier", "\x1b[1;2P", "\x1b[1;5Q"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program has read at least `bytes` more than `read_before`: on a loaded machine it may be
// late, and a fixed pause would then go on before it has seen the keys.
void await_bytes_read(pid_t pid, long long read_before, long long bytes, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
  while (bytes_read(pid) < read_before + bytes) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("waited " + std::to_string(DEFAULT_DEADLINE.count()) + " ms for the program to read " +
                               std::string(what));
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The program has read the chord typed after `read_before` bytes, and has run again since the
// decoder's bound for an unfinished sequence passed: a sequence or string the chord opened is
// given up, and the next key counts. On a loaded machine the program may be late for both. It
// sleeps once after reading the chord and again after the wake-up at the bound.
void await_chord_dropped(pid_t pid, long long read_before, std::string_view chord) {
  await_bytes_read(pid, read_before, 1, chord);
  const long at_read = status_kb(pid, "voluntary_ctxt_switches").value_or(0);
  const auto tick = std::chrono::duration_cast<Micros>(std::chrono::duration<double>(SECONDS_PER_TICK));
  std::this_thread::sleep_for(KeyDecoder::SEQUENCE_TIMEOUT + tick);
  const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
  while (status_kb(pid, "voluntary_ctxt_switches").value_or(0) < at_read + 2) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("waited " + std::to_string(DEFAULT_DEADLINE.count()) +
                               " ms for the program to run again after the bound of " + std::string(chord));
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Alt chords are dropped whole, also those whose ESC and key open a sequence or a string
// (Alt+Shift+X SOS, Alt+Shift+P DCS, Alt+] OSC, Alt+[ CSI, Alt+Shift+O SS3, Alt+^ PM, Alt+_
// APC) and those with a control key (Alt+Enter, Alt+Esc, Alt+Tab, Alt+Backspace, Ctrl+Alt+A):
// Alt+1 does not leave the question, and the digit typed after each chord answers.
TEST(Keys, AltChordsAreDroppedAndTheNextDigitAnswers) {
  TmuxTerminal t;
  QuestionShown question = reach_first_question(t);
  const long long read_before = bytes_read(t.program());
  t.keys({"M-1"});
  // Long enough after it to have been taken for Esc and then 1.
  await_chord_dropped(t.program(), read_before, "M-1");
  question = question_on(t.await("question 1 still", question_screen(t, 1, "231:000:000", true)));
  int answered = 0;
  for (const std::string_view chord : {"M-X", "M-P", "M-]", "M-[", "M-O", "M-^", "M-_", "M-Enter", "M-Escape", "M-Tab", "M-BSpace", "C-M-a"}) {
    SCOPED_TRACE(chord);
    const long long chord_at = bytes_read(t.program());
    t.keys({chord});
    await_chord_dropped(t.program(), chord_at, chord);
    char counters[16];
    std::snprintf(counters, sizeof counters, "231:%03d:000", ++answered);
    question = answer(t, question, question.right, counters);
  }
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

// ---- Colours

struct ColourTerminal {
  const char* name;
  const char* term;
  const char* colorterm;
  Palette palette;
};

void PrintTo(const ColourTerminal& terminal, std::ostream* out) { *out << terminal.name; }

class ColoursTest : public ::testing::TestWithParam<ColourTerminal> {};

// Every colour of the run is checked where it is first met: the title's yellow, the version's
// grey, the question screen's white, cyan and grey, the marks' red and green, all on blue.
TEST_P(ColoursTest, EveryScreenInItsColours) {
  const ColourTerminal& terminal = GetParam();
  TmuxTerminal t({.term = terminal.term, .colorterm = terminal.colorterm, .palette = terminal.palette});
  QuestionShown question = reach_first_question(t);
  question = answer(t, question, wrong_answer(question.right), "231:000:001");
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminals, ColoursTest,
                         ::testing::Values(ColourTerminal{"Truecolor", "xterm-256color", "truecolor", Palette::truecolor},
                                           ColourTerminal{"Colours256", "xterm-256color", "", Palette::xterm256},
                                           ColourTerminal{"Colours16", "xterm", "", Palette::ansi16},
                                           ColourTerminal{"LinuxConsole", "linux", "", Palette::linux_console}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sizes

Check blank_rows(std::vector<int> rows) {
  return [rows](const Capture& screen) -> std::string {
    for (const int row : rows) {
      if (!screen.row_text(row).empty()) return "row " + std::to_string(row) + " is not blank: " + screen.row_text(row);
    }
    return {};
  };
}

// Outside the 80 x 25 grid at (top, left) nothing but blanks.
Check blank_border(int top, int left) {
  return [=](const Capture& screen) -> std::string {
    for (int row = 1; row <= screen.rows(); ++row) {
      for (int column = 1; column <= screen.columns(); ++column) {
        const bool inside = row > top && row <= top + 25 && column > left && column <= left + 80;
        if (!inside && screen.cell(row, column).ch != U' ') {
          return "row " + std::to_string(row) + " column " + std::to_string(column) + " is not blank";
        }
      }
    }
    return {};
  };
}

TEST(Sizes, ResizedSmallerLargerAndBackTheScreenFollows) {
  TmuxTerminal t;
  QuestionShown question = reach_first_question(t);

  t.resize(60, 20);
  t.await("the notice of a small window",
          {t.text(10, 17, "Окно терминала слишком мало", color::light_grey),
           t.text(11, 18, "нужно 80×24, сейчас 60×20", color::light_grey), t.background(color::blue)});

  t.resize(100, 30);
  // 100 x 30 centres the grid two rows down and ten columns in.
  t.await("the screen centred in 100 x 30",
          [&] {
            std::vector<Check> checks = question_screen(t, 1, "231:000:000", true, {}, 2, 10);
            checks.push_back(blank_border(2, 10));
            return checks;
          }());

  t.resize(80, 25);
  t.await("the screen in place again", question_screen(t, 1, "231:000:000", true));
  question = answer(t, question, question.right, "231:001:000");
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

// Keys typed behind the notice of a small window act on nothing: the digit would answer and
// Enter end the round where the user cannot see it. Once the window fits, the quiz is where it was.
TEST(Sizes, KeysTypedWhileTheNoticeShowsAreDropped) {
  TmuxTerminal t;
  QuestionShown question = reach_first_question(t);

  t.resize(60, 20);
  t.await("the notice of a small window", {t.text(10, 17, "Окно терминала слишком мало", color::light_grey)});
  const long long read_before = bytes_read(t.program());
  t.keys({std::to_string(question.right)});
  t.keys({"Enter"});
  // Read while the window is still small.
  await_bytes_read(t.program(), read_before, 2, "the digit and Enter at the notice");

  t.resize(80, 25);
  const Capture back = t.await("question 1 unanswered", question_screen(t, 1, "231:000:000", true));
  EXPECT_EQ(question_on(back).name, question.name);
  question = answer(t, question, question.right, "231:001:000");
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

TEST(Sizes, OneRowShortShowsRowsOneTo24) {
  TmuxTerminal t({.rows = 24});
  reach_first_question(t);
  // The title stays on row 3 and the track on row 23: the missing row is the blank 25th.
  t.await("rows 1 to 24 of the question screen", {blank_rows({1, 2, 5, 6, 8, 11, 13, 21, 22, 24}), t.text(23, 5, "▒", color::light_grey)});
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
}

}  // namespace
}  // namespace lumeks::e2e
