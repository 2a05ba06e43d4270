#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "support/quiz_fixture.hpp"
#include "support/quiz_record.hpp"
#include "support/scripted_user.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;
using testing::ENTER;
using testing::ESC;
using testing::expect_pieces;
using testing::F1;
using testing::F2;
using testing::row_is_blank;

class Screens : public testing::QuizFixture {
 protected:
  explicit Screens(Nanos time_of_day = 12h + 500ms) : QuizFixture(time_of_day) {}
};

class ScreensNearMidnight : public Screens {
 protected:
  ScreensNearMidnight() : Screens(24h - 1500ms) {}
};

// Each screen is looked at while it holds, as the user sees it, and then left with a key.
TEST_F(Screens, TitleAndVersionLines) {
  int looks = 0;
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    ++looks;
    expect_pieces(f.shown(), {{13, 37, "ЛУМЕКС", color::yellow}});
    EXPECT_EQ(f.shown().background(), color::blue);
    f.type(ENTER);
  });
  EXPECT_EQ(show_title_screen(quiz), ScreenOutcome::proceed);
  EXPECT_EQ(looks, 1) << "the title was looked at once, while it held";
  EXPECT_TRUE(row_is_blank(console.screen(), 13)) << "cleared on the way out";
  looks = 0;
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    ++looks;
    expect_pieces(f.shown(), {{13, 34, "Версия 1.01", color::light_grey}});
    EXPECT_EQ(f.shown().background(), color::blue);
    // Once: a second ESC within the first one's pause would make them Alt+Esc.
    if (looks == 1) f.type(ESC);
  });
  EXPECT_EQ(show_version_screen(quiz), ScreenOutcome::leave);
  EXPECT_GE(looks, 1) << "the version was never looked at while it held";
  expect_pieces(console.screen(), {{13, 34, "Версия 1.01", color::light_grey}});
}

// Holds end at the fourth change of the whole second, or at once on a waiting key.
TEST_F(Screens, HoldLastsMoreThanThreeAndAtMostFourSeconds) {
  struct Case {
    const char* name;
    std::string waiting;
    ScreenOutcome outcome;
    double low, high;
  };
  const Case cases[] = {
      {"no key", "", ScreenOutcome::proceed, 3.0, 4.0},
      {"a waiting Enter", ENTER, ScreenOutcome::proceed, 0, 0},
      {"a waiting Esc", ESC, ScreenOutcome::leave, 0, 0.05},
      {"other keys are dropped", "x" + F1 + "5", ScreenOutcome::proceed, 3.0, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.type(c.waiting);
    const double start = seconds();
    EXPECT_EQ(hold_screen(quiz), c.outcome);
    EXPECT_GE(seconds() - start, c.low);
    EXPECT_LE(seconds() - start, c.high);
  }
}

// The clock is read before the key in each pass, and a key read in the pass that reaches the
// fourth second still decides. Three keys come at the very moment of the fourth change of the
// whole second: the pass that began before it takes the letter, and the next pass, which finds
// the time up, takes the Esc, and leaves.
TEST_F(Screens, AKeyReadInThePassThatReachesFourSecondsDecides) {
  const Nanos opened_at = 12h + 500ms;  // the fixture's time of day; the hold starts at once
  const std::int64_t start_tick = tick_at(opened_at + fake.elapsed());
  const double start_second = std::floor(tick_seconds(start_tick));
  std::int64_t fourth = start_tick;
  while (std::floor(tick_seconds(fourth)) - start_second < HOLD_SECONDS) ++fourth;
  const Nanos runs_out = tick_start(fourth) - opened_at;
  // A letter and a lone Esc whose pause ends just then (Esc and a key at once are an Alt chord,
  // so the Esc comes on its own): the letter is taken in a pass before, the Esc in the pass
  // that finds the time up.
  fake.type_at(runs_out - KeyDecoder::ESC_TIMEOUT, "x\x1b");
  EXPECT_EQ(hold_screen(quiz), ScreenOutcome::leave);
  EXPECT_EQ(fake.elapsed(), runs_out);
  EXPECT_EQ(console.keys_waiting(), 0u);
}

TEST_F(ScreensNearMidnight, HoldAcrossMidnightStillEnds) {
  const double start = seconds();
  EXPECT_EQ(hold_screen(quiz), ScreenOutcome::proceed);
  EXPECT_GT(seconds() - start, 3.0);
  EXPECT_LE(seconds() - start, 4.0);
}

TEST_F(Screens, HoldEndsWhenTheClockLeapsPastItsLimit) {
  fake.leap_at(fake.elapsed() + 1s, 10s);
  const double start = seconds();
  EXPECT_EQ(hold_screen(quiz), ScreenOutcome::proceed);
  EXPECT_LE(seconds() - start, 11.1);
}

TEST_F(Screens, HelpScreenIgnoresAllButEnterAndEsc) {
  fake.type("x" + F1 + F2 + "5" + ENTER);
  EXPECT_EQ(show_help_screen(quiz), ScreenOutcome::proceed);
  EXPECT_EQ(quiz.session.sound_on, 1) << "F2 does nothing here";
  expect_pieces(console.screen(), {{23, 5, std::string("▒"), color::light_grey}});
  EXPECT_TRUE(row_is_blank(console.screen(), 3));
  bool typed = false;
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    expect_pieces(f.shown(), {{3, 28, "ИСПОЛЬЗОВАНИЕ КЛАВИАТУРЫ", color::light_cyan},
                              {6, 5, "<1>...<7>   выбор соответствующего варианта ответа", color::light_grey},
                              {7, 5, "<Enter>     переход к следующему экрану", color::light_grey},
                              {8, 5, "<Esc>       завершение программы", color::light_grey},
                              {9, 5, "<F1>        справка", color::light_grey},
                              {10, 5, "<F2>        включение/выключение звука", color::light_grey}});
    // Once: a second ESC within the first one's pause would make them Alt+Esc.
    if (!typed) f.type(ESC);
    typed = true;
  });
  EXPECT_EQ(show_help_screen(quiz), ScreenOutcome::leave);
}

// The help screen as the user finds it, row by row against the record: its lines in their places
// and colours, every other row and column blank, the background the session's blue.
TEST_F(Screens, HelpScreenShowsTheRecordedLinesAndNothingElse) {
  std::optional<ScreenModel> seen;
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    // One Esc: another typed straight after it would make the two one Alt+Esc.
    if (seen) return;
    seen = f.shown();
    f.type(ESC);
  });
  EXPECT_EQ(show_help_screen(quiz), ScreenOutcome::leave);
  ASSERT_TRUE(seen.has_value()) << "the help screen never waited for a key";
  EXPECT_EQ(seen->background(), color::blue);
  for (int row = 1; row <= SCREEN_ROWS; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    std::string want(SCREEN_COLUMNS, ' ');
    const testing::RecordedLine* line = nullptr;
    for (const testing::RecordedLine& recorded : testing::HELP_RECORD) {
      if (recorded.row == row) line = &recorded;
    }
    if (line != nullptr) {
      const std::string text = utf8_to_cp866(line->text);
      want.replace(static_cast<std::size_t>(line->column - 1), text.size(), text);
    }
    EXPECT_EQ(cp866_to_utf8(seen->row_text(row)), cp866_to_utf8(want));
    if (line == nullptr) continue;
    for (int column = 1; column <= SCREEN_COLUMNS; ++column) {
      if (want[static_cast<std::size_t>(column - 1)] == ' ') continue;
      EXPECT_EQ(seen->cell(row, column).fg, line->colour) << "column " << column;
    }
  }
}

TEST_F(Screens, ResultsScreenWaitsForEnterOrEsc) {
  quiz.session.right_count = 104;  // 45 %
  fake.type(F1 + F2 + "7" + ESC);
  EXPECT_EQ(show_results_screen(quiz), ScreenOutcome::leave);
  expect_pieces(console.screen(), {{12, 32, "ВАШИ РЕЗУЛЬТАТЫ", color::light_cyan},
                                   {14, 21, "Вы правильно ответили на 45% вопросов.", color::light_grey}});
}

// The countdown as the user sees it, sampled at every pass.
struct Countdown {
  std::vector<std::string> shown;  // distinct lines, in order
  void watch(FakePlatform& fake) {
    fake.set_responder([this](FakePlatform& f, WaitReason) {
      const std::string line = f.shown().row_text(14);
      if (shown.empty() || shown.back() != line) shown.push_back(line);
    });
  }
  // The line the terminal was left with, when the prompt has ended without a wait after it.
  void finish(FakePlatform& fake) {
    const std::string line = fake.shown().row_text(14);
    if (shown.empty() || shown.back() != line) shown.push_back(line);
  }
  std::string number(std::size_t i) const {
    const std::string line = cp866_to_utf8(shown[i]);
    const std::string head = " Автоматическое завершение через ";
    const auto at = line.find(head);
    return line.substr(at + head.size(), line.find(' ', at + head.size()) - at - head.size());
  }
};

TEST_F(Screens, PromptCountsDownToZeroAndEnds) {
  Countdown countdown;
  countdown.watch(fake);
  const double start = seconds();
  EXPECT_FALSE(show_continue_prompt(quiz));
  countdown.finish(fake);
  EXPECT_GT(seconds() - start, 59.0);
  EXPECT_LE(seconds() - start, 60.0);
  ASSERT_EQ(countdown.shown.size(), 61u);
  EXPECT_EQ(countdown.number(0), "60");
  EXPECT_EQ(countdown.number(50), "10");
  EXPECT_EQ(countdown.number(51), "9");
  EXPECT_EQ(countdown.number(60), "0");
  expect_pieces(console.screen(),
                {{13, 10, "Для продолжения работы нажмите <Enter>, для завершения - <Esc>.", color::light_grey},
                 {14, 20, " Автоматическое завершение через 0 сек.. ", color::light_grey}});
  EXPECT_EQ(console.screen().cell(14, 61).ch, ' ') << "the longer line's trailing blank";
  EXPECT_EQ(console.screen().cell(14, 62).ch, ' ');
}

TEST_F(ScreensNearMidnight, PromptCountsDownAcrossMidnight) {
  Countdown countdown;
  countdown.watch(fake);
  EXPECT_FALSE(show_continue_prompt(quiz));
  countdown.finish(fake);
  EXPECT_EQ(countdown.shown.size(), 61u);
  EXPECT_EQ(countdown.number(60), "0");
}

TEST_F(ScreensNearMidnight, ExitPauseAcrossMidnightStillEnds) {
  const double start = seconds();
  show_exit_screen(quiz);
  EXPECT_GT(seconds() - start, 3.0);
  EXPECT_LE(seconds() - start, 4.0);
}

TEST_F(Screens, PromptNeverShowsANumberBelowZeroWhenTheClockLeaps) {
  Countdown countdown;
  countdown.watch(fake);
  fake.leap_at(fake.elapsed() + 58200ms, 30s);
  EXPECT_FALSE(show_continue_prompt(quiz));
  countdown.finish(fake);
  EXPECT_EQ(countdown.number(countdown.shown.size() - 1), "0");
  for (std::size_t i = 0; i < countdown.shown.size(); ++i) EXPECT_NE(countdown.number(i)[0], '-');
}

TEST_F(Screens, PromptKeys) {
  struct Case {
    const char* name;
    std::string keys;
    bool new_session;
  };
  const Case cases[] = {
      {"waiting Enter", ENTER, true},
      {"waiting Esc", ESC, false},
      {"F1, F2 and letters are dropped", F1 + F2 + "q" + ENTER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.type(c.keys);
    const double start = seconds();
    EXPECT_EQ(show_continue_prompt(quiz), c.new_session);
    EXPECT_LT(seconds() - start, 0.1);
  }
}

TEST_F(Screens, ExitScreenEndsOnlyByEscOrItsPause) {
  fake.type(ENTER + "x");
  double start = seconds();
  show_exit_screen(quiz);
  EXPECT_GT(seconds() - start, 3.0) << "Enter does not shorten it";
  EXPECT_LE(seconds() - start, 4.0);
  // 63 characters: (80 - 63) / 2 = 8.5, and the half goes to the even 8.
  expect_pieces(console.screen(),
                {{13, 8, "Спасибо за игру! ЛУМЕКС - географическая викторина, версия 1.01", color::light_grey}});
  EXPECT_EQ(console.screen().row_text(13, 1, 7), std::string(7, ' '));

  fake.type(ESC);
  start = seconds();
  show_exit_screen(quiz);
  EXPECT_LT(seconds() - start, 0.1);

  // A leap past the pause (a suspended machine) ends it at the first look after the leap.
  fake.leap_at(fake.elapsed() + 1s, 20s);
  start = seconds();
  show_exit_screen(quiz);
  EXPECT_GE(seconds() - start, 21.0);
  EXPECT_LT(seconds() - start, 21.1);
}

class Advertisements : public Screens {
 protected:
  // The rows of the page once every step has been written.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int row = 1; row <= SCREEN_ROWS; ++row) out.push_back(testing::row_utf8(console.screen(), row));
    return out;
  }
};

TEST_F(Advertisements, RollToTheEndAndLeaveTheScreenEmpty) {
  std::vector<std::string> at_tenth;
  std::optional<ScreenModel> tenth_screen;
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    if (testing::row_utf8(f.shown(), 23) == testing::AD_LINE_RECORD[9] && at_tenth.empty()) {
      for (int row = 1; row <= SCREEN_ROWS; ++row) at_tenth.push_back(testing::row_utf8(f.shown(), row));
      tenth_screen = f.shown();
    }
  });
  const double start = seconds();
  EXPECT_EQ(show_advertisement_screen(quiz), ScreenOutcome::proceed);
  EXPECT_GT(seconds() - start, 3.0 + 34 * 0.93);
  EXPECT_LE(seconds() - start, 4.0 + 34 * 0.99);
  for (int row = 1; row <= SCREEN_ROWS; ++row) EXPECT_TRUE(row_is_blank(console.screen(), row)) << row;
  ASSERT_EQ(at_tenth.size(), 25u);
  EXPECT_EQ(at_tenth[11], "  ЧАСТНЫЕ ОБЪЯВЛЕНИЯ");
  for (int i = 0; i < AD_LINE_COUNT; ++i) {
    EXPECT_EQ(at_tenth[static_cast<std::size_t>(13 + i)], testing::AD_LINE_RECORD[static_cast<std::size_t>(i)]) << i + 1;
  }
  EXPECT_EQ(at_tenth[24], "");
  // The heading light cyan, the lines light grey, all on blue.
  std::vector<testing::Piece> colours = {{12, 1, "  ЧАСТНЫЕ ОБЪЯВЛЕНИЯ", color::light_cyan}};
  for (int i = 0; i < AD_LINE_COUNT; ++i) {
    colours.push_back({14 + i, 1, std::string(testing::AD_LINE_RECORD[static_cast<std::size_t>(i)]), color::light_grey});
  }
  expect_pieces(*tenth_screen, colours);
  EXPECT_EQ(tenth_screen->background(), color::blue);
  EXPECT_EQ(console.screen().foreground(), color::light_grey);
}

TEST_F(Advertisements, CutShortByEnterOrEsc) {
  struct Case {
    const char* name;
    // The key is typed half a second after this many advertisement lines are first on the screen
    // (0: the heading; -1: the banner, i.e. the start of the screen). The hold before the page
    // lasts 3 to 4 s, by where in its second it begins, so a fixed moment could miss the pause.
    int after_lines;
    std::string key;
    ScreenOutcome outcome;
    int lines_written;  // advertisement lines written when it returns; -1: the banner
  };
  const Case cases[] = {
      {"Esc during the banner", -1, ESC, ScreenOutcome::leave, -1},
      {"Enter during the banner", -1, ENTER, ScreenOutcome::proceed, 33},
      {"Enter during the heading's pause", 0, ENTER, ScreenOutcome::proceed, 0},
      {"Esc during the third line's pause", 3, ESC, ScreenOutcome::leave, 3},
      // One key a step: the two letters take a step each, so the Enter ends the page two lines on.
      {"two letters and Enter during the third line's pause", 3, "ab" + ENTER, ScreenOutcome::proceed, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool typed = false;
    const auto type_key = [&](FakePlatform& f) {
      f.type_at(f.elapsed() + 500ms, c.key);
      typed = true;
    };
    if (c.after_lines < 0) type_key(fake);
    // Every line the page wrote, seen on row 23 during its pause, and whether the heading showed.
    std::vector<std::string> rolled;
    bool heading_seen = false;
    fake.set_responder([&](FakePlatform& f, WaitReason) {
      heading_seen = heading_seen || f.shown().row_text(24).find("ЧАСТНЫЕ ОБЪЯВЛЕНИЯ"_cp) != std::string::npos ||
                     f.shown().row_text(22).find("ЧАСТНЫЕ ОБЪЯВЛЕНИЯ"_cp) != std::string::npos;
      const std::string newest = testing::row_utf8(f.shown(), 23);
      if (newest.find("700-") != std::string::npos && (rolled.empty() || rolled.back() != newest)) {
        rolled.push_back(newest);
      }
      if (!typed && heading_seen && static_cast<int>(rolled.size()) == c.after_lines) type_key(f);
    });
    const double start = seconds();
    const ScreenOutcome outcome = show_advertisement_screen(quiz);
    fake.set_responder(nullptr);
    EXPECT_EQ(outcome, c.outcome);
    if (c.lines_written < 0) {
      expect_pieces(console.screen(), {{13, 31, "ЭЛЕКТРОННАЯ ГАЗЕТА", color::yellow}});
      EXPECT_FALSE(heading_seen);
      EXPECT_TRUE(rolled.empty());
      continue;
    }
    EXPECT_TRUE(heading_seen);
    const std::size_t ads = static_cast<std::size_t>(std::min(c.lines_written, AD_LINE_COUNT));
    EXPECT_EQ(rolled, std::vector<std::string>(testing::AD_LINE_RECORD.begin(), testing::AD_LINE_RECORD.begin() + ads));
    if (c.lines_written == 33) {
      // The banner cut short, then the heading's pause and 33 steps of a second each.
      EXPECT_GT(seconds() - start, 1 + 34 * 0.93);
      for (int row = 1; row <= SCREEN_ROWS; ++row) EXPECT_TRUE(row_is_blank(console.screen(), row)) << row;
    } else {
      int lines = 0;
      for (int row = 1; row <= SCREEN_ROWS; ++row) {
        lines += testing::row_utf8(console.screen(), row).find("700-") != std::string::npos;
      }
      EXPECT_EQ(lines, c.lines_written);
    }
  }
}

TEST(AdvertisementsAndPrompt, EnterDuringTheLastPauseStartsANewSessionAtOnce) {
  FakePlatform fake;
  Console console(fake);
  Quiz quiz(console);
  console.open_console();
  fake.type(ENTER);  // ends the banner at once
  // The 33rd line is written after 1 + 32 pauses; an Enter in its pause waits for the prompt.
  fake.type_at(33500ms, ENTER);
  EXPECT_EQ(show_advertisement_screen(quiz), ScreenOutcome::proceed);
  const Nanos before = fake.now();
  EXPECT_TRUE(show_continue_prompt(quiz));
  EXPECT_LT(fake.now() - before, 100ms);
}

}  // namespace
}  // namespace lumeks
