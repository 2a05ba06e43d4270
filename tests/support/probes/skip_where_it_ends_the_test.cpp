// Builds: a skip for a missing tool in SetUp and in a test body, where returning ends the test.
#include <cstdlib>

#include "support/required_tools.hpp"

namespace {

bool tool_here() { return std::getenv("LUMEKS_PROBE_TOOL") != nullptr; }

class WithATool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_here()) LUMEKS_SKIP_WITHOUT_TOOL("the probe's tool is missing");
  }
};

TEST_F(WithATool, RunsOnlyWithIt) {}

TEST(ATool, LookedForInTheBody) {
  if (!tool_here()) LUMEKS_SKIP_WITHOUT_TOOL_REQUIRED_IF("the probe's tool is missing", false);
}

}  // namespace
