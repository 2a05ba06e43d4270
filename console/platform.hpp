// What the console needs from the machine: two clocks and the phase of its timer, input bytes, a place to show the screen
// and a tone queue. The real terminal and the fake used by the tests implement it.
#pragma once

#include <string>

#include "console/clock.hpp"
#include "console/screen_model.hpp"
#include "console/tone.hpp"

namespace lumeks {

// Why the program waits: for a key (it has nothing else to do), or for a pause to pass. The
// real terminal waits alike for both; the fake platform hands it to the tests' scripted users,
// who answer when they are asked and keep their hands still while a pause runs (a key typed
// there would be typed ahead), which no other sign tells them.
enum class WaitReason { key, pause };

inline constexpr Nanos NO_DEADLINE = Nanos::max();

// Thrown out of a platform call when the run must end at once: Ctrl+C, a termination signal,
// the terminal gone. The entry point catches it after the display has been given back; a
// non-zero `signal` is raised again then, so that the parent sees how the program ended.
struct ExitRequest {
  int status = 0;
  int signal = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Takes the display over; undone by leave().
  virtual void enter() = 0;
  virtual void leave() = 0;

  // A clock that never jumps back (it may leap ahead after a suspension).
  virtual Nanos monotonic_now() = 0;
  // The local wall clock's time since midnight, 0 to just under 24 h.
  virtual Nanos wall_time_of_day() = 0;
  // The phase of this run's timer, in [0, one tick): how far its ticks, and the time of day read
  // from them, lag the wall clock. Asked once, when the console opens; drawn from a source of
  // its own, never from the quiz's random sequence. Runs side by side get phases spread over the
  // tick, so that their clocks do not all turn at the same instant.
  virtual Nanos tick_phase() = 0;

  // Returns when input bytes may be read, when the monotonic deadline has come, or earlier.
  virtual void wait_for_input(Nanos deadline, WaitReason reason) = 0;
  // The input bytes that have arrived; never waits.
  virtual std::string read_input() = 0;

  // Shows the screen (only what changed needs to be sent).
  virtual void present(const ScreenModel& screen) = 0;
  // False while the user cannot see the screen: the terminal is too small for it and shows a
  // notice in its place.
  virtual bool screen_visible() const { return true; }

  // Puts a tone into the tone queue and returns at once (a device that stopped taking tones
  // gets none).
  virtual void play_tone(const Tone& tone) = 0;
  // Waits, with a deadline of its own, until every queued tone has sounded.
  virtual void drain_tones() = 0;
};

}  // namespace lumeks
