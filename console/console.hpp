// The console: the one way the quiz reaches the user. The screen, the keyboard's queue of keys,
// the tone queue, the clock and the random generator, over an injected platform.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "console/clock.hpp"
#include "console/key_decoder.hpp"
#include "console/keys.hpp"
#include "console/platform.hpp"
#include "console/random.hpp"
#include "console/screen_model.hpp"
#include "console/text.hpp"

namespace lumeks {

class Console {
 public:
  // Keys beyond this many unread ones are dropped, newest first, as a full keyboard buffer does.
  static constexpr std::size_t KEY_QUEUE_CAPACITY = 256;

  explicit Console(Platform& platform) : platform_(platform) {}

  void open_console();
  // Waits for the queued tones (within the platform's deadline) and gives the display back.
  void close_console();

  void clear_screen() { screen_.clear(); }
  void locate(int row, int column) { screen_.locate(row, column); }
  void set_colors(ConsoleColor foreground) { screen_.set_foreground(foreground); }
  void set_colors(ConsoleColor foreground, ConsoleColor background);
  void print_text(std::string_view text) { screen_.print(text); }
  void print_number(double number);
  void new_line() { screen_.new_line(); }

  // The oldest waiting key, or the empty text. A second empty poll in one tick sleeps until a key
  // comes or to the next tick; once a tick has passed with nothing new, and when all the program
  // has looked at since its last poll are whole seconds and the time of day, until the next of
  // those changes.
  KeyText read_key();
  // Waits for a key; gives its character code as one character (0 for a key without one).
  KeyText wait_key();

  void play_tone(double hz, double ticks);
  void delay_seconds(double seconds);
  // A pause of about `length` that ends early when a key arrives meanwhile.
  void pause(Nanos length);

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
  std::int64_t current_tick() { return tick_at(running_now()); }
  // The monotonic moment at which a tick of the running clock begins.
  Nanos moment_of_tick(std::int64_t tick) const;
  // Notes that the program has read something that reads differently from `moment` on.
  void looked_until(Nanos moment) { change_due_ = std::min(change_due_, moment); }
  // Reads what input has arrived into the key queue; true when keys were added.
  bool pump_input();
  // Shows the screen, then waits until `deadline`; with `until_key`, a key arriving ends it early.
  void wait_until(Nanos deadline, WaitReason reason, bool until_key);
  void queue_keys(std::vector<KeyText>& keys);
  KeyText take_key();

  Platform& platform_;
  ScreenModel screen_;
  KeyDecoder decoder_;
  std::deque<KeyText> keys_;
  RandomGenerator random_;
  Nanos monotonic_at_open_{};
  Nanos time_of_day_at_open_{};
  // The tick of read_key's last empty answer; a second empty poll in it sleeps.
  std::int64_t last_empty_tick_ = -1;
  // Since the last poll: the first moment at which anything the program read can change, and
  // whether it read the clock to the tick (or the timer), which changes at every tick.
  Nanos change_due_ = NO_DEADLINE;
  bool looked_at_ticks_ = false;
  // A poll has slept a whole tick, or a pause has passed, since the last change: the program has
  // seen the current state.
  bool settled_ = false;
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
