// Tests of real tools (emulators, sshd, GNU screen, the package tools) skip where a tool is
// missing, so that `make test` works on any machine; where LUMEKS_REQUIRE_TOOLS=1 (CI) every tool
// must be there, and a missing one fails the test instead of letting it pass having run nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace lumeks::testing {

inline bool tools_required() {
  const char* value = std::getenv("LUMEKS_REQUIRE_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace lumeks::testing

// In a test body or SetUp: skip, or fail where the tools are required.
#define LUMEKS_SKIP_WITHOUT_TOOL(why)                         \
  do {                                                        \
    if (::lumeks::testing::tools_required()) FAIL() << (why); \
    GTEST_SKIP() << (why);                                    \
  } while (0)
