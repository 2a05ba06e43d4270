// The reading of a compiled terminfo entry's colour count, on whatever a file named as the entry
// (by a TERMINFO of the user's) holds. Whatever the bytes: nothing is read outside them, a count
// found is never negative, and it depends only on the bytes up to it: the same file with more
// after it gives the same count, and a file cut short gives the same count or none.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/color_mode.hpp"
#include "fuzz/require.hpp"

const char* const lumeks::fuzz::TARGET = "terminfo";

namespace {

using lumeks::fuzz::require;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string entry(reinterpret_cast<const char*>(data), size);
  // In a buffer of its own size, so that the address sanitizer sees any read past the end.
  const std::optional<long> colors = lumeks::terminfo_colors(entry);
  if (colors) require(*colors >= 0, "a negative count");
  if (size == 0) return 0;
  FuzzedDataProvider split(data, size);
  const std::size_t cut = split.ConsumeIntegralInRange<std::size_t>(0, size);
  const std::optional<long> shorter = lumeks::terminfo_colors(entry.substr(0, cut));
  require(!shorter || shorter == colors, "a file cut short gives another count");
  const std::optional<long> longer = lumeks::terminfo_colors(entry + entry);
  require(!colors || longer == colors, "more bytes after the entry change its count");
  return 0;
}
