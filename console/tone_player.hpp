// The tone queue: at most 32 tones waiting, sounded one after another by a player thread while
// the program goes on. The sink that makes the sound is injected; this file touches no device.
#pragma once

#include <memory>

#include "console/clock.hpp"

namespace lumeks {

inline constexpr int TONE_QUEUE_CAPACITY = 32;
inline constexpr double LOWEST_TONE_HZ = 37;

struct Tone {
  double hz;
  Nanos duration;
};

// Sounds one tone; returns when it has been sounded (or given up).
class ToneSink {
 public:
  virtual ~ToneSink() = default;
  virtual void play(const Tone& tone) = 0;
  // Called when the queue has run empty after a tone, so a device can finish and fall silent.
  virtual void idle() {}
};

class TonePlayer {
 public:
  explicit TonePlayer(std::unique_ptr<ToneSink> sink);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Appends a tone; while the queue is full, waits up to `max_wait` for a tone to finish.
  // False when the tone was dropped because the player did not make room in time.
  bool enqueue(const Tone& tone, Nanos max_wait);
  // Waits until every queued tone has sounded; false when `max_wait` ran out first.
  bool drain(Nanos max_wait);
  // Tones waiting or sounding.
  int pending() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumeks
