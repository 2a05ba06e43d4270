#include "console/sound/tone_player.hpp"
#include "console/sound/alsa_tone_sink.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumeks {
namespace {

using namespace std::chrono_literals;

// Generous bounds for things that happen at once; only a broken player ever waits them out.
constexpr auto SOON = 10s;

// What the fake sink did, shared with the test so that it outlives a player left behind.
struct SinkLog {
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0;      // tones play() may finish
  bool open = false;    // play() finishes at once
  int started = 0;      // play() calls begun
  std::vector<std::string> events;
  bool destroyed = false;
  bool signals_blocked = false;  // seen from the player thread
  bool faults_deliverable = false;

  template <class Predicate>
  bool await(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, SOON, done);
  }
  void release(int tones) {
    std::lock_guard lock(mutex);
    permits += tones;
    changed.notify_all();
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class GatedSink final : public ToneSink {
 public:
  explicit GatedSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  ~GatedSink() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
    log_->changed.notify_all();
  }
  void play(const Tone& tone) override {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::unique_lock lock(log_->mutex);
    log_->signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGWINCH) == 1 &&
                            sigismember(&mask, SIGTSTP) == 1 && sigismember(&mask, SIGTERM) == 1;
    log_->faults_deliverable = sigismember(&mask, SIGSEGV) == 0;
    ++log_->started;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return log_->open || log_->permits > 0; });
    if (!log_->open) --log_->permits;
    log_->events.push_back("play " + std::to_string(static_cast<int>(tone.hz)));
    log_->changed.notify_all();
  }
  void idle() override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back("idle");
    log_->changed.notify_all();
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

Tone tone(int hz) { return Tone{static_cast<double>(hz), 10ms}; }

// A steady clock the test leaps ahead by hand, read by both threads. Between leaps it runs as
// the real one does, since the player times its waits by it.
struct ManualClock {
  std::atomic<Nanos::rep> leaps{0};
  void advance(Nanos by) { leaps += by.count(); }
  Nanos now() const { return steady_now() + Nanos(leaps.load()); }
};

struct Rig {
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  // Outlives a player thread left behind, which may still read it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<TonePlayer> player = std::make_unique<TonePlayer>(
      std::make_unique<GatedSink>(log), [clock = clock] { return clock->now(); });

  // The player has taken the first tone and is stuck in it; the queue itself is empty.
  void hold_first(int hz) {
    ASSERT_TRUE(player->enqueue(tone(hz)));
    ASSERT_TRUE(log->await([&] { return log->started == 1; }));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(log->mutex);
    return log->events;
  }
};

std::vector<std::string> plays(int first, int count) {
  std::vector<std::string> result;
  for (int hz = first; hz < first + count; ++hz) result.push_back("play " + std::to_string(hz));
  return result;
}

TEST(TonePlayer, SoundsTonesInOrderAndIdlesOnlyWhenTheQueueRunsEmpty) {
  Rig rig;
  rig.hold_first(100);
  for (int hz = 101; hz < 110; ++hz) ASSERT_TRUE(rig.player->enqueue(tone(hz)));
  rig.log->open_gate();
  ASSERT_TRUE(rig.player->drain(SOON));
  std::vector<std::string> expected = plays(100, 10);
  expected.push_back("idle");
  EXPECT_EQ(rig.events(), expected);
  EXPECT_EQ(rig.player->pending(), 0);
}

// Room for one more never comes from a sink that has stopped, and waiting for it would hold up
// the answer that asked for the tone: a full queue gives the sink up, and nothing more goes to it.
TEST(TonePlayer, FillsToCapacityAtOnceAndAFullQueueGivesTheSinkUpForGood) {
  Rig rig;
  rig.hold_first(1000);
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(rig.player->enqueue(tone(1000 + i)));
  EXPECT_EQ(rig.player->pending(), 32 + 1);
  EXPECT_FALSE(rig.player->given_up());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.player->enqueue(tone(2000)));
  EXPECT_TRUE(rig.player->given_up());
  EXPECT_FALSE(rig.player->drain(SOON));
  EXPECT_LT(std::chrono::steady_clock::now() - start, SOON / 2) << "waited for a stuck sink";
  EXPECT_EQ(rig.player->pending(), 1) << "the queued tones are dropped, the stuck one is still in the sink";

  // The sink comes back: it finishes the tone it was in and hears nothing more, now or later.
  rig.log->open_gate();
  EXPECT_TRUE(rig.log->await([&] { return rig.log->destroyed; }));
  EXPECT_FALSE(rig.player->enqueue(tone(3000)));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"play 1000"});
}

// A device that hangs, as a stuck sound server does, never fails: a tone that takes far longer
// than it lasts is what tells. A slow start (opening the device on the first tone) is no stall.
TEST(TonePlayer, ATonePastItsBoundGivesTheSinkUpOnTheNextEnqueueOrDrain) {
  struct Case {
    const char* name;
    Nanos stuck_for;  // on the player's clock, with the 10 ms tone still in the sink
    bool by_drain;    // found by drain() rather than by enqueue()
    bool given_up;
  };
  const Case cases[] = {
      {"slow first tone, enqueue", 600ms, false, false},
      {"slow first tone, drain", 600ms, true, false},
      {"hung, enqueue", 5s, false, true},
      {"hung, drain", 5s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.hold_first(440);
    rig.clock->advance(c.stuck_for);
    const auto start = std::chrono::steady_clock::now();
    if (c.by_drain) {
      EXPECT_FALSE(rig.player->drain(c.given_up ? SOON : 20ms));
    } else {
      EXPECT_EQ(rig.player->enqueue(tone(441)), !c.given_up);
    }
    EXPECT_EQ(rig.player->given_up(), c.given_up);
    if (c.given_up) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, SOON / 2) << "waited for a stuck sink";
      EXPECT_FALSE(rig.player->enqueue(tone(442))) << "a later tone still went to the stuck sink";
    }
    rig.log->open_gate();
    if (c.given_up) {
      EXPECT_TRUE(rig.log->await([&] { return rig.log->destroyed; }));
      EXPECT_EQ(rig.events(), std::vector<std::string>{"play 440"});
    } else {
      EXPECT_TRUE(rig.player->drain(SOON));
      std::vector<std::string> expected = plays(440, c.by_drain ? 1 : 2);
      expected.push_back("idle");
      EXPECT_EQ(rig.events(), expected);
    }
  }
}

// The exit must not wait for a sink stuck past its bound, whether a tone found it so before or
// nothing did (Ctrl+C and hang-up end without a drain); its thread is left behind, and the
// process is told so that it ends without the sound library's exit handlers.
TEST(TonePlayer, DestructorAfterAStallReturnsAtOnceAndLeavesTheThreadBehind) {
  struct Case {
    const char* name;
    bool found_by_enqueue;
  };
  for (const Case c : {Case{"found stuck by a tone", true}, Case{"found stuck by the destructor", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.hold_first(440);
    rig.clock->advance(5s);
    if (c.found_by_enqueue) {
      ASSERT_FALSE(rig.player->enqueue(tone(441)));
    }
    const auto start = std::chrono::steady_clock::now();
    rig.player.reset();
    // A player that had not found the stall would wait its grace of half a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms) << "the destructor waited for a stuck sink";
    EXPECT_TRUE(TonePlayer::thread_left_behind());
    rig.log->open_gate();
    EXPECT_TRUE(rig.log->await([&] { return rig.log->destroyed; }));
    EXPECT_EQ(rig.events(), std::vector<std::string>{"play 440"});
  }
}

TEST(TonePlayer, DrainTellsWhetherEverythingSounded) {
  struct Case {
    const char* name;
    bool sink_released;
    bool drained;
    int pending_after;
  };
  const Case cases[] = {
      {"sink plays", true, true, 0},
      {"sink stuck", false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.hold_first(300);
    ASSERT_TRUE(rig.player->enqueue(tone(301)));
    ASSERT_TRUE(rig.player->enqueue(tone(302)));
    if (c.sink_released) rig.log->open_gate();
    EXPECT_EQ(rig.player->drain(c.sink_released ? SOON : 20ms), c.drained);
    EXPECT_EQ(rig.player->pending(), c.pending_after);
    rig.log->open_gate();
  }
}

TEST(TonePlayer, DrainOfAnIdlePlayerSucceedsAtOnce) {
  Rig rig;
  EXPECT_TRUE(rig.player->drain(0ms));
}

TEST(TonePlayer, DestructorReturnsWhileTheSinkIsStuckAndTheSinkIsFreedLater) {
  Rig rig;
  rig.hold_first(440);
  ASSERT_TRUE(rig.player->enqueue(tone(441)));
  rig.player.reset();  // returns after its grace period although play() still blocks
  {
    std::lock_guard lock(rig.log->mutex);
    EXPECT_FALSE(rig.log->destroyed);
  }
  rig.log->open_gate();
  // The thread left behind finishes its tone, skips the rest and frees the sink itself.
  EXPECT_TRUE(rig.log->await([&] { return rig.log->destroyed; }));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"play 440"});
}

TEST(TonePlayer, DestructorOfAnIdlePlayerFreesTheSink) {
  Rig rig;
  rig.player.reset();
  EXPECT_TRUE(rig.log->destroyed);
}

TEST(TonePlayer, PlayerThreadLeavesAsynchronousSignalsToTheMainThread) {
  Rig rig;
  rig.log->open_gate();
  ASSERT_TRUE(rig.player->enqueue(tone(500)));
  ASSERT_TRUE(rig.player->drain(SOON));
  EXPECT_TRUE(rig.log->signals_blocked);
  EXPECT_TRUE(rig.log->faults_deliverable);
}

// A player whose thread is parked, waiting for the next tone, is woken by its destructor: the
// exit neither waits out the grace kept for a stuck sink nor leaves the thread behind.
TEST(TonePlayer, DestructorWakesAParkedThreadAndJoinsIt) {
  Rig rig;
  rig.log->open_gate();
  ASSERT_TRUE(rig.player->enqueue(tone(500)));
  // Once drained, the thread is back waiting for a tone.
  ASSERT_TRUE(rig.player->drain(SOON));
  const auto start = std::chrono::steady_clock::now();
  rig.player.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "the destructor waited out its grace";
  std::lock_guard lock(rig.log->mutex);
  EXPECT_TRUE(rig.log->destroyed) << "the thread was left behind, its sink still open";
}

// drain() waiting on a tone that is stuck in its sink wakes when the tone passes its bound and
// gives the sink up then, rather than sleeping out all the time it was allowed.
TEST(TonePlayer, DrainWakesWhenAStuckTonePassesItsBound) {
  Rig rig;
  rig.hold_first(440);
  // On the player's clock, the 10 ms tone is 50 ms short of its bound.
  rig.clock->advance(stall_bound(10ms) - 50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.player->drain(SOON));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 40ms) << "gave up before the bound";
  EXPECT_LT(took, 1s) << "slept past the bound";
  EXPECT_TRUE(rig.player->given_up());
  rig.log->open_gate();
}

// The sound device's write loop: a failure now and then between good writes (an underrun every
// few calls, on a device that takes a few frames at a time) is recovered from for as long as the
// tones last; only a device that fails write after write is given up.
TEST(AlsaWriteLoop, ScatteredFailuresAreRecoveredAndOnlyAStuckDeviceIsGivenUp) {
  constexpr long EPIPE_ERROR = -32;
  struct Case {
    const char* name;
    int fail_every;     // every n-th call fails (1: every call)
    long failure;       // what a failing call returns
    int recovery;       // what recover() gives
    std::size_t takes;  // frames a good call takes at most
    bool written;
  };
  const Case cases[] = {
      {"an underrun every third call", 3, EPIPE_ERROR, 0, 16, true},
      {"an underrun every other call", 2, EPIPE_ERROR, 0, 480, true},
      {"no frames taken every third call", 3, 0, 0, 16, true},
      {"an underrun at every call", 1, EPIPE_ERROR, 0, 16, false},
      {"no frames taken at any call", 1, 0, 0, 16, false},
      {"an underrun that cannot be recovered", 3, EPIPE_ERROR, -1, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int16_t> samples(480, 1000);  // one chunk of 10 ms
    long calls = 0, frames = 0, recoveries = 0;
    const FrameWriter writei = [&](const std::int16_t*, std::size_t count) -> long {
      if (++calls % c.fail_every == 0) return c.failure;
      const long taken = static_cast<long>(std::min(count, c.takes));
      frames += taken;
      return taken;
    };
    const StreamRecovery recover = [&](int error) {
      ++recoveries;
      EXPECT_EQ(error, c.failure);
      return c.recovery;
    };
    // A second of tones, as the sink writes them: chunk after chunk.
    bool written = true;
    for (int chunk = 0; chunk < 100 && written; ++chunk) {
      written = write_frames(samples.data(), samples.size(), writei, recover);
    }
    EXPECT_EQ(written, c.written);
    if (c.written) {
      EXPECT_EQ(frames, 100 * 480);
    }
    EXPECT_LT(calls, 100 * 480) << "bounded";
  }
}

TEST(TonePlayer, WithoutASinkRefusesTonesAtOnce) {
  TonePlayer player(nullptr);
  EXPECT_FALSE(player.enqueue(tone(440)));
  EXPECT_TRUE(player.drain(0ms));
}

}  // namespace
}  // namespace lumeks
