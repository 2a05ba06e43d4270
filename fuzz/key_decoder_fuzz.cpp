// The key decoder fed random chunks at random, increasing moments, with time-outs asked for in
// between, as the console does. Whatever comes in, every key is a well-formed key text; an ESC
// that anything follows in its chunk (a sequence, or Alt and any key, Enter and Esc too) never
// becomes an Esc key, and an ESC that ends its chunk after another byte does once its pause
// has passed; no Enter is made up, nor one from a CR or LF right after an ESC (Alt+Enter); a
// pending Esc is let out and an unfinished sequence given up on time, after which a digit is a
// key again; and chunks that come promptly decode as the whole stream would at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "console/key_decoder.hpp"
#include "fuzz/require.hpp"

const char* const lumeks::fuzz::TARGET = "key decoder";

namespace {

using lumeks::fuzz::require;

using lumeks::KeyDecoder;
using lumeks::KeyText;
using lumeks::Nanos;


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
  std::size_t line_ends = 0;         // CR and LF that an ESC just before them did not make Alt+Enter
  std::size_t last_escapes = 0;      // ESC as the last byte of its chunk
  std::size_t sure_escapes = 0;      // such an ESC after another byte, its pause then passed
  bool esc_due = false;              // the last chunk ended in such an ESC
  bool prompt = true;                // every chunk came within the pause of the last one
  while (input.remaining_bytes() > 0) {
    // Steps around the pause of a lone Esc, with some long ones.
    const Nanos step = input.ConsumeBool() ? Nanos(input.ConsumeIntegralInRange<std::int64_t>(0, 100'000'000))
                                           : std::chrono::seconds(input.ConsumeIntegralInRange<int>(0, 3600));
    now += step;
    const int action = input.ConsumeIntegralInRange<int>(0, 2);
    const bool waiting = action != 0 && input.ConsumeBool();
    // Only a look that came after the pause lets the ESC out: feed_waiting takes its bytes as
    // having come right after the last look.
    if (std::exchange(esc_due, false) && step >= KeyDecoder::ESC_TIMEOUT && !waiting) ++sure_escapes;
    switch (action) {
      case 0:
        prompt = false;
        decoder.timeout(now, keys);
        require(decoder.deadline() > now, "an Esc due by now is still pending after a time-out");
        break;
      default: {
        const std::string chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 80));
        if (chunk.empty() || step >= KeyDecoder::ESC_TIMEOUT) prompt = false;
        stream += chunk;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          if (chunk[i] != '\r' && chunk[i] != '\n') continue;
          // After another byte, ESCs pair up as Alt+Esc; an odd one out makes Alt+Enter.
          std::size_t run = 0;
          while (run < i && chunk[i - 1 - run] == '\x1b') ++run;
          if (run % 2 == 0 || run == i) ++line_ends;
        }
        if (chunk.ends_with('\x1b')) {
          ++last_escapes;
          // After any other byte the ESC begins afresh; after an ESC it may be Alt+Esc.
          esc_due = chunk.size() >= 2 && chunk[chunk.size() - 2] != '\x1b';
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
  if (esc_due) ++sure_escapes;
  decoder.timeout(now, keys);
  require(decoder.deadline() == Nanos::max(), "an Esc or a sequence is still pending after its pause");
  // Nothing that came before leaves the keys dead.
  std::vector<KeyText> digit;
  decoder.feed("1", now, digit);
  require(digit == std::vector<KeyText>{KeyText(1, '1')}, "a digit after every pause is no key");

  for (const KeyText& key : keys) require(well_formed(key), "a key text is malformed");
  require(keys.size() <= stream.size(), "more keys than bytes");
  const auto esc_keys = static_cast<std::size_t>(std::count(keys.begin(), keys.end(), KeyText(1, '\x1b')));
  require(esc_keys <= last_escapes, "an Esc key from an ESC that something followed in its chunk, or from nothing");
  require(esc_keys >= sure_escapes, "an ESC alone after its pause gave no Esc key");
  require(static_cast<std::size_t>(std::count(keys.begin(), keys.end(), KeyText(1, '\r'))) <= line_ends,
          "an Enter key without CR or LF, or from Alt+Enter");
  if (prompt) require(keys == all_at_once(stream), "prompt chunks decode otherwise than the whole stream");
  return 0;
}
