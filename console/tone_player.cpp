#include "console/tone_player.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lumeks {

// Everything the player thread touches lives here, the sink included: when the sink hangs and
// the thread has to be left behind at exit, it keeps this alive by its own reference.
struct TonePlayer::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;  // any change of the fields below
  std::deque<Tone> queue;
  bool busy = false;      // a tone (and the idle() after the last one) is sounding
  bool stopping = false;  // the owner is going away
  bool finished = false;  // the thread has ended, or never ran
  std::unique_ptr<ToneSink> sink;
  std::thread thread;  // touched by the owner only

  static void run(std::shared_ptr<Shared> self);
};

namespace {

constexpr Nanos STOP_GRACE = std::chrono::milliseconds(500);
// Beyond this a wait is as good as endless, and adding it to now() would overflow.
constexpr Nanos ENDLESS = std::chrono::hours(24 * 365);

template <class Predicate>
bool wait_at_most(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos max_wait,
                  Predicate done) {
  if (max_wait >= ENDLESS) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_for(lock, max_wait, done);
}

// Signals are for the main thread alone; faults stay deliverable, blocking them is undefined.
sigset_t asynchronous_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
  return set;
}

}  // namespace

TonePlayer::TonePlayer(std::unique_ptr<ToneSink> sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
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
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  const bool ended = shared_->changed.wait_for(lock, STOP_GRACE, [&] { return shared_->finished; });
  lock.unlock();
  if (!shared_->thread.joinable()) return;
  // A sink stuck in a sound server must not hang the exit; the thread holds its own reference
  // to the shared state, so leaving it behind is safe.
  if (ended) {
    shared_->thread.join();
  } else {
    shared_->thread.detach();
  }
}

bool TonePlayer::enqueue(const Tone& tone, Nanos max_wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  const auto room = [&] {
    return s.finished || s.stopping || s.queue.size() < static_cast<std::size_t>(TONE_QUEUE_CAPACITY);
  };
  if (!wait_at_most(s.changed, lock, max_wait, room) || s.finished || s.stopping) return false;
  s.queue.push_back(tone);
  s.changed.notify_all();
  return true;
}

bool TonePlayer::drain(Nanos max_wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  const auto played = [&] { return s.queue.empty() && !s.busy; };
  // A thread that has gone leaves nothing that could still sound.
  return wait_at_most(s.changed, lock, max_wait, [&] { return played() || s.finished; }) && played();
}

int TonePlayer::pending() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->queue.size()) + (shared_->busy ? 1 : 0);
}

void TonePlayer::Shared::run(std::shared_ptr<Shared> self) {
  Shared& s = *self;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
    if (s.stopping) break;
    const Tone tone = s.queue.front();
    s.queue.pop_front();
    s.busy = true;
    lock.unlock();
    s.sink->play(tone);
    lock.lock();
    if (s.queue.empty() && !s.stopping) {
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
