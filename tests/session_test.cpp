#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "console/cp866.hpp"
#include "console/idle_limit.hpp"
#include "question_screen/question_screen.hpp"
#include "screens/screens.hpp"
#include "session/run_states.hpp"
#include "session/main_line.hpp"
#include "support/quiz_fixture.hpp"
#include "support/scripted_user.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;
using testing::ENTER;
using testing::ESC;
using testing::F1;
using testing::F2;
using testing::row_utf8;
using testing::ScriptedUser;
using testing::Shown;

struct WholeRun {
  explicit WholeRun(Nanos time_of_day = 12h) : fake(time_of_day), console(fake), user(fake) {}
  void run() { run_program(console); }
  FakePlatform fake;
  Console console;
  ScriptedUser user;
};

std::string wrong_answer(AnswerCode right) { return std::to_string(right == 1 ? 2 : 1); }

TEST(WholeSession, AllRightAsksEveryQuestionOnceAndShowsOneHundredPercent) {
  WholeRun run;
  run.run();
  ASSERT_EQ(run.user.asked.size(), 1u);
  const std::vector<int>& asked = run.user.asked[0];
  EXPECT_EQ(asked.size(), 231u);
  EXPECT_EQ(std::set<int>(asked.begin(), asked.end()).size(), 231u) << "no question twice";
  ASSERT_EQ(run.user.results.size(), 1u);
  EXPECT_EQ(run.user.results[0].first, "Вы правильно ответили на 100% вопросов.");
  EXPECT_EQ(run.user.results[0].second, 20);
  // At the last question 230 right answers have been counted: 69 green cells.
  const ScreenModel& last = run.user.question_screens.at(231);
  EXPECT_EQ(row_utf8(last, 3, 38, 48), "231:230:000");
  EXPECT_EQ(last.cell(23, 73).fg, color::light_green);
  EXPECT_EQ(last.cell(23, 74).ch, PROGRESS_TRACK_CHAR);
  EXPECT_TRUE(run.fake.left());
  EXPECT_EQ(run.fake.shown().background(), color::black);
}

TEST(WholeSession, ResultsDependOnTheRightAnswersAlone) {
  struct Case {
    int right;  // the first `right` questions are answered right, the rest wrong
    const char* sentence;
    int column;
  };
  const Case cases[] = {
      {0, "Вы правильно ответили на 0% вопросов.", 22},
      {1, "Вы правильно ответили менее чем на 1% вопросов.", 16},
      {2, "Вы правильно ответили менее чем на 1% вопросов.", 16},
      {3, "Вы правильно ответили на 1% вопросов.", 22},
      {116, "Вы правильно ответили на 50% вопросов.", 21},
      {230, "Вы правильно ответили на 99% вопросов.", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    WholeRun run;
    run.user.answer = [&](int number, AnswerCode right) {
      return number <= c.right ? std::to_string(right) : wrong_answer(right);
    };
    run.run();
    ASSERT_EQ(run.user.results.size(), 1u);
    EXPECT_EQ(run.user.results[0].first, c.sentence);
    EXPECT_EQ(run.user.results[0].second, c.column);
    EXPECT_EQ(run.user.asked[0].size(), 231u);
  }
}

TEST(WholeSession, EnterOnTheFirstQuestionGoesToTheResults) {
  WholeRun run;
  run.user.answer = [](int, AnswerCode) { return ENTER; };
  run.run();
  EXPECT_EQ(run.user.asked[0].size(), 1u);
  ASSERT_EQ(run.user.results.size(), 1u);
  EXPECT_EQ(run.user.results[0].first, "Вы правильно ответили на 0% вопросов.");
}

// With an idle limit, a run that sees no key for that long goes to the exit screen and ends, as
// Esc on the last prompt would; every key, one that does nothing here included, starts the
// count again. Without one, a question waits as long as it is left.
TEST(WholeSession, AnIdleLimitEndsARunLeftWithoutAKey) {
  struct Case {
    const char* name;
    std::optional<Nanos> limit;
    std::vector<Nanos> keys_at;  // "x", a key the question drops
    std::optional<Nanos> idle_at;  // when the limit passes
  };
  const Case cases[] = {
      {"off", std::nullopt, {}, std::nullopt},
      {"30 minutes", 30min, {}, 30min},
      {"3 seconds, on the title", 3s, {}, 3s},
      {"kept alive by keys", 30min, {20min, 40min}, 70min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeRun run;
    run.fake.set_time_limit(3h);
    run.console.set_idle_limit(c.limit);
    run.user.answer = [](int, AnswerCode) { return std::string(); };
    for (const Nanos at : c.keys_at) run.fake.type_at(at, "x");
    if (!c.idle_at) {
      EXPECT_THROW(run.run(), ScriptEnded) << "ended by itself";
      continue;
    }
    run.run();
    EXPECT_TRUE(run.fake.left());
    const std::vector<Shown>& screens = run.user.screens;
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(screens.back(), Shown::exit);
    EXPECT_EQ(std::find(screens.begin(), screens.end(), Shown::prompt), screens.end()) << "no prompt on the way";
    // Then the exit screen's pause of whole seconds: three and a bit, four at most.
    EXPECT_GE(run.fake.elapsed(), *c.idle_at + 3s);
    EXPECT_LE(run.fake.elapsed(), *c.idle_at + std::chrono::seconds(EXIT_PAUSE_SECONDS));
  }
}

TEST(IdleLimitSetting, MinutesAsADecimalNumber) {
  struct Case {
    const char* text;
    bool valid;
    std::optional<Nanos> limit;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt}, {"", true, std::nullopt},    {"0", true, std::nullopt},
      {"0.0", true, std::nullopt},   {"30", true, 30min},         {"0.05", true, 3s},
      {"1.5", true, 90s},            {".5", true, 30s},           {"2.", true, 2min},
      {"-1", false, std::nullopt},   {"30m", false, std::nullopt}, {"1,5", false, std::nullopt},
      {" 30", false, std::nullopt},  {".", false, std::nullopt},  {"1.2.3", false, std::nullopt},
      {"9999999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "unset");
    const IdleLimit got = idle_limit_from(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.limit, c.limit);
  }
}

// A paste of digits at a question answers only as many questions as the key queue holds; an Esc
// typed after it is read after those, not after the whole paste.
TEST(WholeSession, APasteOfDigitsCostsAtMostAQueueOfAnswersBeforeEsc) {
  WholeRun run;
  run.user.answer = [&](int number, AnswerCode) -> std::string {
    if (number != 1) return "";
    run.fake.type_at(run.fake.elapsed() + 100ms, ESC);
    return std::string(300, '1');
  };
  run.run();
  const std::vector<Shown>& screens = run.user.screens;
  EXPECT_NE(std::find(screens.begin(), screens.end(), Shown::prompt), screens.end()) << "Esc was not obeyed";
  EXPECT_EQ(std::find(screens.begin(), screens.end(), Shown::results), screens.end());
  ASSERT_EQ(run.user.asked.size(), 1u);
  // The questions answered, and the one Esc left.
  EXPECT_LE(run.user.asked[0].size(), Console::KEY_QUEUE_CAPACITY + 1);
  EXPECT_LE(Console::KEY_QUEUE_CAPACITY, 15u) << "the PC's keyboard held 15 keys";
}

// Esc on every screen it can leave drops the rest of the session and brings the prompt.
TEST(WholeSession, EscFromEachScreenArrivesAtThePrompt) {
  struct Case {
    Shown where;
    std::vector<Shown> expected;
  };
  const Case cases[] = {
      {Shown::title, {Shown::title, Shown::prompt, Shown::exit}},
      {Shown::version, {Shown::title, Shown::version, Shown::prompt, Shown::exit}},
      {Shown::question, {Shown::title, Shown::version, Shown::question, Shown::prompt, Shown::exit}},
      {Shown::help, {Shown::title, Shown::version, Shown::question, Shown::help, Shown::prompt, Shown::exit}},
      {Shown::results, {Shown::title, Shown::version, Shown::question, Shown::results, Shown::prompt, Shown::exit}},
      {Shown::banner,
       {Shown::title, Shown::version, Shown::question, Shown::results, Shown::banner, Shown::prompt, Shown::exit}},
      {Shown::ads,
       {Shown::title, Shown::version, Shown::question, Shown::results, Shown::banner, Shown::ads, Shown::prompt,
        Shown::exit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.where));
    WholeRun run;
    run.user.answer = [&](int, AnswerCode) {
      if (c.where == Shown::question) return ESC;
      if (c.where == Shown::help) return F1;
      return ENTER;
    };
    run.user.at_screen = [&](Shown screen, int) -> std::string {
      if (screen == c.where) return ESC;
      if (screen == Shown::prompt) return ESC;
      if (screen == Shown::results || screen == Shown::title || screen == Shown::version) return ENTER;
      return "";
    };
    run.run();
    EXPECT_EQ(run.user.screens, c.expected);
    const bool results_shown = c.where == Shown::results || c.where == Shown::banner || c.where == Shown::ads;
    EXPECT_EQ(run.user.results.size(), results_shown ? 1u : 0u);
  }
}

// The first session answers two questions right and one wrong before it ends, so that counters
// or a question number carried over would show in the second.
TEST(WholeSession, EnterOnThePromptStartsANewSessionWithTheSoundSwitchKept) {
  WholeRun run;
  run.user.answer = [&](int number, AnswerCode right) -> std::string {
    if (run.user.session() > 1) return ENTER;
    // The sound is switched off at the first question, before its answer.
    if (number == 1) return F2 + std::to_string(right);
    if (number == 2) return wrong_answer(right);
    if (number == 3) return std::to_string(right);
    return ENTER;
  };
  run.user.at_screen = [](Shown screen, int session) -> std::string {
    if (screen == Shown::prompt) return session < 2 ? ENTER : ESC;
    if (screen == Shown::results) return ENTER;
    return "";
  };
  run.run();
  ASSERT_EQ(run.user.asked.size(), 2u);
  EXPECT_EQ(run.user.asked[0].size(), 4u);
  EXPECT_EQ(run.user.asked[1].size(), 1u);
  // Only the first session reached question 4: its counters stand there.
  EXPECT_EQ(row_utf8(run.user.question_screens.at(4), 3, 38, 48), "231:002:001");
  const ScreenModel& second = run.user.question_screens.at(1);  // the second session's first question
  EXPECT_EQ(row_utf8(second, 3, 71, 74), "ЗВУК");
  EXPECT_EQ(second.cell(3, 71).fg, color::light_grey) << "the sound stays off in the new session";
  EXPECT_EQ(row_utf8(second, 3, 38, 48), "231:000:000");
  EXPECT_EQ(row_utf8(second, 7, 5, 16), "Вопрос № 1");
  ASSERT_EQ(run.user.results.size(), 2u);
  EXPECT_EQ(run.user.results[1].first, "Вы правильно ответили на 0% вопросов.");
}

TEST(WholeSession, ANewSessionAsksInANewOrder) {
  WholeRun run;
  run.user.at_screen = [](Shown screen, int session) -> std::string {
    if (screen == Shown::prompt) return session < 2 ? ENTER : ESC;
    if (screen == Shown::results) return ESC;
    return "";
  };
  run.run();
  ASSERT_EQ(run.user.asked.size(), 2u);
  EXPECT_EQ(run.user.asked[1].size(), 231u);
  EXPECT_NE(run.user.asked[0], run.user.asked[1]);
}

TEST(WholeSession, TonesSoundOnlyWhileTheSoundIsOn) {
  WholeRun run;
  run.user.answer = [&](int number, AnswerCode right) {
    if (number == 1) return std::to_string(right);           // 400 Hz
    if (number == 2) return wrong_answer(right);             // 300 Hz
    if (number == 3) return F2 + std::to_string(right);      // silent
    return ENTER;
  };
  run.run();
  ASSERT_EQ(run.fake.tones().size(), 2u);
  EXPECT_EQ(run.fake.tones()[0].tone.hz, 400);
  EXPECT_EQ(run.fake.tones()[1].tone.hz, 300);
}

// The order in which questions are drawn for a fixed seed, worked out by hand from the
// generator's rule (state = state * 134775813 + 1 modulo 2^32, seeded with the bits of the seed
// as a single-precision number; candidate = 1 + floor((state >> 1) / 2^31 * 231)) and a list of
// the questions asked: seed 12345 draws 96 again for question 12, and the draw after it is used.
TEST(ChooseQuestion, DrawsAgainUntilAQuestionNotAskedBeforeForAFixedSeed) {
  FakePlatform fake;
  Console console(fake);
  Quiz quiz(console);
  console.open_console();
  reset_session(quiz);
  console.seed_random(12345.0);
  const std::vector<int> expected = {221, 228, 170, 78, 17, 148, 52, 67, 60, 96, 29, 164,
                                     6,   36,  219, 86, 195, 112, 187, 25, 190, 51, 169, 69};
  std::vector<int> drawn;
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    quiz.session.question_number = static_cast<int>(n);
    choose_question(quiz);
    drawn.push_back(quiz.session.question_index);
    EXPECT_EQ(quiz.session.asked_list[n], quiz.session.question_index);
  }
  EXPECT_EQ(drawn, expected);
  EXPECT_EQ(quiz.session.asked_list[expected.size() + 1], 0);
}

// The run seeds the generator once from the clock: at 12:00:00 the timer reads tick 786520,
// 43199.9989 seconds, and that seed, worked out by hand as above, asks these questions first
// (93 comes again for question 14 and is drawn anew). The timer's phase is drawn apart from the
// generator: a run whose clock lags by it reads 12:00:00 that much later, and asks the same.
TEST(WholeSession, TheGeneratorIsSeededFromTheTimer) {
  for (const Nanos phase : {Nanos{0}, Nanos{30ms}, tick_start(1) - 1ns}) {
    SCOPED_TRACE(phase.count());
    WholeRun run(12h + phase);
    run.fake.set_tick_phase(phase);
    run.user.answer = [](int number, AnswerCode right) { return number < 16 ? std::to_string(right) : ENTER; };
    run.run();
    ASSERT_EQ(run.user.asked.size(), 1u);
    EXPECT_EQ(run.user.asked[0],
              (std::vector<int>{93, 23, 113, 183, 124, 141, 27, 156, 130, 126, 136, 139, 147, 134, 127, 104}));
  }
}

// The session clock starts with the session, before the title and version screens: left to run
// out (more than 3 and at most 4 seconds each), they are counted in the first question's time,
// with the typing of its text (well under two seconds).
TEST(WholeSession, TheSessionClockIncludesTheTitleAndVersionScreens) {
  WholeRun run;
  run.user.answer = [](int, AnswerCode) { return ENTER; };
  run.run();
  const std::string elapsed = row_utf8(run.user.question_screens.at(1), 3, 51, 58);
  EXPECT_GE(elapsed, "00:00:06");
  EXPECT_LE(elapsed, "00:00:09");
}

// The run ends on a cleared screen in light grey on black, and that is the last frame shown.
TEST(WholeSession, TheLastFrameIsClearedLightGreyOnBlack) {
  WholeRun run;
  run.user.answer = [](int, AnswerCode) { return ESC; };
  run.run();
  EXPECT_TRUE(run.fake.left());
  const ScreenModel& last = run.fake.shown();
  EXPECT_EQ(last.background(), color::black);
  EXPECT_EQ(last.foreground(), color::light_grey);
  for (int row = 1; row <= SCREEN_ROWS; ++row) EXPECT_TRUE(testing::row_is_blank(last, row)) << row;
}

// The run's states and where each event leads, written out here whole from the run's design (a
// question before and after the help screen alike; F2 and other keys stay on the question and are
// no step of the run), and held against the product's table both ways: each of these rows, and no
// other.
TEST(RunStates, EveryStateLeadsWhereTheTableSays) {
  using S = RunState;
  using E = RunEvent;
  struct Row {
    S from;
    E event;
    S to;
  };
  std::vector<Row> rows = {
      {S::program_start, E::done, S::session_start},
      {S::session_start, E::done, S::title_screen},
      {S::title_screen, E::proceed, S::version_screen},
      {S::title_screen, E::leave, S::continue_prompt},
      {S::version_screen, E::proceed, S::new_question},
      {S::version_screen, E::leave, S::continue_prompt},
      {S::help_screen, E::proceed, S::same_question},
      {S::help_screen, E::leave, S::continue_prompt},
      {S::results_screen, E::proceed, S::advertisement_screen},
      {S::results_screen, E::leave, S::continue_prompt},
      {S::advertisement_screen, E::proceed, S::continue_prompt},
      {S::advertisement_screen, E::leave, S::continue_prompt},
      {S::continue_prompt, E::new_session, S::session_start},
      {S::continue_prompt, E::quit, S::exit_screen},
      {S::exit_screen, E::done, S::program_end},
  };
  for (const S question : {S::new_question, S::same_question}) {
    rows.push_back({question, E::answered, S::new_question});
    rows.push_back({question, E::answered_last, S::results_screen});
    rows.push_back({question, E::finish, S::results_screen});
    rows.push_back({question, E::leave, S::continue_prompt});
    rows.push_back({question, E::help, S::help_screen});
  }
  const auto name = [](S state, E event) {
    return "state " + std::to_string(static_cast<int>(state)) + ", event " + std::to_string(static_cast<int>(event));
  };
  for (int from = 0; from <= static_cast<int>(S::program_end); ++from) {
    for (int event = 0; event <= static_cast<int>(E::quit); ++event) {
      const S state = static_cast<S>(from);
      const E e = static_cast<E>(event);
      SCOPED_TRACE(name(state, e));
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.from == state && r.event == e; });
      if (row == rows.end()) {
        EXPECT_THROW(next_state(state, e), std::logic_error) << "a step where the run has none";
      } else {
        EXPECT_EQ(next_state(state, e), row->to);
      }
    }
  }
  // Each row of the product's once, with nothing beyond these.
  EXPECT_EQ(RUN_TRANSITIONS.size(), rows.size());
  for (const RunTransition& t : RUN_TRANSITIONS) {
    SCOPED_TRACE(name(t.from, t.event));
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const Row& r) { return r.from == t.from && r.event == t.event && r.to == t.to; }),
              1);
    EXPECT_EQ(std::count_if(RUN_TRANSITIONS.begin(), RUN_TRANSITIONS.end(),
                            [&](const RunTransition& b) { return t.from == b.from && t.event == b.event; }),
              1);
  }
}

}  // namespace
}  // namespace lumeks
