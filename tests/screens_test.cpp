#include <gtest/gtest.h>

#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "support/quiz_fixture.hpp"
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

TEST_F(Screens, TitleAndVersionLines) {
  fake.type(ENTER);
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    expect_pieces(f.shown(), {{13, 37, "ЛУМЕКС", color::yellow}});
    f.type(ENTER);
  });
  EXPECT_EQ(show_title_screen(quiz), ScreenOutcome::proceed);
  EXPECT_TRUE(row_is_blank(console.screen(), 13)) << "cleared on the way out";
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    expect_pieces(f.shown(), {{13, 34, "Версия 1.01", color::light_grey}});
    EXPECT_EQ(f.shown().background(), color::blue);
    f.type(ESC);
  });
  EXPECT_EQ(show_version_screen(quiz), ScreenOutcome::leave);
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
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    expect_pieces(f.shown(), {{3, 28, "ИСПОЛЬЗОВАНИЕ КЛАВИАТУРЫ", color::light_cyan},
                              {6, 5, "<1>...<7>   выбор соответствующего варианта ответа", color::light_grey},
                              {7, 5, "<Enter>     переход к следующему экрану", color::light_grey},
                              {8, 5, "<Esc>       завершение программы", color::light_grey},
                              {9, 5, "<F1>        справка", color::light_grey},
                              {10, 5, "<F2>        включение/выключение звука", color::light_grey}});
    f.type(ESC);
  });
  EXPECT_EQ(show_help_screen(quiz), ScreenOutcome::leave);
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
  const std::string credits = cp866_to_utf8(console.screen().row_text(13));
  EXPECT_NE(credits.find("Спасибо за игру!"), std::string::npos);
  const int length = static_cast<int>(utf8_to_cp866("Спасибо за игру! ЛУМЕКС - географическая викторина, версия 1.01").size());
  EXPECT_EQ(console.screen().row_text(13).find_first_not_of(' ') + 1, static_cast<std::size_t>(centred_column(length)));

  fake.type(ESC);
  start = seconds();
  show_exit_screen(quiz);
  EXPECT_LT(seconds() - start, 0.1);

  fake.leap_at(fake.elapsed() + 1s, 20s);
  show_exit_screen(quiz);  // ends, whatever the leap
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
  fake.set_responder([&](FakePlatform& f, WaitReason) {
    if (testing::row_utf8(f.shown(), 23) == "  УРОКИ ИСПАНСКОГО ЯЗЫКА * 700-12-34" && at_tenth.empty()) {
      for (int row = 1; row <= SCREEN_ROWS; ++row) at_tenth.push_back(testing::row_utf8(f.shown(), row));
    }
  });
  const double start = seconds();
  EXPECT_EQ(show_advertisement_screen(quiz), ScreenOutcome::proceed);
  EXPECT_GT(seconds() - start, 3.0 + 34 * 0.93);
  EXPECT_LE(seconds() - start, 4.0 + 34 * 0.99);
  for (int row = 1; row <= SCREEN_ROWS; ++row) EXPECT_TRUE(row_is_blank(console.screen(), row)) << row;
  ASSERT_EQ(at_tenth.size(), 25u);
  EXPECT_EQ(at_tenth[11], "  ЧАСТНЫЕ ОБЪЯВЛЕНИЯ");
  for (int i = 0; i < AD_LINE_COUNT; ++i) EXPECT_EQ(at_tenth[static_cast<std::size_t>(13 + i)], cp866_to_utf8(AD_LINES[static_cast<std::size_t>(i)]));
  EXPECT_EQ(at_tenth[24], "");
  EXPECT_EQ(console.screen().foreground(), color::light_grey);
}

TEST_F(Advertisements, CutShortByEnterOrEsc) {
  struct Case {
    const char* name;
    Nanos at;  // from the start of the screen
    std::string key;
    ScreenOutcome outcome;
    int lines_written;  // advertisement lines on the screen when it returns; -1: the banner
  };
  const Case cases[] = {
      {"Esc during the banner", 1s, ESC, ScreenOutcome::leave, -1},
      {"Enter during the banner", 1s, ENTER, ScreenOutcome::proceed, 10},
      {"Enter during the heading's pause", 4500ms, ENTER, ScreenOutcome::proceed, 0},
      {"Esc during the third line's pause", 7400ms, ESC, ScreenOutcome::leave, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.type_at(fake.elapsed() + c.at, c.key);
    // "Enter during the banner" rolls the page in full; keep it from being cut.
    const ScreenOutcome outcome = show_advertisement_screen(quiz);
    EXPECT_EQ(outcome, c.outcome);
    int lines = 0;
    for (int row = 1; row <= SCREEN_ROWS; ++row) lines += testing::row_utf8(console.screen(), row).find("700-") != std::string::npos;
    if (c.lines_written < 0) {
      expect_pieces(console.screen(), {{13, 31, "ЭЛЕКТРОННАЯ ГАЗЕТА", color::yellow}});
    } else if (c.lines_written == 10) {
      EXPECT_EQ(lines, 0) << "rolled to the end";
    } else {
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
