#include "console/console.hpp"

#include <algorithm>
#include <cmath>

namespace lumeks {

void Console::open_console() {
  platform_.enter();
  screen_.reset();
  keys_.clear();
  monotonic_at_open_ = platform_.monotonic_now();
  time_of_day_at_open_ = platform_.wall_time_of_day();
  last_empty_tick_ = -1;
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

double Console::timer_seconds() { return tick_seconds(tick_at(platform_.wall_time_of_day())); }

Text Console::time_text() {
  const TimeOfDay t = split_time_of_day(platform_.wall_time_of_day());
  const auto two = [](int n) { return Text{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; };
  return two(t.hours) + ":" + two(t.minutes) + ":" + two(t.seconds);
}

double Console::clock_seconds() { return tick_seconds(current_tick()); }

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
  if (!bytes.empty()) decoder_.feed(bytes, now, keys);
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
  pump_input();
  if (keys_.empty()) {
    const std::int64_t tick = current_tick();
    if (tick != last_empty_tick_) {
      last_empty_tick_ = tick;
      return {};
    }
    // Nothing the program can see changes before the next tick, unless a key comes.
    wait_until(moment_of_tick(tick + 1), WaitReason::key, true);
    if (keys_.empty()) {
      last_empty_tick_ = current_tick();
      return {};
    }
  }
  return take_key();
}

KeyText Console::wait_key() {
  if (!pump_input() && keys_.empty()) {
    while (keys_.empty()) wait_until(NO_DEADLINE, WaitReason::key, true);
  }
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

void Console::pause(Nanos length) { wait_until(platform_.monotonic_now() + length, WaitReason::pause, true); }

}  // namespace lumeks
