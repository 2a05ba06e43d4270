// The code page mapping on arbitrary bytes: UTF-8 decoding never reads past the end and always
// moves on, code page 866 text survives the way to UTF-8 and back, and whatever UTF-8 (or not)
// comes in maps to a text that then survives the round trip unchanged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console/cp866.hpp"
#include "fuzz/require.hpp"

const char* const lumeks::fuzz::TARGET = "code page 866";

namespace {

using lumeks::fuzz::require;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly this size, so that the address sanitizer sees a read past its end.
  const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);

  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t before = pos;
    const auto ch = lumeks::decode_utf8(bytes, pos);
    require(pos > before && pos <= bytes.size(), "decoding stood still or ran past the end");
    require(!ch || *ch < 0x200000, "a character beyond what four bytes can hold");
  }

  // As code page 866: every code comes back, code 0 as the blank it shows as.
  std::string expected(bytes);
  std::replace(expected.begin(), expected.end(), '\0', ' ');
  require(lumeks::utf8_to_cp866(lumeks::cp866_to_utf8(bytes)) == expected, "a code page 866 text did not come back");

  // As UTF-8: the mapped text has no code 0, and is its own round trip.
  const std::string mapped = lumeks::utf8_to_cp866(bytes);
  require(mapped.find('\0') == std::string::npos, "a character mapped to code 0");
  require(mapped.size() <= bytes.size(), "more codes than bytes");
  const std::string utf8 = lumeks::cp866_to_utf8(mapped);
  require(lumeks::utf8_to_cp866(utf8) == mapped, "a mapped text did not come back");
  return 0;
}
