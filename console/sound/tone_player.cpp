#include "console/sound/tone_player.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "console/posix/crash_signals.hpp"

namespace lumeks {

// Everything the player thread touches lives here, the sink included: when the sink hangs and
// the thread has to be left behind at exit, it keeps this alive by its own reference.
struct TonePlayer::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;  // any change of the fields below
  std::deque<Tone> queue;
  bool busy = false;      // a tone (and the idle() after the last one) is sounding
  Nanos busy_since{};     // when the sounding tone was taken, by `now`
  Nanos busy_bound{};     // how long it may take
  bool stopping = false;  // the owner is going away
  bool given_up = false;  // the sink stopped taking samples; nothing more goes to it
  bool finished = false;  // the thread has ended, or never ran
  std::unique_ptr<ToneSink> sink;
  SteadyClock now;
  std::thread thread;  // touched by the owner only

  bool stalled() const { return busy && now() - busy_since > busy_bound; }
  void give_up() {
    given_up = true;
    queue.clear();
    changed.notify_all();
  }
  static void run(std::shared_ptr<Shared> self);
};

namespace {

using namespace std::chrono_literals;

constexpr Nanos STOP_GRACE = 500ms;
constexpr Nanos STALL_SLACK = 1s;
// Beyond this a wait is as good as endless, and adding it to now() would overflow.
constexpr Nanos ENDLESS = std::chrono::hours(24 * 365);

std::atomic<bool> left_behind{false};

// Signals are for the main thread alone; faults stay deliverable, blocking them is undefined.
sigset_t asynchronous_signals() {
  sigset_t set;
  sigfillset(&set);
  for (const int sig : CRASH_SIGNALS) sigdelset(&set, sig);
  return set;
}

}  // namespace

Nanos stall_bound(Nanos duration) { return 2 * duration + STALL_SLACK; }

Nanos steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

bool TonePlayer::thread_left_behind() { return left_behind.load(); }

TonePlayer::TonePlayer(std::unique_ptr<ToneSink> sink, SteadyClock now) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->now = std::move(now);
  if (!shared_->sink) {
    shared_->finished = true;
    return;
  }
  // The thread inherits the mask it is created with.
  const sigset_t blocked = asynchronous_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    shared_->thread = std::thread(&Shared::run, shared_);
  } catch (const std::system_error&) {
    // No thread, no sound: the queue then refuses tones instead of filling up.
    shared_->finished = true;
    shared_->sink.reset();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TonePlayer::~TonePlayer() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.changed.notify_all();
  if (s.stalled()) s.give_up();
  // A sink already found stuck is not waited for again.
  const bool ended = s.given_up ? s.finished : s.changed.wait_for(lock, STOP_GRACE, [&] { return s.finished; });
  lock.unlock();
  if (!s.thread.joinable()) return;
  // A sink stuck in a sound server must not hang the exit; the thread holds its own reference
  // to the shared state, so leaving it behind is safe.
  if (ended) {
    s.thread.join();
  } else {
    left_behind = true;
    s.thread.detach();
  }
}

bool TonePlayer::enqueue(const Tone& tone) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.finished || s.stopping || s.given_up) return false;
  // Waiting for room would hold the caller's answer behind a device that has stopped.
  if (s.stalled() || s.queue.size() >= static_cast<std::size_t>(TONE_QUEUE_CAPACITY)) {
    s.give_up();
    return false;
  }
  s.queue.push_back(tone);
  s.changed.notify_all();
  return true;
}

bool TonePlayer::drain(Nanos max_wait) {
  Shared& s = *shared_;
  const Nanos give_up_at = s.now() + std::min(max_wait, ENDLESS);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.queue.empty() && !s.busy) return true;
    // A thread that has gone leaves nothing that could still sound.
    if (s.finished || s.given_up) return false;
    if (s.stalled()) {
      s.give_up();
      return false;
    }
    Nanos wait = give_up_at - s.now();
    if (wait <= Nanos::zero()) return false;
    // Awake again when the sounding tone overruns its bound.
    if (s.busy) wait = std::min(wait, s.busy_since + s.busy_bound - s.now() + 1ms);
    s.changed.wait_for(lock, wait);
  }
}

int TonePlayer::pending() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->queue.size()) + (shared_->busy ? 1 : 0);
}

bool TonePlayer::given_up() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->given_up;
}

void TonePlayer::Shared::run(std::shared_ptr<Shared> self) {
  Shared& s = *self;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.stopping || s.given_up || !s.queue.empty(); });
    if (s.stopping || s.given_up) break;
    const Tone tone = s.queue.front();
    s.queue.pop_front();
    s.busy = true;
    s.busy_since = s.now();
    s.busy_bound = stall_bound(tone.duration);
    lock.unlock();
    s.sink->play(tone);
    lock.lock();
    if (s.queue.empty() && !s.stopping && !s.given_up) {
      // Still busy while the device plays out what it holds: drained means heard.
      lock.unlock();
      s.sink->idle();
      lock.lock();
    }
    s.busy = false;
    s.changed.notify_all();
  }
  // The device is closed in the thread that used it, before the owner is told.
  lock.unlock();
  s.sink.reset();
  lock.lock();
  s.finished = true;
  s.changed.notify_all();
}

}  // namespace lumeks
