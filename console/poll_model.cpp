/*
 * Compares the readings of two successive passes to tell whether an empty poll may sleep. looked()
 * gathers them, end_pass() makes them the earlier pass, and reset() forgets both.
 */
#include "console/poll_model.hpp"

#include <algorithm>

namespace lumeks {

void PollModel::reset() {
  readings_.clear();
  readings_before_.clear();
  change_due_ = NO_DEADLINE;
  waited_ = false;
  // revision_at_poll_ may stay stale: comes_round_again() is false until end_pass() records a new
  // one.
  last_poll_empty_ = false;
}

void PollModel::looked(Reading reading, Nanos moment) {
  readings_.push_back(reading);
  change_due_ = std::min(change_due_, moment);
}

bool PollModel::comes_round_again() const {
  return last_poll_empty_ && !waited_ && readings_ == readings_before_;
}

void PollModel::check_unchanged(std::uint64_t screen_revision) const {
  if (screen_revision != revision_at_poll_) {
    throw PassDrawsFromUnseenState(
        "a pass changed the screen, then polled as the pass before come round unchanged: it draws from "
        "something besides the keys and the clocks it reads, and its poll would sleep");
  }
}

void PollModel::end_pass(bool empty_poll, std::uint64_t screen_revision) {
  // The swap keeps both buffers for reuse; the clear then drops readings from two passes ago.
  readings_before_.swap(readings_);
  readings_.clear();
  change_due_ = NO_DEADLINE;
  waited_ = false;
  last_poll_empty_ = empty_poll;
  revision_at_poll_ = screen_revision;
}

}  // namespace lumeks
