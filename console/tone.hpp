// A tone of the console's speaker, and the two seams it passes through: the queue the platform
// hands tones to, and the sink that sounds one. Plain types; the player thread and the sound
// library that implement them live in console/sound/.
#pragma once

#include "console/clock.hpp"

namespace lumeks {

// The PC's speaker could not sound anything lower.
inline constexpr double LOWEST_TONE_HZ = 37;
// A tone's length in seconds per clock tick of its duration: the tick rounded to four places, as
// the tone player has always counted it, not the clock's exact SECONDS_PER_TICK.
inline constexpr double TONE_SECONDS_PER_TICK = 0.0549;

struct Tone {
  double hz;
  Nanos duration;
};

// Where the platform puts the console's tones: they sound one after another while the program
// goes on.
class ToneQueue {
 public:
  virtual ~ToneQueue() = default;
  // Appends a tone and returns at once; false when it was dropped.
  virtual bool enqueue(const Tone& tone) = 0;
  // Waits at most `max_wait` until every queued tone has sounded (true).
  virtual bool drain(Nanos max_wait) = 0;
};

// Sounds one tone; returns when it has been sounded (or given up).
class ToneSink {
 public:
  virtual ~ToneSink() = default;
  virtual void play(const Tone& tone) = 0;
  // Called when the queue has run empty after a tone, so a device can finish and fall silent.
  virtual void idle() {}
};

}  // namespace lumeks
