// The fake platform's own behaviour, on which every test of the quiz's timing relies.
#include "support/fake_platform.hpp"

#include <gtest/gtest.h>

namespace lumeks {
namespace {

using namespace std::chrono_literals;

// A program that spins fails its test at once instead of hanging it: the fake clock moves only
// when the program waits for a moment still to come.
TEST(FakePlatformSpins, AWaitThatCannotProgressFailsLoudly) {
  FakePlatform fake;
  const Nanos now = fake.now();
  EXPECT_THROW(
      for (int i = 0; i < 10 * FakePlatform::STALLED_WAIT_LIMIT; ++i) fake.wait_for_input(now, WaitReason::key),
      ProgramSpins);
  EXPECT_EQ(fake.now(), now);
}

TEST(FakePlatformSpins, PollingWithoutEverWaitingFailsLoudly) {
  FakePlatform fake;
  EXPECT_THROW(
      for (long i = 0; i < 10 * FakePlatform::READS_WITHOUT_WAIT_LIMIT; ++i) (void)fake.read_input(),
      ProgramSpins);
}

// A wait for a moment still to come, or one that brings a key, is progress: a few past-deadline
// waits among them are not taken for a spin.
TEST(FakePlatformSpins, WaitsThatProgressAreNotASpin) {
  FakePlatform fake;
  const Nanos start = fake.now();
  for (int i = 0; i < 3 * FakePlatform::STALLED_WAIT_LIMIT; ++i) {
    fake.wait_for_input(fake.now(), WaitReason::key);
    if (i % 100 == 0) fake.wait_for_input(fake.now() + 1ms, WaitReason::pause);
  }
  // Only the waits for a moment to come moved the clock, each to its moment.
  EXPECT_EQ(fake.now(), start + 30ms);
  EXPECT_EQ(fake.waits(), 3 * FakePlatform::STALLED_WAIT_LIMIT + 30);
}

}  // namespace
}  // namespace lumeks
