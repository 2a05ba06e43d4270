// The console: the one way the quiz reaches the user. The screen, the keyboard's queue of keys,
// the tone queue, the clock and the random generator, over an injected platform.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "console/clock.hpp"
#include "console/key_decoder.hpp"
#include "console/keys.hpp"
#include "console/platform.hpp"
#include "console/poll_model.hpp"
#include "console/random.hpp"
#include "console/screen_model.hpp"
#include "console/text.hpp"

namespace lumeks {

// Thrown out of a wait of the console when its idle limit has passed without a key: the main
// line ends the run as Esc on the last prompt would. Thrown once; the limit is off after it.
struct IdleLimitReached {};

class Console {
 public:
  // Keys beyond this many unread ones are dropped, newest first, as a full keyboard buffer does;
  // the PC's held 15, so a paste costs at most that many answers before a key after it counts.
  static constexpr std::size_t KEY_QUEUE_CAPACITY = 15;

  explicit Console(Platform& platform) : platform_(platform) {}

  void open_console();
  // A run that sees no key for `limit` (counted from the last key, or from the opening) ends by
  // itself; see IdleLimitReached. Off unless set.
  void set_idle_limit(std::optional<Nanos> limit) { idle_limit_ = limit; }
  // Waits for the queued tones (within the platform's deadline) and gives the display back.
  void close_console();

  void clear_screen() { screen_.clear(); }
  void locate(int row, int column) { screen_.locate(row, column); }
  void set_colors(ConsoleColor foreground) { screen_.set_foreground(foreground); }
  void set_colors(ConsoleColor foreground, ConsoleColor background);
  void print_text(std::string_view text) { screen_.print(text); }
  void print_number(double number);
  void new_line() { screen_.new_line(); }

  // The oldest waiting key, or the empty text; see below for when an empty poll sleeps.
  KeyText read_key();
  // Waits for a key; gives its character code as one character (0 for a key without one).
  KeyText wait_key();

  void play_tone(double hz, double ticks);
  void delay_seconds(double seconds);
  // Shows the screen and waits `length`. Keys typed meanwhile wait in the queue; with
  // `until_key` the first of them ends the pause.
  void pause(Nanos length, bool until_key = false);
  // The pause between two polls of a key loop: shows the screen and sleeps until something read
  // since the last poll reads differently; a key waiting or arriving ends it at once.
  void rest();

  // When an empty poll sleeps: console/poll_model.hpp.

  // The run's clock lags the wall clock by the platform's tick phase, drawn when the console
  // opens: every reading below turns that long after the wall clock's, never before it.

  // The time of day in seconds since midnight, in steps of one tick.
  double timer_seconds();
  // The time of day as hh:mm:ss.
  Text time_text();
  // The console's running clock in seconds, in steps of one tick. It starts at the time of day
  // of open_console and then follows the monotonic clock: it goes on past midnight (86400 and
  // more) and never runs back when the wall clock is set. Every timed wait counts on it.
  double clock_seconds();
  // Whole seconds of the running clock since `since` (a reading of clock_seconds), rounded down.
  double whole_seconds_since(double since);

  void seed_random(double x) { random_.seed(x); }
  double random_unit() { return random_.next_unit(); }

  const ScreenModel& screen() const { return screen_; }
  std::size_t keys_waiting() const { return keys_.size(); }

 private:
  Nanos running_now();
  // The wall clock's time of day, lagging by the tick phase.
  Nanos time_of_day();
  std::int64_t current_tick() { return tick_at(running_now()); }
  // The monotonic moment at which a tick of the running clock begins.
  Nanos moment_of_tick(std::int64_t tick) const;
  // Reads what input has arrived into the key queue; true when keys were added.
  bool pump_input();
  // Shows the screen, then waits until `deadline`; with `until_key`, a key arriving ends it early.
  void wait_until(Nanos deadline, WaitReason reason, bool until_key);
  void queue_keys(std::vector<KeyText>& keys);
  KeyText take_key();

  // The moment the idle limit passes, if there is one.
  Nanos idle_due() const { return idle_limit_ ? last_key_at_ + *idle_limit_ : NO_DEADLINE; }

  Platform& platform_;
  ScreenModel screen_;
  std::optional<Nanos> idle_limit_;
  Nanos last_key_at_{};
  KeyDecoder decoder_;
  std::deque<KeyText> keys_;
  RandomGenerator random_;
  Nanos monotonic_at_open_{};
  Nanos time_of_day_at_open_{};
  Nanos tick_phase_{};
  PollModel polls_;
};

// A line of the screen as every screen writes one: locate, print_text, new_line.
inline void print_line(Console& console, int row, int column, std::string_view text) {
  console.locate(row, column);
  console.print_text(text);
  console.new_line();
}

// Whole seconds of the console's running clock since the counter was made. It counts on
// across midnight and never turns negative, so a wait that ends when the count has reached
// its limit ends even if the clock leaps several seconds between two looks.
class SecondCounter {
 public:
  explicit SecondCounter(Console& console) : console_(console), start_second_(console.whole_seconds_since(0)) {}
  int count() const { return static_cast<int>(console_.whole_seconds_since(0) - start_second_); }

 private:
  Console& console_;
  double start_second_;
};

}  // namespace lumeks
