// Tests of real tools (emulators, sshd, GNU screen, the package tools) skip where a tool is
// missing, so that `make test` works on any machine; where LUMEKS_REQUIRE_TOOLS=1 (CI) every tool
// must be there, and a missing one fails the test instead of letting it pass having run nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <source_location>
#include <string_view>

namespace lumeks::testing {

inline bool tools_required() {
  const char* value = std::getenv("LUMEKS_REQUIRE_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

// A skip (or a fatal failure) returns from the function it is written in, and only SetUp and the
// test body end the test by returning: from a helper the test would go on, with what the helper
// never made. So a helper tells why it cannot go on (std::optional<std::string>, say) and the
// test skips.
constexpr bool ends_the_test(std::string_view function) {
  return function.ends_with("::SetUp()") || function.ends_with("::TestBody()");
}

}  // namespace lumeks::testing

#ifdef __cpp_lib_source_location
#define LUMEKS_SKIP_ONLY_WHERE_IT_ENDS_THE_TEST()                                                            \
  static_assert(::lumeks::testing::ends_the_test(std::source_location::current().function_name()),          \
                "LUMEKS_SKIP_WITHOUT_TOOL only in SetUp or the test body itself: a skip in a helper or a " \
                "lambda returns from that alone and the test goes on")
#else
#define LUMEKS_SKIP_ONLY_WHERE_IT_ENDS_THE_TEST() static_assert(true)
#endif

// In a test body or SetUp (nowhere else: it does not compile there): skip, or fail where the
// tools are required. A SetUp that calls its base's SetUp checks IsSkipped() after it.
#define LUMEKS_SKIP_WITHOUT_TOOL(why) LUMEKS_SKIP_WITHOUT_TOOL_REQUIRED_IF(why, true)
// The same where CI need not have the tool either: with `required` false it skips there too.
#define LUMEKS_SKIP_WITHOUT_TOOL_REQUIRED_IF(why, required)                          \
  do {                                                                          \
    LUMEKS_SKIP_ONLY_WHERE_IT_ENDS_THE_TEST();                                  \
    if (::lumeks::testing::tools_required() && (required)) FAIL() << (why);    \
    GTEST_SKIP() << (why);                                                      \
  } while (0)
