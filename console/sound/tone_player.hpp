// The tone queue: at most 32 tones waiting, sounded one after another by a player thread while
// the program goes on. The sink that makes the sound is injected; this file touches no device.
#pragma once

#include "console/sound/sound_edge.hpp"

#include <functional>
#include <memory>

#include "console/tone.hpp"

namespace lumeks {

inline constexpr int TONE_QUEUE_CAPACITY = 32;

// How long a sink may take over a tone (and the idle() after it) before it counts as stuck: a
// sound server that hangs behaves so, and never fails. Generous, for opening a device on the
// first tone of a busy machine.
Nanos stall_bound(Nanos duration);

// A steady clock, read by the caller's and by the player's thread.
using SteadyClock = std::function<Nanos()>;
Nanos steady_now();

class TonePlayer final : public ToneQueue {
 public:
  explicit TonePlayer(std::unique_ptr<ToneSink> sink, SteadyClock now = steady_now);
  // Returns at once when the sink has been given up: a thread stuck inside it is left behind.
  ~TonePlayer() override;
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Appends a tone and returns at once. A full queue, or a tone sounding for longer than its
  // stall_bound(), means the sink has stopped taking samples: it is given up for good, and this
  // and every later tone is dropped (false).
  bool enqueue(const Tone& tone) override;
  // Waits until every queued tone has sounded (true). False when `max_wait` ran out first or
  // the sink is given up, which happens here too once a tone overruns its bound.
  bool drain(Nanos max_wait) override;
  // Tones waiting or sounding.
  int pending() const;
  bool given_up() const;

  // Whether some player's thread was left behind stuck in its sink. Such a thread may hold
  // locks of the sound library, so the process should end without running exit handlers.
  static bool thread_left_behind();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumeks
