// Bytes are framed by a small state machine; a complete escape sequence is then looked up in one
// table, so that another terminal's way of sending a key is one more line there.
#include "console/key_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "console/cp866.hpp"

namespace lumeks {
namespace {

constexpr unsigned char BEL = 0x07;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char SUB = 0x1A;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char DEL = 0x7F;

constexpr std::uint8_t fkey(int n) { return static_cast<std::uint8_t>(scan::f1 + n - 1); }

// A sequence as looked up: the bytes after ESC with the modifier parameter taken out, so that
// Shift+F1 and Ctrl+F1 find the entry of F1 (the quiz does not tell them apart).
struct Sequence {
  std::string_view body;
  std::uint8_t scan;
};

constexpr std::array SEQUENCES = {
    Sequence{"OP", fkey(1)},  // xterm, VTE, konsole, PuTTY (xterm mode); older xterm: ESC O 2 P
    Sequence{"OQ", fkey(2)},  // xterm, VTE, konsole, PuTTY (xterm mode); older xterm: ESC O 5 Q
    Sequence{"OR", fkey(3)},  // xterm, VTE, konsole, PuTTY (xterm mode)
    Sequence{"OS", fkey(4)},  // xterm, VTE, konsole, PuTTY (xterm mode)
    Sequence{"[P", fkey(1)},  // xterm, VTE with a modifier (ESC [ 1 ; 2 P); bare from a few others
    Sequence{"[Q", fkey(2)},  // xterm, VTE with a modifier
    Sequence{"[R", fkey(3)},  // xterm, VTE with a modifier
    Sequence{"[S", fkey(4)},  // xterm, VTE with a modifier
    Sequence{"[11~", fkey(1)},  // rxvt, VT220-style emulators, PuTTY's default
    Sequence{"[12~", fkey(2)},  // rxvt, VT220-style emulators, PuTTY's default
    Sequence{"[13~", fkey(3)},  // rxvt, VT220-style emulators, PuTTY's default
    Sequence{"[14~", fkey(4)},  // rxvt, VT220-style emulators, PuTTY's default
    Sequence{"[15~", fkey(5)},  // xterm, VTE, konsole, rxvt, PuTTY
    Sequence{"[17~", fkey(6)},  // VT220 and all its successors, the Linux console
    Sequence{"[18~", fkey(7)},  // VT220 and all its successors, the Linux console
    Sequence{"[19~", fkey(8)},  // VT220 and all its successors, the Linux console
    Sequence{"[20~", fkey(9)},  // VT220 and all its successors, the Linux console
    Sequence{"[21~", fkey(10)},  // VT220 and all its successors, the Linux console
    Sequence{"[23~", scan::f11},  // xterm, VTE, konsole, rxvt, PuTTY, the Linux console
    Sequence{"[24~", scan::f12},  // xterm, VTE, konsole, rxvt, PuTTY, the Linux console
    Sequence{"[[A", fkey(1)},  // the Linux console
    Sequence{"[[B", fkey(2)},  // the Linux console
    Sequence{"[[C", fkey(3)},  // the Linux console
    Sequence{"[[D", fkey(4)},  // the Linux console
    Sequence{"[[E", fkey(5)},  // the Linux console
    Sequence{"[A", scan::up},  // every ANSI terminal in normal cursor mode; xterm: ESC [ 1 ; 5 A
    Sequence{"[B", scan::down},  // every ANSI terminal in normal cursor mode
    Sequence{"[C", scan::right},  // every ANSI terminal in normal cursor mode
    Sequence{"[D", scan::left},  // every ANSI terminal in normal cursor mode
    Sequence{"OA", scan::up},  // VT100, xterm, VTE, PuTTY, tmux in application cursor mode
    Sequence{"OB", scan::down},  // VT100, xterm, VTE, PuTTY, tmux in application cursor mode
    Sequence{"OC", scan::right},  // VT100, xterm, VTE, PuTTY, tmux in application cursor mode
    Sequence{"OD", scan::left},  // VT100, xterm, VTE, PuTTY, tmux in application cursor mode
    Sequence{"[H", scan::home},  // xterm, VTE, konsole in normal cursor mode
    Sequence{"OH", scan::home},  // xterm, VTE, konsole in application cursor mode
    Sequence{"[1~", scan::home},  // the Linux console, PuTTY, screen, tmux
    Sequence{"[7~", scan::home},  // rxvt
    Sequence{"[F", scan::end},  // xterm, VTE, konsole in normal cursor mode
    Sequence{"OF", scan::end},  // xterm, VTE, konsole in application cursor mode
    Sequence{"[4~", scan::end},  // the Linux console, PuTTY, screen, tmux
    Sequence{"[8~", scan::end},  // rxvt
    Sequence{"[2~", scan::insert},  // VT220 editing keypad, sent by all its successors
    Sequence{"[3~", scan::del},  // VT220 editing keypad, sent by all its successors
    Sequence{"[5~", scan::page_up},  // VT220 editing keypad, sent by all its successors
    Sequence{"[6~", scan::page_down},  // VT220 editing keypad, sent by all its successors
};

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key of a complete sequence: its introducer ("[", "O" or "[["), its parameter bytes and
// its final byte. Anything but "number" or "number;modifier" (private markers such as '?' and
// '<', intermediates, more parameters) is a report or a key the quiz does not know.
std::optional<std::uint8_t> sequence_key(std::string_view introducer, std::string_view params,
                                         unsigned char final_byte) {
  const auto semicolon = params.find(';');
  std::string_view number = params.substr(0, semicolon);
  const std::string_view modifier = semicolon == std::string_view::npos ? "" : params.substr(semicolon + 1);
  if (!all_digits(number) || !all_digits(modifier)) return std::nullopt;
  if (semicolon != std::string_view::npos && modifier.empty()) return std::nullopt;
  // A letter key's number is 1 when it is given at all; older xterm sent a bare modifier after
  // SS3 instead (ESC O 5 P). A row number other than 1 keeps a cursor report (ESC [ 12;40 R) off F3.
  if (final_byte != '~' && (number == "1" || (introducer == "O" && semicolon == std::string_view::npos))) {
    number = {};
  }
  std::string body(introducer);
  body.append(number);
  body.push_back(static_cast<char>(final_byte));
  const auto found =
      std::find_if(SEQUENCES.begin(), SEQUENCES.end(), [&](const Sequence& s) { return s.body == body; });
  if (found == SEQUENCES.end()) return std::nullopt;
  return found->scan;
}

// Bytes a UTF-8 character takes after its lead; 0 for a byte that cannot lead one (continuation
// bytes, the overlong-only 0xC0 and 0xC1, and 0xF5 on, which lie past Unicode).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::optional<KeyText> utf8_key(std::string_view bytes) {
  std::size_t pos = 0;
  const auto ch = decode_utf8(bytes, pos);
  // Overlong forms are refused so that no character gets in by a second spelling.
  constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
  if (!ch || *ch < smallest[bytes.size()]) return std::nullopt;
  const auto code = unicode_to_cp866(*ch);
  // The glyphs shown for codes below 32 and for 127 are not keys: typed or pasted, "♪" would
  // otherwise act as Enter.
  if (!code || *code < 32 || *code == DEL) return std::nullopt;
  return char_key(*code);
}

std::optional<KeyText> plain_key(unsigned char byte) {
  switch (byte) {
    case '\r':
    case '\n':
      return char_key(ENTER_CODE);  // terminals differ in which one the Enter key sends
    case DEL:
      return char_key(BACKSPACE_CODE);  // what most terminals send for Backspace
    case 0:
      return std::nullopt;  // Ctrl+Space; a one-byte text "\0" would pass for half a scan key
    default:
      return char_key(byte);
  }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, Nanos now, std::vector<KeyText>& keys) {
  // An Esc whose pause has passed is a key of its own even if nobody asked for it in time.
  timeout(now, keys);
  for (const char c : bytes) feed_byte(static_cast<unsigned char>(c), now, keys);
}

std::size_t KeyDecoder::feed_waiting(std::string_view bytes, Nanos now, std::vector<KeyText>& keys,
                                     std::size_t room) {
  const std::size_t before = keys.size();
  std::size_t dropped = 0;
  timeout(last_look_, keys);
  for (const char c : bytes) {
    feed_byte(static_cast<unsigned char>(c), now, keys);
    if (keys.size() > room) {
      dropped += keys.size() - room;
      keys.resize(room);
    }
  }
  last_look_ = std::max(last_look_, now);
  return keys.size() - before + dropped;
}

void KeyDecoder::timeout(Nanos now, std::vector<KeyText>& keys) {
  last_look_ = std::max(last_look_, now);
  if (now < deadline()) return;
  // An ESC that nothing followed is the Esc key, unless it was the second of Alt+Esc; a sequence
  // that stopped short is no key at all.
  if ((state_ == State::escape && !alt_chord_) || state_ == State::string_escape) keys.push_back(char_key(ESC_CODE));
  state_ = State::ground;
}

Nanos KeyDecoder::deadline() const {
  // Saturates rather than overflowing for a moment given near the end of time.
  const auto after = [](Nanos at, Nanos wait) { return at > Nanos::max() - wait ? Nanos::max() : at + wait; };
  switch (state_) {
    case State::escape:
    case State::string_escape:
      return after(escape_at_, ESC_TIMEOUT);
    case State::csi:
    case State::ss3:
    case State::linux_fkey:
    case State::string:
      return after(last_byte_at_, SEQUENCE_TIMEOUT);
    case State::ground:
    case State::utf8:  // the next byte, whatever it is, completes or cuts the character
      break;
  }
  return Nanos::max();
}

void KeyDecoder::start(State state) {
  state_ = state;
  pending_.clear();
  overflow_ = false;
  alt_chord_ = false;
}

void KeyDecoder::feed_byte(unsigned char byte, Nanos now, std::vector<KeyText>& keys) {
  last_byte_at_ = now;
  switch (state_) {
    case State::ground:
      return ground(byte, now, keys);
    case State::escape:
    case State::string_escape:
      return after_escape(byte, now, keys);
    case State::csi:
    case State::ss3:
    case State::linux_fkey:
      return in_sequence(byte, now, keys);
    case State::string:
      return in_string(byte, now);
    case State::utf8:
      return in_utf8(byte, now, keys);
  }
}

void KeyDecoder::ground(unsigned char byte, Nanos now, std::vector<KeyText>& keys) {
  if (byte == ESC) {
    start(State::escape);
    escape_at_ = now;
  } else if (byte >= 0x80) {
    utf8_length_ = utf8_length(byte);
    if (utf8_length_ == 0) return;  // a stray continuation or an impossible lead
    start(State::utf8);
    pending_.push_back(static_cast<char>(byte));
  } else if (const auto key = plain_key(byte)) {
    keys.push_back(*key);
  }
}

void KeyDecoder::after_escape(unsigned char byte, Nanos now, std::vector<KeyText>& keys) {
  const bool closes_string = state_ == State::string_escape && byte == '\\';
  const bool after_alt_esc = state_ == State::escape && alt_chord_;
  state_ = State::ground;
  if (closes_string) return;
  if (after_alt_esc) {
    // Alt+Esc is over, unless it was Alt and a key that sends a sequence (rxvt's Alt+F1 is
    // ESC ESC [ 1 1 ~, dropped whole too); anything else is what came next, on its own.
    if (byte != '[' && byte != 'O') return ground(byte, now, keys);
    start(byte == '[' ? State::csi : State::ss3);
    alt_chord_ = true;
    return;
  }
  switch (byte) {
    case '[':
      return start(State::csi);
    case 'O':
      return start(State::ss3);
    case ']':  // OSC: replies to colour and title queries
    case 'P':  // DCS: replies to settings queries
    case '_':  // APC
    case '^':  // PM
    case 'X':  // SOS
      return start(State::string);
    default:
      // Any key that came with the ESC is Alt and that key: a chord, which has no character code
      // and is dropped whole. Alt+1 must not be Esc and then 1, nor Alt+Enter (ESC CR in one
      // write, and what many press for full screen) Esc and then Enter, leaving the round. A
      // letter's UTF-8 bytes are read to their end first.
      if (utf8_length(byte) != 0) {
        ground(byte, now, keys);
        alt_chord_ = true;
      } else if (byte == ESC) {
        // Alt+Esc, or Alt and a key that sends a sequence (rxvt's Alt+F1 is ESC ESC [ 1 1 ~).
        start(State::escape);
        escape_at_ = now;
        alt_chord_ = true;
      }
      return;
  }
}

void KeyDecoder::in_sequence(unsigned char byte, Nanos now, std::vector<KeyText>& keys) {
  if (byte >= 0x20 && byte <= 0x3F) {  // parameter and intermediate bytes
    if (pending_.size() < MAX_SEQUENCE) {
      pending_.push_back(static_cast<char>(byte));
    } else {
      overflow_ = true;
    }
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E) {  // the final byte
    if (state_ == State::csi && byte == '[' && pending_.empty()) {
      const bool alt = alt_chord_;
      start(State::linux_fkey);
      alt_chord_ = alt;
      return;
    }
    const std::string_view introducer = state_ == State::csi ? "[" : state_ == State::ss3 ? "O" : "[[";
    state_ = State::ground;
    if (overflow_ || alt_chord_) return;
    if (const auto scan = sequence_key(introducer, pending_, byte)) keys.push_back(scan_key(*scan));
    return;
  }
  // Any other byte breaks the sequence off. CAN and SUB are there to cancel one; anything else
  // (a new ESC, Enter, a letter's UTF-8 lead) is what came next and counts on its own.
  state_ = State::ground;
  if (byte == CAN || byte == SUB) return;
  ground(byte, now, keys);
}

void KeyDecoder::in_string(unsigned char byte, Nanos now) {
  if (byte == BEL || byte == CAN || byte == SUB) {
    state_ = State::ground;
  } else if (byte == ESC) {
    // Either the ESC \ that ends the string or, as on VT terminals, the start of what follows.
    state_ = State::string_escape;
    escape_at_ = now;
  }
}

void KeyDecoder::in_utf8(unsigned char byte, Nanos now, std::vector<KeyText>& keys) {
  if ((byte & 0xC0) != 0x80) {
    // The character was cut short; the byte that cut it is decoded on its own.
    state_ = State::ground;
    return ground(byte, now, keys);
  }
  pending_.push_back(static_cast<char>(byte));
  if (pending_.size() < utf8_length_) return;
  state_ = State::ground;
  if (alt_chord_) return;
  if (const auto key = utf8_key(pending_)) keys.push_back(*key);
}

}  // namespace lumeks
