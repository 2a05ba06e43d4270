// Must not build: a skip in a helper (or a lambda) returns from that alone, and the test would
// go on with what the helper never made.
#include <cstdlib>

#include "support/required_tools.hpp"

namespace {

bool tool_here() { return std::getenv("LUMEKS_PROBE_TOOL") != nullptr; }

class WithATool : public ::testing::Test {
 protected:
  void start() {
    if (!tool_here()) LUMEKS_SKIP_WITHOUT_TOOL("the probe's tool is missing");
  }
};

TEST_F(WithATool, GoesOnAfterTheHelper) {
  start();
  const auto check = [] {
    if (!tool_here()) LUMEKS_SKIP_WITHOUT_TOOL("the probe's tool is missing");
  };
  check();
}

}  // namespace
