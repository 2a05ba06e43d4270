// A platform for tests: a virtual clock that moves only when the program waits, keys typed at
// chosen virtual moments or by a responder that looks at the screen, and a record of the tones.
// A 60-second countdown takes microseconds, and every run is exactly repeatable.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/platform.hpp"

namespace lumeks {

// Thrown when the program waits for a key that nothing will ever type: a test that ends there
// has either finished its script or found a hang.
struct ScriptEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when the program spins: it waits again and again for a moment that has already come,
// or polls for input without ever waiting. On a real machine that is a busy loop; here, where
// the clock moves only in waits, it would be a hang.
struct ProgramSpins : std::logic_error {
  using std::logic_error::logic_error;
};

class FakePlatform : public Platform {
 public:
  struct ToneRecord {
    Tone tone;
    Nanos at;  // virtual monotonic moment
  };
  // Called whenever the program waits and no typed byte is pending; it may type.
  using Responder = std::function<void(FakePlatform&, WaitReason)>;

  explicit FakePlatform(Nanos time_of_day = std::chrono::hours(12));

  // Scripting.
  void type(std::string bytes) { input_ += std::move(bytes); }
  void type_at(Nanos at, std::string bytes);
  // The monotonic clock leaps ahead at `at`, as after the process was suspended.
  void leap_at(Nanos at, Nanos forward);
  // The wall clock is set by `shift` at `at` (the monotonic clock is not touched).
  void set_wall_clock_at(Nanos at, Nanos shift);
  // The timer's phase the console is given when it opens (0 unless set: the wall clock's own).
  void set_tick_phase(Nanos phase) { tick_phase_ = phase; }
  // From `at` the screen is hidden behind the notice of a window too small for it, or seen again.
  void hide_screen_at(Nanos at, bool hidden);
  void set_responder(Responder responder) { responder_ = std::move(responder); }
  // A guard against a program that never stops: virtual time beyond this throws ScriptEnded.
  void set_time_limit(Nanos limit) { time_limit_ = limit; }

  // Observation.
  Nanos now() const { return now_; }
  // Virtual time since the platform was made.
  Nanos elapsed() const { return now_ - START; }
  const std::vector<ToneRecord>& tones() const { return tones_; }
  bool entered() const { return entered_; }
  bool left() const { return left_; }
  int presents() const { return presents_; }
  // How often the program has waited: each wait is a wake-up on a real machine.
  int waits() const { return waits_; }
  const ScreenModel& shown() const { return shown_; }

  // Platform.
  void enter() override { entered_ = true; }
  void leave() override { left_ = true; }
  Nanos monotonic_now() override { return now_; }
  Nanos wall_time_of_day() override;
  Nanos tick_phase() override { return tick_phase_; }
  void wait_for_input(Nanos deadline, WaitReason reason) override;
  std::string read_input() override;
  void present(const ScreenModel& screen) override;
  bool screen_visible() const override { return !hidden_; }
  void play_tone(const Tone& tone) override { tones_.push_back({tone, now_}); }
  void drain_tones() override {}

  // The monotonic moment at which the virtual run begins.
  static constexpr Nanos START = std::chrono::seconds(1000);
  // Waits in a row that can bring nothing (their deadline has passed, no input is due), and
  // input reads in a row without a wait, beyond which the program is taken to spin.
  static constexpr int STALLED_WAIT_LIMIT = 1000;
  static constexpr long READS_WITHOUT_WAIT_LIMIT = 1'000'000;

 private:
  struct Event {
    Nanos at;
    std::string bytes;
    Nanos leap{0};
    Nanos wall_shift{0};
    std::optional<bool> hidden{};
  };
  void schedule(Event event);
  void apply_due_events();

  Nanos now_ = START;
  Nanos time_of_day_at_start_;
  Nanos wall_shift_{0};
  Nanos tick_phase_{0};
  Nanos time_limit_ = std::chrono::hours(48);
  std::string input_;
  std::vector<Event> events_;  // sorted by time
  Responder responder_;
  std::vector<ToneRecord> tones_;
  ScreenModel shown_;
  std::uint64_t shown_revision_ = ~std::uint64_t{0};
  bool hidden_ = false;
  bool entered_ = false;
  bool left_ = false;
  int presents_ = 0;
  int waits_ = 0;
  int stalled_waits_ = 0;
  long reads_since_wait_ = 0;
};

}  // namespace lumeks
