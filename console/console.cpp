#include "console/console.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumeks {

void Console::open_console() {
  platform_.enter();
  screen_.reset();
  keys_.clear();
  monotonic_at_open_ = platform_.monotonic_now();
  time_of_day_at_open_ = platform_.wall_time_of_day();
  last_empty_tick_ = -1;
  settled_ = false;
  platform_.present(screen_);
}

void Console::close_console() {
  platform_.present(screen_);
  platform_.drain_tones();
  platform_.leave();
}

void Console::set_colors(ConsoleColor foreground, ConsoleColor background) {
  screen_.set_foreground(foreground);
  screen_.set_background(background);
}

void Console::print_number(double number) { print_text(number_to_text(number) + " "); }

Nanos Console::running_now() { return time_of_day_at_open_ + (platform_.monotonic_now() - monotonic_at_open_); }

Nanos Console::moment_of_tick(std::int64_t tick) const {
  return tick_start(tick) - time_of_day_at_open_ + monotonic_at_open_;
}

double Console::timer_seconds() {
  const Nanos wall = platform_.wall_time_of_day();
  const std::int64_t tick = tick_at(wall);
  looked_at_ticks_ = true;
  looked_until(platform_.monotonic_now() + (tick_start(tick + 1) - wall));
  return tick_seconds(tick);
}

Text Console::time_text() {
  const Nanos wall = platform_.wall_time_of_day();
  // Shown to the second: it reads differently when the wall clock's second turns.
  looked_until(platform_.monotonic_now() + (std::chrono::seconds(1) - wall % std::chrono::seconds(1)));
  const TimeOfDay t = split_time_of_day(wall);
  const auto two = [](int n) { return Text{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; };
  return two(t.hours) + ":" + two(t.minutes) + ":" + two(t.seconds);
}

double Console::clock_seconds() {
  const std::int64_t tick = current_tick();
  looked_at_ticks_ = true;
  looked_until(moment_of_tick(tick + 1));
  return tick_seconds(tick);
}

double Console::whole_seconds_since(double since) {
  const std::int64_t tick = current_tick();
  const double whole = floor_int(tick_seconds(tick) - since);
  // The first tick that counts one more; a second has 18 or 19 of them.
  std::int64_t next = tick + 1;
  while (next <= tick + 20 && floor_int(tick_seconds(next) - since) == whole) ++next;
  looked_until(moment_of_tick(next));
  return whole;
}

void Console::queue_keys(std::vector<KeyText>& keys) {
  for (auto& key : keys) {
    if (keys_.size() < KEY_QUEUE_CAPACITY) keys_.push_back(std::move(key));
  }
  keys.clear();
}

bool Console::pump_input() {
  const std::size_t before = keys_.size();
  std::vector<KeyText> keys;
  const std::string bytes = platform_.read_input();
  const Nanos now = platform_.monotonic_now();
  if (!bytes.empty()) decoder_.feed_waiting(bytes, now, keys);
  decoder_.timeout(now, keys);
  queue_keys(keys);
  return keys_.size() > before;
}

void Console::wait_until(Nanos deadline, WaitReason reason, bool until_key) {
  platform_.present(screen_);
  for (;;) {
    if (pump_input() && until_key) return;
    if (platform_.monotonic_now() >= deadline) return;
    // Wake for a pending lone Esc too, so that it is decided on time.
    platform_.wait_for_input(std::min(deadline, decoder_.deadline()), reason);
  }
}

KeyText Console::take_key() {
  KeyText key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

KeyText Console::read_key() {
  const Nanos change_due = std::exchange(change_due_, NO_DEADLINE);
  const bool looked_at_ticks = std::exchange(looked_at_ticks_, false);
  pump_input();
  if (keys_.empty()) {
    const std::int64_t tick = current_tick();
    if (tick != last_empty_tick_) {
      last_empty_tick_ = tick;
      return {};
    }
    // Nothing the program can see changes before the next tick, unless a key comes. A program
    // that looks only at whole seconds and the time of day sees nothing new for up to a second,
    // and waking it at every tick would only redraw the same screen; but after a change it gets
    // its tick as before, to show the new state and to act on it.
    const bool by_seconds = settled_ && change_due != NO_DEADLINE && !looked_at_ticks;
    wait_until(by_seconds ? change_due : moment_of_tick(tick + 1), WaitReason::key, true);
    // Settled only if no change came during this wait: a tick that brought one is not enough.
    settled_ = !by_seconds && platform_.monotonic_now() < change_due;
    if (keys_.empty()) {
      last_empty_tick_ = current_tick();
      return {};
    }
  }
  return take_key();
}

KeyText Console::wait_key() {
  pump_input();
  while (keys_.empty()) wait_until(NO_DEADLINE, WaitReason::key, true);
  const KeyText key = take_key();
  return KeyText(1, key.size() == 1 ? key.front() : '\0');
}

void Console::play_tone(double hz, double ticks) {
  const auto duration = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(ticks * 0.0549));
  platform_.play_tone(Tone{std::max(hz, LOWEST_TONE_HZ), duration});
}

void Console::delay_seconds(double seconds) {
  const int ticks = round_to_int(std::clamp(seconds, 0.0, 86400.0) * CLOCK_TICKS_PER_SECOND);
  if (ticks == 0) return;
  // n tick changes: the first comes at the next tick, whenever that is.
  wait_until(moment_of_tick(current_tick() + ticks), WaitReason::pause, false);
}

void Console::pause(Nanos length) {
  wait_until(platform_.monotonic_now() + length, WaitReason::pause, true);
  // A pause that ended before anything the program looked at changed has shown it the current
  // state, as a poll's tick would have: its next poll may sleep until that changes.
  if (platform_.monotonic_now() < change_due_) settled_ = true;
}

}  // namespace lumeks
