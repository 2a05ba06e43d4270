// Turns the bytes a terminal sends into key texts. It is fed bytes with the moment they arrived
// and asked for time-outs; it never touches a file descriptor or a clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/clock.hpp"
#include "console/keys.hpp"

namespace lumeks {

class KeyDecoder {
 public:
  // A lone Esc is told from the start of a sequence by the pause after it.
  static constexpr Nanos ESC_TIMEOUT = std::chrono::milliseconds(40);
  // A sequence or string whose bytes stop this long before it is complete is given up: a
  // terminal sends one in a single write, so only a key that merely looks like its start (Alt+[,
  // Alt+Shift+P) or a reply cut short ends that way, and the keys after it must count again.
  // Longer than the pause of a lone Esc, shorter than the time between two key presses.
  static constexpr Nanos SEQUENCE_TIMEOUT = std::chrono::milliseconds(100);
  // Longest sequence kept; the rest of a longer one is read to its end and dropped.
  static constexpr std::size_t MAX_SEQUENCE = 32;

  // Decodes bytes that arrived at `now`; complete keys are appended to `keys`, oldest first.
  void feed(std::string_view bytes, Nanos now, std::vector<KeyText>& keys);
  // Decodes bytes that were waiting to be read at `now`. They may have come at any moment since
  // the last feed or time-out, so a pending Esc whose pause ran out only since then still begins
  // them: a process held up between two reads of one sequence must not split it into an Esc and
  // stray keys. Keys past `room` in `keys` are decoded and dropped, so that a flood is read to
  // its end (nothing half-read passes for a key) at no cost in memory. Gives how many keys the
  // bytes made, those dropped included.
  std::size_t feed_waiting(std::string_view bytes, Nanos now, std::vector<KeyText>& keys,
                           std::size_t room = SIZE_MAX);
  // Gives a pending lone Esc once ESC_TIMEOUT has passed since it arrived, and drops an
  // unfinished sequence once SEQUENCE_TIMEOUT has passed since its last byte.
  void timeout(Nanos now, std::vector<KeyText>& keys);
  // The moment at which timeout() will have something to do; Nanos::max() when nothing waits.
  Nanos deadline() const;

 private:
  // Where the decoder stands in the bytes of a key; see key_decoder.cpp.
  enum class State { ground, escape, csi, ss3, linux_fkey, string, string_escape, utf8 };
  void feed_byte(unsigned char byte, Nanos now, std::vector<KeyText>& keys);
  void ground(unsigned char byte, Nanos now, std::vector<KeyText>& keys);
  void after_escape(unsigned char byte, Nanos now, std::vector<KeyText>& keys);
  void in_sequence(unsigned char byte, Nanos now, std::vector<KeyText>& keys);
  void in_string(unsigned char byte, Nanos now);
  void in_utf8(unsigned char byte, Nanos now, std::vector<KeyText>& keys);
  void start(State state);

  State state_ = State::ground;
  Nanos escape_at_{};          // arrival of the ESC that may yet be a lone Esc
  Nanos last_byte_at_{};       // arrival of the latest byte of an unfinished sequence
  Nanos last_look_ = Nanos::min();  // the latest moment given to feed or timeout
  std::string pending_;        // parameter bytes of a sequence, or the bytes of a UTF-8 character
  bool overflow_ = false;      // the sequence outgrew MAX_SEQUENCE and will be dropped
  std::size_t utf8_length_ = 0;
  bool alt_chord_ = false;     // the ESC, character or sequence came right after an ESC: Alt and a key
};

}  // namespace lumeks
