// The key decoder fed random chunks at random, increasing moments, with time-outs asked for in
// between, as the console does. Whatever comes in, every key is a well-formed key text; an ESC
// that starts a sequence or comes with a printable key (an Alt chord) never becomes an Esc key
// and an ESC before a control byte always does; no Enter is made up; a pending Esc is let out
// and an unfinished sequence given up on time, after which a digit is a key again; and chunks
// that come promptly decode as the whole stream would at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "console/key_decoder.hpp"

namespace {

using lumeks::KeyDecoder;
using lumeks::KeyText;
using lumeks::Nanos;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "key decoder: %s\n", what);
  std::abort();
}

// One byte for a key with a character code (never 0), or 0 and a scan code.
bool well_formed(const KeyText& key) {
  if (key.size() == 1) return key[0] != '\0';
  return key.size() == 2 && key[0] == '\0' && key[1] != '\0';
}

std::vector<KeyText> all_at_once(const std::string& bytes) {
  KeyDecoder decoder;
  std::vector<KeyText> keys;
  decoder.feed(bytes, Nanos{0}, keys);
  decoder.timeout(KeyDecoder::ESC_TIMEOUT, keys);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  KeyDecoder decoder;
  std::vector<KeyText> keys;
  Nanos now{0};
  std::string stream;
  std::size_t escapes = 0, line_ends = 0;
  std::size_t sure_escapes = 0;      // ESC and then, in the same chunk, a control byte
  std::size_t sure_sequences = 0;    // ESC and then, in the same chunk, an opener or a printable byte
  bool prompt = true;                // every chunk came within the pause of the last one
  while (input.remaining_bytes() > 0) {
    // Steps around the pause of a lone Esc, with some long ones.
    const Nanos step = input.ConsumeBool() ? Nanos(input.ConsumeIntegralInRange<std::int64_t>(0, 100'000'000))
                                           : std::chrono::seconds(input.ConsumeIntegralInRange<int>(0, 3600));
    now += step;
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        prompt = false;
        decoder.timeout(now, keys);
        require(decoder.deadline() > now, "an Esc due by now is still pending after a time-out");
        break;
      default: {
        const bool waiting = input.ConsumeBool();
        const std::string chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 80));
        if (chunk.empty() || step >= KeyDecoder::ESC_TIMEOUT) prompt = false;
        stream += chunk;
        escapes += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\x1b'));
        line_ends += static_cast<std::size_t>(std::count_if(chunk.begin(), chunk.end(), [](char c) { return c == '\r' || c == '\n'; }));
        for (std::size_t i = 0; i + 1 < chunk.size(); ++i) {
          if (chunk[i] != '\x1b') continue;
          // A printable byte is an Alt chord (or ends a string); the lead of a UTF-8 letter may
          // be one too, and a stray byte above 0x7F gives an Esc: either way.
          const auto next = static_cast<unsigned char>(chunk[i + 1]);
          if (next >= 0x20 && next < 0x7F) ++sure_sequences;
          else if (next < 0x20 && next != '\x1b') ++sure_escapes;
        }
        if (waiting) {
          // As the console reads: the bytes that waited, then the time-out.
          decoder.feed_waiting(chunk, now, keys);
          decoder.timeout(now, keys);
        } else {
          decoder.feed(chunk, now, keys);
        }
        require(decoder.deadline() > now, "an Esc due by now is still pending after a feed");
        break;
      }
    }
  }
  now += std::max(KeyDecoder::ESC_TIMEOUT, KeyDecoder::SEQUENCE_TIMEOUT);
  decoder.timeout(now, keys);
  require(decoder.deadline() == Nanos::max(), "an Esc or a sequence is still pending after its pause");
  // Nothing that came before leaves the keys dead.
  std::vector<KeyText> digit;
  decoder.feed("1", now, digit);
  require(digit == std::vector<KeyText>{KeyText(1, '1')}, "a digit after every pause is no key");

  for (const KeyText& key : keys) require(well_formed(key), "a key text is malformed");
  require(keys.size() <= stream.size(), "more keys than bytes");
  const auto esc_keys = static_cast<std::size_t>(std::count(keys.begin(), keys.end(), KeyText(1, '\x1b')));
  require(esc_keys + sure_sequences <= escapes, "an Esc key from an ESC that began a sequence, or from nothing");
  require(esc_keys >= sure_escapes, "an ESC before a plain byte gave no Esc key");
  require(static_cast<std::size_t>(std::count(keys.begin(), keys.end(), KeyText(1, '\r'))) <= line_ends,
          "an Enter key without CR or LF");
  if (prompt) require(keys == all_at_once(stream), "prompt chunks decode otherwise than the whole stream");
  return 0;
}
