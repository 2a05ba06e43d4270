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
  last_key_at_ = monotonic_at_open_;
  tick_phase_ = platform_.tick_phase();
  time_of_day_at_open_ = time_of_day();
  polls_.reset();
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

Nanos Console::time_of_day() { return lagging_time_of_day(platform_.wall_time_of_day(), tick_phase_); }

Nanos Console::moment_of_tick(std::int64_t tick) const {
  return tick_start(tick) - time_of_day_at_open_ + monotonic_at_open_;
}

using Reading = PollModel::Reading;
using ReadingKind = PollModel::ReadingKind;

double Console::timer_seconds() {
  const Nanos now = time_of_day();
  const std::int64_t tick = tick_at(now);
  // The day's last tick is cut short: the count starts again from 0 at midnight.
  const Nanos next_change = std::min(tick_start(tick + 1), DAY);
  polls_.looked(Reading{ReadingKind::timer, 0, tick_seconds(tick)}, platform_.monotonic_now() + (next_change - now));
  return tick_seconds(tick);
}

Text Console::time_text() {
  const Nanos now = time_of_day();
  const TimeOfDay t = split_time_of_day(now);
  // Shown to the second: it reads differently when the run's second turns.
  polls_.looked(Reading{ReadingKind::time_text, 0, static_cast<double>(t.hours * 3600 + t.minutes * 60 + t.seconds)},
         platform_.monotonic_now() + (std::chrono::seconds(1) - now % std::chrono::seconds(1)));
  return hh_mm_ss(t.hours, t.minutes, t.seconds);
}

double Console::clock_seconds() {
  const std::int64_t tick = current_tick();
  polls_.looked(Reading{ReadingKind::clock, 0, tick_seconds(tick)}, moment_of_tick(tick + 1));
  return tick_seconds(tick);
}

double Console::whole_seconds_since(double since) {
  const std::int64_t tick = current_tick();
  const double whole = floor_int(tick_seconds(tick) - since);
  // The first tick that counts one more; a second has 18 or 19 of them.
  std::int64_t next = tick + 1;
  while (next <= tick + 20 && floor_int(tick_seconds(next) - since) == whole) ++next;
  polls_.looked(Reading{ReadingKind::whole_seconds, since, whole}, moment_of_tick(next));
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
  // A key counts as a sign of life even where the notice or the full queue drops it.
  if (!keys.empty()) last_key_at_ = now;
  // Typed at the notice, not at the screen: acted on, they would change what nobody sees.
  if (!platform_.screen_visible()) keys.clear();
  queue_keys(keys);
  if (now >= idle_due()) {
    idle_limit_.reset();
    throw IdleLimitReached{};
  }
  return keys_.size() > before;
}

void Console::wait_until(Nanos deadline, WaitReason reason, bool until_key) {
  polls_.waited();
  platform_.present(screen_);
  for (;;) {
    if (pump_input() && until_key) return;
    if (platform_.monotonic_now() >= deadline) return;
    // Wake for a pending lone Esc too, so that it is decided on time.
    platform_.wait_for_input(std::min({deadline, decoder_.deadline(), idle_due()}), reason);
  }
}

KeyText Console::take_key() {
  KeyText key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

// The rule of console/poll_model.hpp.
KeyText Console::read_key() {
  const bool round_again = polls_.comes_round_again();
  const Nanos change_due = polls_.change_due();
  pump_input();
  if (keys_.empty() && round_again) {
    polls_.check_unchanged(screen_.revision());
    wait_until(change_due, WaitReason::key, true);
  } else {
    // A pass that answers at once may have drawn a change that its loop then leaves on (the
    // countdown's 0, say): it reaches the terminal now. An unchanged screen sends nothing.
    platform_.present(screen_);
  }
  polls_.end_pass(keys_.empty(), screen_.revision());
  return keys_.empty() ? KeyText{} : take_key();
}

void Console::rest() {
  if (keys_.empty()) wait_until(polls_.change_due(), WaitReason::key, true);
}

KeyText Console::wait_key() {
  pump_input();
  while (keys_.empty()) wait_until(NO_DEADLINE, WaitReason::key, true);
  polls_.end_pass(false, screen_.revision());
  const KeyText key = take_key();
  return KeyText(1, key.size() == 1 ? key.front() : '\0');
}

void Console::play_tone(double hz, double ticks) {
  const auto duration = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(ticks * TONE_SECONDS_PER_TICK));
  platform_.play_tone(Tone{std::max(hz, LOWEST_TONE_HZ), duration});
}

void Console::delay_seconds(double seconds) {
  const int ticks = round_to_int(std::clamp(seconds, 0.0, 86400.0) * CLOCK_TICKS_PER_SECOND);
  if (ticks == 0) return;
  // n tick changes: the first comes at the next tick, whenever that is.
  wait_until(moment_of_tick(current_tick() + ticks), WaitReason::pause, false);
}

void Console::pause(Nanos length, bool until_key) {
  if (until_key && !keys_.empty()) {
    platform_.present(screen_);
    return;
  }
  wait_until(platform_.monotonic_now() + length, WaitReason::pause, until_key);
}

}  // namespace lumeks
