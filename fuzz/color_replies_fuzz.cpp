// The reader of the terminal's answers to the colour query, fed what comes back in random
// chunks, as the query loop reads it. Whatever comes in: chunks give what the whole stream at
// once gives; no byte is made up (what is kept for the keys is never more than what came, and
// with no ESC in it, it is all of it, as it came); once the device attributes are in, every byte
// after them goes to the keys untouched; and short of them, the reader, handed its keys, reads a
// terminal's answers again whatever came before.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/color_mode.hpp"
#include "fuzz/require.hpp"

const char* const lumeks::fuzz::TARGET = "colour replies";

namespace {

using lumeks::fuzz::require;

using lumeks::ColorReplies;


struct Read {
  bool complete;
  bool exact;
  std::string other;
};

Read all_at_once(const std::string& bytes) {
  ColorReplies replies;
  replies.feed(bytes);
  const bool complete = replies.complete(), exact = replies.exact_colors();
  return {complete, exact, replies.take_other_input()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  ColorReplies replies;
  std::string stream;
  std::size_t complete_at = std::string::npos;  // the stream's length when the reader was complete
  while (input.remaining_bytes() > 0) {
    const std::string chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    replies.feed(chunk);
    stream += chunk;
    if (complete_at == std::string::npos && replies.complete()) complete_at = stream.size();
  }
  const bool complete = replies.complete(), exact = replies.exact_colors();
  const std::string other = replies.take_other_input();

  const Read whole = all_at_once(stream);
  require(whole.complete == complete && whole.exact == exact && whole.other == other,
          "chunks read otherwise than the whole stream");
  require(other.size() <= stream.size(), "more bytes for the keys than came");
  if (stream.find('\033') == std::string::npos) {
    require(other == stream && !complete && !exact, "bytes without an ESC were taken for a reply");
  }
  if (complete) {
    // The chunk that completed it may hold bytes after the attributes too; those of later
    // chunks all go to the keys, in order.
    const std::string after = stream.substr(complete_at);
    require(other.size() >= after.size() && other.compare(other.size() - after.size(), after.size(), after) == 0,
            "bytes after the device attributes were not all kept for the keys");
  }

  // Short of the attributes, the reader handed its keys starts over: the answers read as they should.
  if (!complete) {
    replies.feed("\033P1$r0;48:2::1:2:3m\033\\\033[?62;22c");
    require(replies.complete() && replies.exact_colors(), "an answer after it all was not read");
  }
  return 0;
}
