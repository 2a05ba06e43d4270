#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "console/clock.hpp"
#include "console/console.hpp"
#include "support/fake_platform.hpp"

namespace lumeks {
namespace {

using namespace std::chrono_literals;

class ConsoleTest : public ::testing::Test {
 protected:
  explicit ConsoleTest(Nanos time_of_day = 12h) : fake(time_of_day), console(fake) { console.open_console(); }
  FakePlatform fake;
  Console console;
};

TEST(ConsoleClock, TicksAreExactAtTheirBoundaries) {
  for (const std::int64_t tick : {std::int64_t{0}, std::int64_t{1}, std::int64_t{18}, std::int64_t{1573040},
                                  std::int64_t{1573041}, std::int64_t{123456789}}) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(tick_at(tick_start(tick)), tick);
    EXPECT_EQ(tick_at(tick_start(tick) - 1ns), tick - 1);
  }
  // 1193180 ticks in 65536 seconds exactly.
  EXPECT_EQ(tick_at(65536s), 1193180);
  EXPECT_EQ(tick_at(24h), 1573040);  // 1573040.0...; a day has 1573040 whole ticks and a part
}

TEST(ConsoleClock, TimeOfDayTexts) {
  const TimeOfDay t = split_time_of_day(9h + 5min + 3s + 999ms);
  EXPECT_EQ(t.hours, 9);
  EXPECT_EQ(t.minutes, 5);
  EXPECT_EQ(t.seconds, 3);
}

TEST_F(ConsoleTest, TimerAndTimeTextFollowTheWallClock) {
  EXPECT_NEAR(console.timer_seconds(), 43200, SECONDS_PER_TICK);
  EXPECT_EQ(console.time_text(), "12:00:00");
}

class ConsoleNearMidnight : public ConsoleTest {
 protected:
  ConsoleNearMidnight() : ConsoleTest(24h - 2s) {}
};

TEST_F(ConsoleNearMidnight, TimerWrapsButTheRunningClockGoesOn) {
  EXPECT_GT(console.timer_seconds(), 86397);
  EXPECT_EQ(console.time_text(), "23:59:58");
  const SecondCounter counter(console);
  console.delay_seconds(5);
  EXPECT_LT(console.timer_seconds(), 4);
  EXPECT_EQ(console.time_text().substr(0, 6), "00:00:");
  EXPECT_GT(console.clock_seconds(), 86400);
  EXPECT_GE(counter.count(), 4);
  EXPECT_LE(counter.count(), 5);
}

TEST_F(ConsoleTest, SettingTheWallClockBackNeverRunsTheCountBack) {
  const SecondCounter counter(console);
  fake.set_wall_clock_at(fake.elapsed() + 1s, -1h);
  console.delay_seconds(3);
  EXPECT_EQ(console.time_text().substr(0, 2), "11");
  EXPECT_GE(counter.count(), 2);
}

TEST_F(ConsoleTest, DelayCountsTickChanges) {
  struct Case {
    double seconds;
    int ticks;
  };
  for (const Case c : {Case{1, 18}, {0, 0}, {0.0549, 1}, {4, 73}}) {
    SCOPED_TRACE(c.seconds);
    // Start in the middle of a tick: n tick changes then last between n - 1 and n ticks.
    console.pause(20ms);
    const Nanos before = fake.now();
    console.delay_seconds(c.seconds);
    const double waited = std::chrono::duration<double>(fake.now() - before).count();
    EXPECT_LE(waited, c.ticks * SECONDS_PER_TICK + 1e-9);
    EXPECT_GE(waited, (c.ticks - 1) * SECONDS_PER_TICK);
  }
}

TEST(ConsoleClock, ATickPhaseFromRandomBitsLiesWithinOneTick) {
  const auto whole_nanos = static_cast<std::uint64_t>(tick_start(1).count());  // 54925494
  struct Case {
    std::uint64_t bits;
    Nanos phase;
  };
  for (const Case c : {Case{0, 0ns}, {1, 1ns}, {whole_nanos - 1, Nanos(whole_nanos - 1)}, {whole_nanos, 0ns},
                       {~std::uint64_t{0}, Nanos(~std::uint64_t{0} % whole_nanos)}}) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(tick_phase_from(c.bits), c.phase);
    EXPECT_EQ(tick_at(tick_phase_from(c.bits)), 0) << "less than one tick";
  }
}

// The run's clock lags the wall clock by its tick phase: what it shows, the time of day and the
// ticks it counts, turns exactly that long after the wall clock's, never a nanosecond before,
// across midnight too; the timed waits keep their lengths.
class ConsoleTickPhase : public ::testing::TestWithParam<Nanos> {
 protected:
  // From half a second before midnight by the wall clock.
  static constexpr Nanos START = 24h - 500ms;
  ConsoleTickPhase() : fake(START), console(fake) {
    fake.set_tick_phase(GetParam());
    console.open_console();
  }
  // The wall clock's time since START when the key loop, polling `look`, first sees `until`.
  template <typename Look, typename Value>
  Nanos wall_when_it_reads(Look look, Value until) {
    while (look() != until) console.read_key();
    return fake.elapsed();
  }
  FakePlatform fake;
  Console console;
};

TEST_P(ConsoleTickPhase, TheTimeOfDayTurnsThePhaseAfterTheWallClock) {
  const Nanos phase = GetParam();
  EXPECT_EQ(console.time_text(), "23:59:59");
  EXPECT_EQ(wall_when_it_reads([&] { return console.time_text(); }, Text("00:00:00")), 500ms + phase);
  EXPECT_EQ(wall_when_it_reads([&] { return console.time_text(); }, Text("00:00:01")), 1500ms + phase);
}

TEST_P(ConsoleTickPhase, TheTimerTicksThePhaseAfterTheWallClock) {
  const Nanos phase = GetParam();
  // Tick 0 of the new day begins at midnight (the day's last tick is cut short there), tick 19
  // at 1.0436 s.
  EXPECT_EQ(wall_when_it_reads([&] { return console.timer_seconds(); }, tick_seconds(0)), 500ms + phase);
  EXPECT_EQ(wall_when_it_reads([&] { return console.timer_seconds(); }, tick_seconds(19)), 500ms + tick_start(19) + phase);
  // The running clock counts on past midnight in the same ticks.
  const std::int64_t next = tick_at(86400s) + 100;
  EXPECT_EQ(wall_when_it_reads([&] { return console.clock_seconds(); }, tick_seconds(next)),
            tick_start(next) - START + phase);
}

TEST_P(ConsoleTickPhase, TimedWaitsKeepTheirLengths) {
  const auto seconds_since = [&](Nanos before) { return std::chrono::duration<double>(fake.now() - before).count(); };
  console.pause(20ms);  // in the middle of a tick
  Nanos before = fake.now();
  console.delay_seconds(1);
  EXPECT_GE(seconds_since(before), 17 * SECONDS_PER_TICK);
  EXPECT_LE(seconds_since(before), 18 * SECONDS_PER_TICK + 1e-9);
  before = fake.now();
  console.pause(3s);
  EXPECT_EQ(fake.now() - before, 3s);
  // A hold of 4 whole seconds of the running clock ends in the tick that turns the fourth.
  before = fake.now();
  const SecondCounter held(console);
  wall_when_it_reads([&] { return held.count(); }, 4);
  EXPECT_GT(seconds_since(before), 3.0);
  EXPECT_LE(seconds_since(before), 4.0 + SECONDS_PER_TICK);
}

INSTANTIATE_TEST_SUITE_P(Phases, ConsoleTickPhase,
                         ::testing::Values(Nanos{0}, Nanos{1}, Nanos{27ms}, tick_start(1) - 1ns),
                         [](const auto& info) { return "phase_" + std::to_string(info.param.count()) + "ns"; });

// The key loop of a question, left alone for a minute: its polls sleep until the clock it shows
// turns, one wake-up a second, and the fake never takes it for a spin.
TEST_F(ConsoleTest, AnIdleKeyLoopWakesOnceForEverySecondItShows) {
  fake.type_at(fake.elapsed() + 59500ms, "5");
  const int waits_before = fake.waits();
  KeyText key;
  while (key.empty()) {
    console.time_text();
    key = console.read_key();
  }
  EXPECT_EQ(key, "5");
  EXPECT_EQ(fake.elapsed(), 59500ms);
  EXPECT_EQ(fake.waits() - waits_before, 60) << "59 turns of the second and the key";
}

// The screens clear first and set their colours after, or rely on those in force: clearing
// blanks the screen but keeps both colours.
TEST_F(ConsoleTest, ClearScreenKeepsTheColours) {
  console.set_colors(color::yellow, color::blue);
  console.locate(13, 37);
  console.print_text("x");
  console.clear_screen();
  EXPECT_TRUE(console.screen().row_text(13) == std::string(80, ' '));
  EXPECT_EQ(console.screen().foreground(), color::yellow);
  EXPECT_EQ(console.screen().background(), color::blue);
  console.print_text("y");
  EXPECT_EQ(console.screen().cell(1, 1).fg, color::yellow);
  console.delay_seconds(0.1);  // shown
  EXPECT_EQ(fake.shown().background(), color::blue);
}

TEST_F(ConsoleTest, ReadKeyGivesKeyTextsOldestFirst) {
  EXPECT_EQ(console.read_key(), "");
  fake.type("\x1bOP" "\x1bOQ" "\r" "5");
  EXPECT_EQ(console.read_key(), std::string("\0\x3b", 2));
  EXPECT_EQ(console.read_key(), std::string("\0\x3c", 2));
  EXPECT_EQ(console.read_key(), "\r");
  EXPECT_EQ(console.read_key(), "5");
  EXPECT_EQ(console.read_key(), "");
}

TEST_F(ConsoleTest, WaitKeyUsesUpAFunctionKeyWhole) {
  fake.type("\x1bOP");
  EXPECT_EQ(console.wait_key(), std::string(1, '\0'));
  EXPECT_EQ(console.read_key(), "");
}

TEST_F(ConsoleTest, WaitKeyWaitsForALoneEscToBeDecided) {
  fake.type_at(fake.elapsed() + 2s, "\x1b");
  EXPECT_EQ(console.wait_key(), "\x1b");
  EXPECT_GE(fake.elapsed(), 2s + KeyDecoder::ESC_TIMEOUT);
}

// The process may be held up (by a loaded machine, say) between reading the ESC of a sequence
// and the rest of it. Bytes that were there to be read came in time, and stay one key; only a
// look that finds nothing after the pause makes the ESC a key of its own.
TEST_F(ConsoleTest, ASequenceReadInTwoPartsAroundAHoldUpStaysOneKey) {
  struct Case {
    const char* name;
    Nanos rest_at;   // after the ESC
    Nanos hold_up;   // of the process, just as the rest arrives
    std::string rest;
    std::vector<KeyText> keys;
  };
  const Case cases[] = {
      {"arrow", 1ms, 100ms, "[A", {scan_key(scan::up)}},
      {"unknown key", 1ms, 100ms, "[99~x", {"x"}},
      {"report", 1ms, 2s, "[12;40Rx", {"x"}},
      {"the rest came after the pause", 100ms, 0ms, "[A", {char_key(ESC_CODE), "[", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Nanos start = fake.elapsed() + 1s;
    fake.type_at(start, "\x1b");
    fake.type_at(start + c.rest_at, c.rest);
    if (c.hold_up > 0ms) fake.leap_at(start + c.rest_at, c.hold_up);
    std::vector<KeyText> keys;
    // A loop of the program's own kind: it looks at the console's clock, so its polls sleep
    // to the tick, not until a key that never comes.
    const double until = console.clock_seconds() + std::chrono::duration<double>(start - fake.elapsed() + c.rest_at + c.hold_up + 1s).count();
    while (console.clock_seconds() < until) {
      if (KeyText key = console.read_key(); !key.empty()) keys.push_back(key);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(ConsoleTest, KeysTypedDuringADelayWaitInOrder) {
  fake.type_at(fake.elapsed() + 100ms, "1");
  fake.type_at(fake.elapsed() + 200ms, "2");
  console.delay_seconds(1);
  EXPECT_EQ(console.read_key(), "1");
  EXPECT_EQ(console.read_key(), "2");
}

// When an empty poll sleeps, and until when: a loop of a pass and a poll, started 0.3 s after
// 12:00:00 just after a pause. Moments in seconds since midnight, worked out here from the
// tick's length (65536 / 1193180 s), not by the console's own arithmetic.
double tick_moment(double tick) { return tick * 65536.0 / 1193180.0; }
double first_tick_from(double seconds) { return std::ceil(seconds * 1193180.0 / 65536.0); }

TEST(ConsolePolls, AnEmptyPollSleepsOnlyWhenItsLoopComesRoundUnchanged) {
  const double next_tick = tick_moment(first_tick_from(43200.3));
  struct Case {
    const char* name;
    std::function<void(Console&)> pass;
    // The moments at which the four polls answer: the first after the pause at once, the
    // second when what the loop reads changes, the third (a pass that saw the change) at once,
    // the fourth at the next change.
    std::vector<double> answers;
  };
  const Case cases[] = {
      {"clock to the tick: the next tick", [](Console& c) { c.clock_seconds(); },
       {43200.3, next_tick, next_tick, tick_moment(first_tick_from(43200.3) + 1)}},
      {"timer to the tick", [](Console& c) { c.timer_seconds(); },
       {43200.3, next_tick, next_tick, tick_moment(first_tick_from(43200.3) + 1)}},
      {"whole seconds: the tick that turns the second", [](Console& c) { c.whole_seconds_since(0); },
       {43200.3, tick_moment(first_tick_from(43201)), tick_moment(first_tick_from(43201)),
        tick_moment(first_tick_from(43202))}},
      {"time of day: the wall clock's second", [](Console& c) { c.time_text(); }, {43200.3, 43201, 43201, 43202}},
      {"both clocks of the status line: whichever turns first",
       [](Console& c) {
         c.whole_seconds_since(43199.7);  // a session that began 0.6 s ago
         c.time_text();
       },
       {43200.3, tick_moment(first_tick_from(43200.7)), tick_moment(first_tick_from(43200.7)), 43201}},
      {"a pass that waits: every poll at once",
       [](Console& c) {
         c.time_text();
         c.pause(100ms);
       },
       {43200.4, 43200.5, 43200.6, 43200.7}},
      {"a pass that reads nothing: until the key at 12:00:02.5", [](Console&) {}, {43200.3, 43202.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake(12h);
    Console console(fake);
    console.open_console();
    fake.type_at(2500ms, "x");
    console.pause(300ms);
    std::vector<double> answers;
    while (answers.size() < c.answers.size()) {
      c.pass(console);
      const KeyText key = console.read_key();
      answers.push_back(43200 + std::chrono::duration<double>(fake.elapsed()).count());
      EXPECT_EQ(key, answers.size() < c.answers.size() || c.answers.size() == 4 ? "" : "x");
    }
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_NEAR(answers[i], c.answers[i], 1e-6) << "poll " << i + 1;
  }
}

// A pass whose poll answered a key, or that read something else than the pass before, does not
// sleep: the hold reads 4 s and ends in the pass that sees it, not a second later.
TEST(ConsolePolls, APassThatSeesADifferentValueOrFollowsAKeyAnswersAtOnce) {
  FakePlatform fake(12h);
  Console console(fake);
  console.open_console();
  console.pause(300ms);
  console.time_text();
  console.read_key();
  console.time_text();
  fake.type("q");
  EXPECT_EQ(console.read_key(), "q");
  const Nanos after_key = fake.now();
  console.time_text();
  EXPECT_EQ(console.read_key(), "");
  EXPECT_EQ(fake.now(), after_key) << "the poll after a key";
  console.time_text();
  console.whole_seconds_since(0);
  EXPECT_EQ(console.read_key(), "");
  EXPECT_EQ(fake.now(), after_key) << "a pass that read more than the one before";
  console.time_text();
  console.whole_seconds_since(0);
  EXPECT_EQ(console.read_key(), "");
  EXPECT_NEAR(std::chrono::duration<double>(fake.elapsed()).count(), 1.0, 1e-6) << "the same pass again sleeps";
}

TEST(ConsolePolls, ALoneEscIsDecidedOnTimeWhileAPollSleeps) {
  FakePlatform fake(12h);
  Console console(fake);
  console.open_console();
  fake.type_at(500ms, "\x1b");
  KeyText key;
  while (key.empty()) {
    console.time_text();
    key = console.read_key();
  }
  EXPECT_EQ(key, "\x1b");
  EXPECT_EQ(fake.elapsed(), 500ms + KeyDecoder::ESC_TIMEOUT);
}

// The pause between the polls of a key loop: until what was read since the last poll changes.
TEST(ConsolePolls, RestSleepsUntilWhatWasReadChangesOrAKeyComes) {
  FakePlatform fake(12h);
  Console console(fake);
  console.open_console();
  console.pause(300ms);
  console.read_key();
  console.time_text();
  console.rest();
  EXPECT_EQ(fake.elapsed(), 1s) << "the time of day's next second";
  console.read_key();
  console.time_text();
  fake.type_at(1200ms, "5");
  console.rest();
  EXPECT_EQ(fake.elapsed(), 1200ms) << "a key ends it at once";
  console.rest();
  EXPECT_EQ(fake.elapsed(), 1200ms) << "a key waiting: no pause at all";
  EXPECT_EQ(console.read_key(), "5");
}

// A pass that draws from a state of its own, here a counter, breaks the rule the polls sleep by:
// its second poll would sleep with the new count unshown. It fails there, without a wait.
TEST(ConsolePolls, APassThatPrintsACounterAndPollsFailsAtOnce) {
  FakePlatform fake(12h);
  Console console(fake);
  console.open_console();
  int passes = 0;
  EXPECT_THROW(
      for (;;) {
        console.locate(1, 1);
        console.print_number(++passes);
        console.read_key();
      },
      PassDrawsFromUnseenState);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(fake.waits(), 0);
}

TEST_F(ConsoleTest, AKeyEndsTheSleepOfAnEmptyPollAtOnce) {
  console.read_key();
  fake.type_at(fake.elapsed() + 10ms, "7");
  const Nanos before = fake.now();
  EXPECT_EQ(console.read_key(), "7");
  EXPECT_EQ(fake.now() - before, 10ms);
}

TEST_F(ConsoleTest, KeyQueueIsBounded) {
  fake.type(std::string(Console::KEY_QUEUE_CAPACITY + 100, 'a') + "1");
  console.pause(1ms);
  EXPECT_EQ(console.keys_waiting(), Console::KEY_QUEUE_CAPACITY);
  for (std::size_t i = 0; i < Console::KEY_QUEUE_CAPACITY; ++i) ASSERT_EQ(console.read_key(), "a");
  EXPECT_EQ(console.read_key(), "") << "keys beyond the bound are dropped";
}

TEST_F(ConsoleTest, PlayToneQueuesWithoutWaiting) {
  const Nanos before = fake.now();
  console.play_tone(400, 1);
  EXPECT_EQ(fake.now(), before);
  ASSERT_EQ(fake.tones().size(), 1u);
  EXPECT_EQ(fake.tones()[0].tone.hz, 400);
  EXPECT_NEAR(std::chrono::duration<double>(fake.tones()[0].tone.duration).count(), 0.0549, 1e-6);
}

TEST_F(ConsoleTest, TheScreenIsShownBeforeEveryWait) {
  console.set_colors(14, 1);
  console.print_text("x");
  console.delay_seconds(1);
  EXPECT_EQ(fake.shown().background(), 1);
  EXPECT_EQ(fake.shown().cell(1, 1).ch, 'x');
}

TEST_F(ConsoleTest, PrintNumberWritesSignDigitsAndABlank) {
  console.locate(7, 13);
  console.print_number(12);
  EXPECT_EQ(console.screen().row_text(7, 13, 16), " 12 ");
  EXPECT_EQ(console.screen().cursor_column(), 17);
}

}  // namespace
}  // namespace lumeks
