#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "support/quiz_fixture.hpp"
#include "support/quiz_record.hpp"
#include "support/scripted_user.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;
using testing::expect_pieces;
using testing::Piece;

const std::string RULE = [] {
  std::string s;
  for (int i = 0; i < 70; ++i) s += "_";
  return s;
}();
std::string repeated(const char* utf8, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += utf8;
  return s;
}

class QuestionScreen : public testing::QuizFixture {
 protected:
  // Question 1 of the bank, "Австралийский Союз?", right answer 6.
  void draw(int index = 1) {
    quiz.session.question_index = index;
    quiz.session.asked_list[static_cast<std::size_t>(quiz.session.question_number)] = index;
    draw_question_screen(quiz);
  }
  // The seven labels where the record puts them, all in one colour.
  static std::vector<Piece> options_in(ConsoleColor fg) {
    std::vector<Piece> pieces;
    for (const testing::RecordedOption& option : testing::OPTION_RECORD) {
      pieces.push_back({option.row, option.column, std::string(option.label), fg});
    }
    return pieces;
  }
};

TEST_F(QuestionScreen, DrawnInFull) {
  draw();
  const ScreenModel& s = console.screen();
  expect_pieces(s, {
                       {3, 5, "ЛУМЕКС", color::yellow},
                       {3, 38, "231:000:000", color::white},
                       {3, 51, "00:00:00  12:00:00", color::white},  // drawn before the typing
                       {3, 71, "ЗВУК", color::white},
                       {4, 5, RULE, color::white},
                       {7, 5, "Вопрос № 1 ", color::light_cyan},
                       {9, 5, "В какой части света находится ", color::light_grey},
                       {10, 5, "Австралийский Союз?", color::light_grey},
                       {12, 5, "Варианты ответа", color::light_cyan},
                       {23, 5, repeated("▒", 70), color::light_grey},
                   });
  expect_pieces(s, options_in(color::light_grey));
  for (const int row : {1, 2, 5, 6, 8, 11, 13, 21, 22, 24, 25}) EXPECT_TRUE(testing::row_is_blank(s, row)) << row;
  EXPECT_EQ(s.row_text(4, 75, 80), "      ");
  EXPECT_EQ(s.row_text(10, 24, 74), std::string(51, ' '));
  EXPECT_EQ(s.background(), color::blue);
}

TEST_F(QuestionScreen, ARightAnswerMarksOneLineAndCountsAtTheNextDrawing) {
  draw();
  check_answer(quiz, 6);
  std::vector<Piece> marked = options_in(color::light_grey);
  marked[5].fg = color::light_green;
  expect_pieces(console.screen(), marked);
  EXPECT_EQ(quiz.session.right_count, 1);
  ASSERT_EQ(fake.tones().size(), 1u);
  EXPECT_EQ(fake.tones()[0].tone.hz, 400);
  EXPECT_EQ(console.screen().foreground(), color::light_grey);

  quiz.session.question_number = 2;
  draw(2);
  expect_pieces(console.screen(), options_in(color::light_grey));
  expect_pieces(console.screen(), {{3, 38, "231:001:000", color::white}, {7, 5, "Вопрос № 2 ", color::light_cyan}});
}

TEST_F(QuestionScreen, AWrongAnswerMarksTheChoiceRedAndTheRightOneGreenForASecond) {
  draw();
  const double before = seconds();
  check_answer(quiz, 7);
  std::vector<Piece> marked = options_in(color::light_grey);
  marked[6].fg = color::light_red;
  marked[5].fg = color::light_green;
  expect_pieces(console.screen(), marked);
  EXPECT_EQ(quiz.session.wrong_count, 1);
  ASSERT_EQ(fake.tones().size(), 1u);
  EXPECT_EQ(fake.tones()[0].tone.hz, 300);
  EXPECT_EQ(fake.tones()[0].at, FakePlatform::START + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(before)));
  EXPECT_NEAR(seconds() - before, 0.96, 0.04);
}

// The sound switch changes the tone alone: the marks, the count and the one-second pause are
// the same with the sound off.
TEST_F(QuestionScreen, AnswersWithTheSoundOnAndOff) {
  struct Case {
    const char* name;
    int sound_on;
    int chosen;  // question 1's right answer is 6
    int tone_hz;  // 0: silent
  };
  const Case cases[] = {
      {"right, sound on", 1, 6, 400},
      {"wrong, sound on", 1, 2, 300},
      {"right, sound off", 0, 6, 0},
      {"wrong, sound off", 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiz.session.right_count = quiz.session.wrong_count = 0;
    quiz.session.sound_on = c.sound_on;
    draw();
    const std::size_t tones_before = fake.tones().size();
    std::vector<Piece> marks_seen_in_the_pause;
    bool looked = false;
    fake.set_responder([&](FakePlatform& f, WaitReason reason) {
      if (reason != WaitReason::pause || looked) return;
      looked = true;  // the first wait of the pause: the marks must be up already
      std::vector<Piece> marked = options_in(color::light_grey);
      if (c.chosen != 6) marked[static_cast<std::size_t>(c.chosen - 1)].fg = color::light_red;
      marked[5].fg = color::light_green;
      expect_pieces(f.shown(), marked);
    });
    const double before = seconds();
    check_answer(quiz, c.chosen);
    fake.set_responder(nullptr);
    EXPECT_TRUE(looked) << "the marks were never shown during a pause";
    EXPECT_NEAR(seconds() - before, 0.96, 0.04) << "the pause of the marks";
    EXPECT_EQ(quiz.session.right_count, c.chosen == 6 ? 1 : 0);
    EXPECT_EQ(quiz.session.wrong_count, c.chosen == 6 ? 0 : 1);
    EXPECT_EQ(console.screen().foreground(), color::light_grey);
    if (c.tone_hz == 0) {
      EXPECT_EQ(fake.tones().size(), tones_before);
    } else {
      ASSERT_EQ(fake.tones().size(), tones_before + 1);
      EXPECT_EQ(fake.tones().back().tone.hz, c.tone_hz);
    }
  }
}

// Where a text is cut, on made-up bank entries: row 9 takes characters 1 to 29, character 30 is
// never shown, row 10 takes 31 to the end; both rows are blanked first.
TEST_F(QuestionScreen, TextsAreCutAtFixedPlaces) {
  struct Case {
    const char* name;
    const char* text;
    const char* row9;
    const char* row10;
  };
  const Case cases[] = {
      {"5 characters", "Short", "Short", ""},
      {"29 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc", ""},
      {"exactly 30 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc", ""},
      {"a non-blank 30th character", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc", "ef"},
      {"31 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc e", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc", "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the last question left on both rows.
    console.locate(9, 5);
    console.print_text(std::string(70, 'x'));
    console.locate(10, 5);
    console.print_text(std::string(70, 'y'));
    quiz.bank[1].text = c.text;
    quiz.session.question_index = 1;
    draw_question_text(quiz);
    const std::string row9 = c.row9, row10 = c.row10;
    EXPECT_EQ(console.screen().row_text(9, 5, 74), row9 + std::string(70 - row9.size(), ' '));
    EXPECT_EQ(console.screen().row_text(10, 5, 74), row10 + std::string(70 - row10.size(), ' '));
    EXPECT_EQ(console.screen().cell(9, 5).fg, color::light_grey);
    EXPECT_EQ(console.screen().foreground(), color::light_grey);
  }
}

TEST_F(QuestionScreen, SecondLineIsBlankedBeforeTheNextName) {
  draw(67);  // the longest name
  quiz.session.question_number = 2;
  draw(18);  // "Белиз?"
  expect_pieces(console.screen(), {{10, 5, "Белиз?" + std::string(64, ' '), color::light_grey}});
}

// The typing as it reaches the screen, one character at a time: question 67 (the longest name)
// typed over question 1, whose name row 10 keeps until row 9 is complete. Every state of rows 9
// and 10 is seen, in order, each for one pause, and keys held down meanwhile change nothing:
// they wait for the key loop.
TEST_F(QuestionScreen, TheTextIsTypedOneCharacterAtATimeWithAPauseAfterEach) {
  const std::string row9 = "В какой части света находится";
  const std::string old_row10 = "Австралийский Союз?";
  const std::string new_row10 = "Западная Сахара (Сахарская Арабская Демократическая Республика)?";
  // Rows 9 and 10 as they must look after each typed character, from an independent record.
  // A typed blank looks like the erased cell under it, so it makes no state of its own; `typed`
  // counts the characters typed by each state.
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<int> typed;
  // As the 70 cells of a row show it.
  const auto utf8_prefix = [](const std::string& utf8, std::size_t chars) {
    std::string cells = utf8_to_cp866(utf8).substr(0, chars);
    cells.resize(70, ' ');
    return cp866_to_utf8(cells);
  };
  const std::string cp9 = utf8_to_cp866(row9), cp10 = utf8_to_cp866(new_row10);
  for (std::size_t n = 1; n <= cp9.size(); ++n) {
    if (cp9[n - 1] == ' ') continue;
    expected.emplace_back(utf8_prefix(row9, n), utf8_prefix(old_row10, 99));
    typed.push_back(static_cast<int>(n));
  }
  for (std::size_t n = 1; n <= cp10.size(); ++n) {
    if (cp10[n - 1] == ' ') continue;
    expected.emplace_back(utf8_prefix(row9, 99), utf8_prefix(new_row10, n));
    typed.push_back(static_cast<int>(cp9.size() + n));
  }
  ASSERT_EQ(typed.back(), 93);

  struct Case {
    const char* name;
    Nanos key_every;  // 0: no key
  };
  for (const Case c : {Case{"no key", 0ms}, Case{"a key held down", 30ms}, Case{"keys as fast as they come", 3ms}}) {
    SCOPED_TRACE(c.name);
    quiz.session.question_index = 1;
    draw_question_text(quiz);
    fake.set_responder(nullptr);
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<double> at;
    const auto record = [&](FakePlatform& f) {
      std::pair<std::string, std::string> rows{cp866_to_utf8(f.shown().row_text(9, 5, 74)),
                                               cp866_to_utf8(f.shown().row_text(10, 5, 74))};
      if (seen.empty() || seen.back() != rows) {
        seen.push_back(rows);
        at.push_back(std::chrono::duration<double>(f.elapsed()).count());
      }
    };
    fake.set_responder([&](FakePlatform& f, WaitReason) { record(f); });
    const double start = seconds();
    if (c.key_every > 0ms) {
      for (Nanos t = 1ms; t < 1200ms; t += c.key_every) fake.type_at(fake.elapsed() + t, "x");
    }
    quiz.session.question_index = 67;
    const int waits_before = fake.waits();
    draw_question_text(quiz);
    const double took = seconds() - start;
    if (c.key_every == 0ms) {
      // One wake-up for each state seen: none for a blank typed over a blank.
      EXPECT_EQ(fake.waits() - waits_before, static_cast<int>(expected.size()));
    }
    // A key waiting ends the pause after the last character: what it showed is seen here.
    record(fake);
    fake.set_responder(nullptr);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], expected[i]) << "after character " << i + 1;
      if (i > 0) {
        // One pause for every character typed since the state before.
        const double pauses = typed[i] - typed[i - 1];
        EXPECT_GE(at[i] - at[i - 1], 0.010 * pauses) << "the pauses before character " << typed[i];
        EXPECT_LE(at[i] - at[i - 1], 0.020 * pauses) << "the pauses before character " << typed[i];
      }
    }
    // About 70 characters a second: the longest question in under a second and a half.
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 1.5);
    // The pause after the last character leads into the key loop: a key waiting ends it.
    const double last_pause = took - (at.back() - start);
    if (c.key_every > 0ms) {
      EXPECT_LT(last_pause, 0.001);
    } else {
      EXPECT_GE(last_pause, 0.010);
      EXPECT_LE(last_pause, 0.020);
    }
    if (c.key_every > 0ms) {
      EXPECT_GT(console.keys_waiting(), 0u) << "the keys wait for the key loop";
    }
    while (!console.read_key().empty()) {
    }
  }
}

// The status line: counters, bars and the sound switch for counts a session can reach.
TEST_F(QuestionScreen, StatusLineCountersAndBars) {
  struct Case {
    int right, wrong;
    const char* counters;
    int green, red;
  };
  const Case cases[] = {
      {0, 0, "231:000:000", 0, 0},   {12, 3, "231:012:003", 3, 0},   {33, 0, "231:033:000", 10, 0},
      {1, 230, "231:001:230", 0, 69}, {231, 0, "231:231:000", 70, 0}, {0, 231, "231:000:231", 0, 70},
      // Both bars at once: the wrong-answer bar begins where the right-answer bar ends.
      {33, 33, "231:033:033", 10, 10}, {100, 131, "231:100:131", 30, 39}, {4, 227, "231:004:227", 1, 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counters);
    quiz.session.question_number = 1;
    quiz.session.right_count = quiz.session.wrong_count = 0;
    draw_status_line(quiz);  // the fresh track of a first question
    quiz.session.right_count = c.right;
    quiz.session.wrong_count = c.wrong;
    quiz.session.question_number = std::min(c.right + c.wrong + 1, QUESTION_COUNT);
    draw_status_line(quiz);
    const ScreenModel& s = console.screen();
    expect_pieces(s, {{3, 38, c.counters, color::white}});
    for (int column = 5; column <= 74; ++column) {
      const Cell cell = s.cell(23, column);
      const int i = column - 5;
      const ConsoleColor expected = i < c.green ? color::light_green : i < c.green + c.red ? color::light_red : color::light_grey;
      ASSERT_EQ(cell.fg, expected) << column;
      ASSERT_EQ(cell.ch, i < c.green + c.red ? 219 : 177) << column;  // full block, medium shade
    }
  }
}

TEST_F(QuestionScreen, ElapsedTimeFields) {
  struct Case {
    double elapsed;
    const char* text;
  };
  for (const Case c : {Case{59, "00:00:59"}, {60, "00:01:00"}, {3600, "01:00:00"}, {3725.5, "01:02:05"},
                      {36610, "10:10:10"}, {35999, "09:59:59"}}) {
    SCOPED_TRACE(c.text);
    quiz.session.session_start_seconds = console.clock_seconds() - c.elapsed;
    draw_status_line(quiz);
    expect_pieces(console.screen(), {{3, 51, std::string(c.text) + "  ", color::white}});
  }
}

// The time of day beside the elapsed time, two digits each field.
TEST(QuestionScreenClock, TimeOfDayFields) {
  struct Case {
    Nanos time_of_day;
    const char* text;
  };
  for (const Case c : {Case{10h + 10min + 10s + 100ms, "10:10:10"}, {9h + 5min + 3s + 100ms, "09:05:03"},
                       {23h + 59min + 59s + 100ms, "23:59:59"}, {100ms, "00:00:00"}}) {
    SCOPED_TRACE(c.text);
    FakePlatform fake(c.time_of_day);
    Console console(fake);
    Quiz quiz(console);
    console.open_console();
    start_session(quiz);
    draw_status_line(quiz);
    expect_pieces(console.screen(), {{3, 51, std::string("00:00:00  ") + c.text, color::white}});
  }
}

TEST(QuestionScreenMidnight, ElapsedTimeCountsOnAcrossMidnight) {
  FakePlatform fake(23h + 59min + 50s);
  Console console(fake);
  Quiz quiz(console);
  console.open_console();
  start_session(quiz);
  console.delay_seconds(15.1);
  draw_status_line(quiz);
  expect_pieces(console.screen(), {{3, 51, "00:00:15  00:00:05", color::white}});
}

// Keys on the question screen, through the real key loop.
class QuestionKeys : public QuestionScreen {
 protected:
  QuestionOutcome ask(std::string keys) {
    fake.type(std::move(keys));
    quiz.session.question_index = 1;
    return ask_question(quiz);
  }
};

// A fake platform that notes, every time the program looks for input, the sound indicator as
// the program's own screen has it and the keys it has not yet taken.
class LookingPlatform : public FakePlatform {
 public:
  struct Look {
    std::string bytes;  // what this look brought
    std::size_t keys_waiting;
    ConsoleColor indicator;
  };
  std::string read_input() override {
    const std::size_t waiting = console->keys_waiting();
    const ConsoleColor indicator = console->screen().cell(3, 71).fg;
    std::string bytes = FakePlatform::read_input();
    looks.push_back({bytes, waiting, indicator});
    return bytes;
  }
  const Console* console = nullptr;
  std::vector<Look> looks;
};

// F2 shows on the status line in the very pass of the key loop that takes it: the first time
// the program looks for input again after taking the key, the indicator has changed.
TEST(QuestionKeysF2, F2SwitchesTheSoundAndShowsItInTheSamePass) {
  LookingPlatform fake;
  Console console(fake);
  fake.console = &console;
  Quiz quiz(console);
  console.open_console();
  start_session(quiz);
  fake.type_at(3s, testing::F2);
  fake.type_at(4s, testing::F2);
  fake.type_at(5s, testing::F2);
  fake.type_at(6s, "6");
  quiz.session.question_index = 1;
  EXPECT_EQ(ask_question(quiz), QuestionOutcome::answered);
  EXPECT_EQ(quiz.session.sound_on, 0);
  EXPECT_TRUE(fake.tones().empty());

  std::vector<ConsoleColor> after_each_f2;
  for (std::size_t i = 0; i < fake.looks.size(); ++i) {
    if (fake.looks[i].bytes != testing::F2) continue;
    // The key is taken at the first look that finds no key waiting (it may be taken right away).
    std::size_t j = i + 1;
    while (j < fake.looks.size() && fake.looks[j].keys_waiting > 0) ++j;
    ASSERT_LT(j, fake.looks.size());
    after_each_f2.push_back(fake.looks[j].indicator);
  }
  EXPECT_EQ(after_each_f2, (std::vector<ConsoleColor>{color::light_grey, color::white, color::light_grey}));
}

// A question that waits for its answer wakes the machine only when its status line changes:
// twice a second, once for the elapsed time and once for the time of day, whose seconds turn
// at different moments. At every wake-up the screen shows both clocks as they are then.
TEST_F(QuestionKeys, AWaitingQuestionWakesSeldomAndKeepsItsClockCurrent) {
  fake.type_at(20s, "6");
  std::set<std::string> clocks;
  int stale = 0;
  std::string last_shown;
  // Both fields as they must read at `now` seconds of the platform: the session began at
  // 12:00:00 (to within a tick, so the elapsed time may still show one second less).
  const auto right_at = [](double now, const std::string& shown) {
    const auto two = [](long n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; };
    const auto hms = [&](long t) { return two(t / 3600) + ":" + two(t / 60 % 60) + ":" + two(t % 60); };
    const long wall = static_cast<long>(std::floor(now));
    const long e = static_cast<long>(std::floor(now + SECONDS_PER_TICK));
    const std::string time = hms(12 * 3600 + wall);
    return shown == hms(e) + "  " + time || shown == hms(e - 1) + "  " + time;
  };
  fake.set_responder([&](FakePlatform& f, WaitReason reason) {
    if (reason != WaitReason::key) return;  // the answer's mark, after the digit
    const double now = std::chrono::duration<double>(f.elapsed()).count();
    const std::string shown = f.shown().row_text(3, 51, 68);
    clocks.insert(shown);
    // What the last wait showed must have stayed right until this wake-up, and what this one
    // shows must be right now: no wake-up comes late, none finds the clock behind.
    if (!last_shown.empty() && !right_at(now - 1e-6, last_shown)) {
      ++stale;
      ADD_FAILURE() << "woke late at " << now << " s: still " << last_shown;
    }
    if (!right_at(now, shown)) {
      ++stale;
      ADD_FAILURE() << "at " << now << " s: " << shown;
    }
    last_shown = shown;
  });
  quiz.session.question_index = 1;
  draw_question_screen(quiz);
  const int waits_before = fake.waits();
  const double start = seconds();
  EXPECT_EQ(question_key_loop(quiz), QuestionOutcome::answered);
  const double waited = seconds() - start;
  EXPECT_LE(fake.waits() - waits_before, 2 * static_cast<int>(std::ceil(waited)) + 1);
  EXPECT_GE(clocks.size(), 2 * static_cast<std::size_t>(waited) - 1) << "both fields change every second";
  EXPECT_EQ(stale, 0) << "a wake-up found the clock behind";
}

TEST_F(QuestionKeys, OtherKeysAreDroppedAndTheQuestionWaits) {
  // Letters, 0, 8, 9, F3, an arrow and a Cyrillic letter, then the answer.
  EXPECT_EQ(ask("a089\x1bOR\x1b[A\xD0\x94" "6"), QuestionOutcome::answered);
  EXPECT_EQ(quiz.session.right_count, 1);
  EXPECT_EQ(quiz.session.wrong_count, 0);
}

TEST_F(QuestionKeys, OutcomesOfTheKeys) {
  struct Case {
    const char* name;
    std::string keys;
    QuestionOutcome outcome;
  };
  const Case cases[] = {
      {"Enter", testing::ENTER, QuestionOutcome::finish},
      {"LF as Enter", "\n", QuestionOutcome::finish},
      {"Esc", testing::ESC, QuestionOutcome::leave},
      {"F1", testing::F1, QuestionOutcome::help},
      {"F1 of the Linux console", "\x1b[[A", QuestionOutcome::help},
      {"digit", "3", QuestionOutcome::answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.keys), c.outcome);
  }
}

TEST_F(QuestionKeys, ADigitTypedDuringTheTypingAnswersAtTheFirstPoll) {
  fake.type_at(100ms, "6");
  EXPECT_EQ(ask(""), QuestionOutcome::answered);
  expect_pieces(console.screen(), {{10, 5, "Австралийский Союз?", color::light_grey}});
  EXPECT_EQ(quiz.session.right_count, 1);
}

// While the window is too small the notice hides the question: a digit typed then answers
// nothing, the clock runs on, and the question waits as it was for the window to fit again.
TEST_F(QuestionKeys, ADigitTypedWhileTheNoticeShowsAnswersNothing) {
  fake.hide_screen_at(2s, true);
  fake.type_at(3s, "1");  // a wrong answer, had it counted
  fake.type_at(4s, testing::ENTER);
  fake.hide_screen_at(5s, false);
  fake.type_at(7s, "6");
  EXPECT_EQ(ask(""), QuestionOutcome::answered);
  EXPECT_EQ(quiz.session.right_count, 1);
  EXPECT_EQ(quiz.session.wrong_count, 0);
  ASSERT_EQ(fake.tones().size(), 1u);
  EXPECT_GE(fake.tones()[0].at - FakePlatform::START, 7s);
}

TEST_F(QuestionKeys, TwoQuickDigitsAnswerThisQuestionAndTheNext) {
  EXPECT_EQ(ask("61"), QuestionOutcome::answered);
  quiz.session.question_number = 2;
  EXPECT_EQ(ask(""), QuestionOutcome::answered);
  EXPECT_EQ(quiz.session.right_count, 1);
  EXPECT_EQ(quiz.session.wrong_count, 1);
}

// A paste or a runaway sender fills the key queue; the answer typed after it must not wait a
// poll's pause for every key before it.
TEST_F(QuestionKeys, KeysWaitingInTheQueueAreWorkedOffAtOnce) {
  fake.type_at(5s, std::string(Console::KEY_QUEUE_CAPACITY - 1, 'x') + "6");  // a full queue
  EXPECT_EQ(ask(""), QuestionOutcome::answered);
  ASSERT_EQ(fake.tones().size(), 1u);
  EXPECT_LT(fake.tones()[0].at - FakePlatform::START - 5s, 100ms) << "the right answer's tone came late";
  EXPECT_EQ(quiz.session.right_count, 1);
}

// F1, the real help screen, Enter: the same question under the same number, typed anew, with the
// track back under the bars and the counters as they were.
TEST_F(QuestionKeys, HelpThenEnterDrawsTheSameQuestionAgain) {
  quiz.session.question_number = 5;
  quiz.session.right_count = 30;  // a bar of 9 cells
  quiz.session.asked_list[5] = 1;
  EXPECT_EQ(ask(testing::F1), QuestionOutcome::help);
  fake.type("x" + testing::ENTER);
  EXPECT_EQ(show_help_screen(quiz), ScreenOutcome::proceed);
  EXPECT_TRUE(testing::row_is_blank(console.screen(), 10)) << "the help screen cleared the question";
  std::optional<ScreenModel> back;
  fake.set_responder([&](FakePlatform& f, WaitReason reason) {
    if (reason != WaitReason::key || back) return;
    back = f.shown();
    f.type(testing::ESC);
  });
  EXPECT_EQ(ask_question(quiz), QuestionOutcome::leave);
  ASSERT_TRUE(back.has_value()) << "the question never waited for a key";
  expect_pieces(*back, {{3, 5, "ЛУМЕКС", color::yellow},
                        {3, 38, "231:030:000", color::white},
                        {4, 5, RULE, color::white},
                        {7, 5, "Вопрос № 5 ", color::light_cyan},
                        {9, 5, "В какой части света находится", color::light_grey},
                        {10, 5, "Австралийский Союз?", color::light_grey},
                        {23, 5, repeated("█", 9), color::light_green},
                        {23, 14, repeated("▒", 61), color::light_grey}});
  expect_pieces(*back, options_in(color::light_grey));
  EXPECT_EQ(quiz.session.question_index, 1);
  EXPECT_EQ(quiz.session.right_count, 30);
  EXPECT_EQ(quiz.session.wrong_count, 0);
}

}  // namespace
}  // namespace lumeks
