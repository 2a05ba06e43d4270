// When a poll for a key may sleep. A pass is what the program does from one poll to the next;
// it draws and decides from the keys it polls and the clocks it reads, nothing else.
// - A pass that reads the same values, in the same order, as the pass before it, after an
//   empty poll and with no wait between, is that pass again: its loop has come round
//   unchanged, and so will every pass after it until a key comes or one of those values
//   changes. Its empty poll sleeps until the first of these: a key arrives, a lone Esc is due
//   to be decided, or the first moment at which something the pass read reads differently
//   (a second of a count or of the time of day turns; a tick, for what is read to the tick).
//   A pass that read nothing sleeps until a key.
// - Every other poll answers at once: the first after a key, a wait or a change, so that a
//   pass that has just seen a change draws it and acts on it before its loop settles.
// - rest() is that sleep taken between the drawing and the next poll, where a key loop reads
//   the clock only to draw: it sleeps until the first change of what was read since the last
//   poll (or a key), so the loop's very next pass is one that sees the change.
// The polls thus see the states they would see if the program never slept; only the passes
// that would repeat the last one are left out. A pass that draws from anything else (a counter
// of its own, say) would sleep with its last drawing unshown and its loop stopped: such a pass
// changes the screen and then polls as the same pass again, and that poll throws instead (where
// the console repairs broken contracts, as the installed program does, it draws and sleeps).
// Pinned by the test ConsolePolls.AnEmptyPollSleepsOnlyWhenItsLoopComesRoundUnchanged, the
// other ConsolePolls tests, and QuestionKeys.AWaitingQuestionWakesSeldomAndKeepsItsClockCurrent.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "console/clock.hpp"

namespace lumeks {

// A pass that changed the screen polls as the pass before come round unchanged: it draws from
// something the console cannot see, and sleeping would hide what it drew.
struct PassDrawsFromUnseenState : std::logic_error {
  using std::logic_error::logic_error;
};

class PollModel {
 public:
  // The console's readings that a pass may draw from.
  enum class ReadingKind { timer, time_text, clock, whole_seconds };
  // One reading: which (and of what: the start of a count), and the value it gave.
  struct Reading {
    ReadingKind kind;
    double of;
    double value;
    bool operator==(const Reading&) const = default;
  };

  // A fresh start, as after opening the console: the next poll answers at once.
  void reset();
  // Notes a reading whose value changes at `moment`.
  void looked(Reading reading, Nanos moment);
  // The pass has waited: its poll answers at once.
  void waited() { waited_ = true; }

  // Whether the pass since the last poll is the pass before come round unchanged, so that an
  // empty poll may sleep until change_due() or a key.
  bool comes_round_again() const;
  // The first moment at which something read since the last poll reads differently.
  Nanos change_due() const { return change_due_; }
  // Before a poll sleeps as the same pass again: throws PassDrawsFromUnseenState when the
  // screen has changed since the last poll.
  void check_unchanged(std::uint64_t screen_revision) const;
  // A poll ends the pass: what it read becomes the pass before.
  void end_pass(bool empty_poll, std::uint64_t screen_revision);

 private:
  // The pass since the last poll: what it read, the first moment at which any of it reads
  // differently, and whether it waited. Then what the pass before read, how its poll ended and
  // the screen as it stood then.
  std::vector<Reading> readings_;
  Nanos change_due_ = NO_DEADLINE;
  bool waited_ = false;
  std::vector<Reading> readings_before_;
  bool last_poll_empty_ = false;
  std::uint64_t revision_at_poll_ = 0;
};

}  // namespace lumeks
