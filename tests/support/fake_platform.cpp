/*
 * Simulates time, input and screen for a program under test. Scripted events sit in a queue sorted
 * by time, and apply_due_events turns those that are due into pending input, clock leaps, wall
 * clock shifts or a hidden screen. wait_for_input drives the run: it looks for pending input, then
 * asks the responder, then jumps to the next event or to the deadline. Counters of fruitless waits
 * and reads turn an endless loop into an exception.
 */
#include "support/fake_platform.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace lumeks {

FakePlatform::FakePlatform(Nanos time_of_day) : time_of_day_at_start_(time_of_day) {}

void FakePlatform::schedule(Event event) {
  // upper_bound places an event after those of the same moment, so equal times are applied in the
  // order they were scheduled.
  const auto pos = std::upper_bound(events_.begin(), events_.end(), event.at,
                                    [](Nanos at, const Event& e) { return at < e.at; });
  events_.insert(pos, std::move(event));
}

void FakePlatform::type_at(Nanos at, std::string bytes) { schedule({START + at, std::move(bytes)}); }

void FakePlatform::leap_at(Nanos at, Nanos forward) { schedule({START + at, {}, forward}); }

void FakePlatform::set_wall_clock_at(Nanos at, Nanos shift) { schedule({START + at, {}, Nanos{0}, shift}); }

void FakePlatform::hide_screen_at(Nanos at, bool hidden) { schedule({START + at, {}, Nanos{0}, Nanos{0}, hidden}); }

Nanos FakePlatform::wall_time_of_day() {
  Nanos t = (time_of_day_at_start_ + (now_ - START) + wall_shift_) % DAY;
  // % keeps the sign of a negative sum, which a backward shift can produce: -1 hour becomes DAY
  // less 1 hour.
  if (t < Nanos{0}) t += DAY;
  return t;
}

void FakePlatform::apply_due_events() {
  // now_ is compared afresh each round because a leap moves it: with a 10 s leap at 5 s and a key
  // at 8 s, reaching 5 s sets the clock to 15 s and the key arrives in the same call.
  while (!events_.empty() && events_.front().at <= now_) {
    Event e = std::move(events_.front());
    events_.erase(events_.begin());
    input_ += e.bytes;
    now_ += e.leap;
    wall_shift_ += e.wall_shift;
    // An empty optional means the event says nothing about the screen, so typed keys and leaps
    // leave its visibility alone.
    if (e.hidden) hidden_ = *e.hidden;
  }
}

void FakePlatform::wait_for_input(Nanos deadline, WaitReason reason) {
  ++waits_;
  reads_since_wait_ = 0;
  apply_due_events();
  if (!input_.empty()) {
    stalled_waits_ = 0;
    return;
  }
  if (responder_) {
    responder_(*this, reason);
    if (!input_.empty()) {
      stalled_waits_ = 0;
      // An answered wait returns without moving the clock, so a responder that always types could
      // hold time still; these waits are counted apart from the stalled ones.
      note_answered_wait(deadline, reason);
      return;
    }
  }
  if (!events_.empty() && events_.front().at <= deadline) {
    // An event exactly at the deadline still comes first. max keeps the clock from running
    // backwards if the responder has just scheduled something in the past.
    now_ = std::max(now_, events_.front().at);
    apply_due_events();
    stalled_waits_ = 0;
    return;
  }
  if (deadline == NO_DEADLINE) throw ScriptEnded("the program waits for a key that the script never types");
  // A passed deadline returns at once with the clock unmoved, and the 1000th such wait in a row
  // throws.
  if (deadline <= now_) {
    if (++stalled_waits_ >= STALLED_WAIT_LIMIT) {
      throw ProgramSpins("the program waits again and again for a moment that has passed");
    }
    return;
  }
  stalled_waits_ = 0;
  now_ = deadline;
  if (now_ - START > time_limit_) throw ScriptEnded("virtual time ran past the test's limit");
}

void FakePlatform::note_answered_wait(Nanos deadline, WaitReason reason) {
  // The count belongs to one virtual moment and starts again once the clock has moved.
  if (now_ != frozen_at_) {
    frozen_at_ = now_;
    frozen_waits_ = 0;
  }
  if (++frozen_waits_ < FROZEN_WAIT_LIMIT) return;
  const auto ms = [](Nanos t) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()); };
  std::string wait = reason == WaitReason::key ? "a key" : "a pause to pass";
  wait += deadline == NO_DEADLINE ? " with no deadline" : ", deadline at " + ms(deadline - START) + " ms";
  throw ProgramSpins("virtual time cannot move: the responder typed at each of " + std::to_string(frozen_waits_) +
                     " waits in a row at " + ms(now_ - START) + " ms, the last a wait for " + wait);
}

std::string FakePlatform::read_input() {
  if (++reads_since_wait_ > READS_WITHOUT_WAIT_LIMIT) {
    throw ProgramSpins("the program polls for input again and again without ever waiting");
  }
  apply_due_events();
  return std::exchange(input_, {});
}

void FakePlatform::present(const ScreenModel& screen) {
  ++presents_;
  // The screen is copied only when its revision changed, while presents_ counts every call.
  if (screen.revision() != shown_revision_) {
    shown_ = screen;
    shown_revision_ = screen.revision();
  }
}

}  // namespace lumeks
