// The fake platform's own behaviour, on which every test of the quiz's timing relies.
#include "support/fake_platform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"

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

// A responder that types at every wait, before a program that drops what it reads and waits
// again, freezes virtual time: the test fails at once, naming the wait, instead of hanging.
TEST(FakePlatformSpins, AResponderThatTypesAtEveryWaitFailsNamingTheWait) {
  struct Case {
    const char* name;
    WaitReason reason;
    Nanos deadline;  // from the start
    const char* named;
  };
  const Case cases[] = {
      {"a key without a deadline", WaitReason::key, NO_DEADLINE, "a wait for a key with no deadline"},
      {"a key with a deadline", WaitReason::key, 55ms, "a wait for a key, deadline at 55 ms"},
      {"a pause", WaitReason::pause, 14ms, "a wait for a pause to pass, deadline at 14 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.set_responder([](FakePlatform& f, WaitReason) { f.type("x"); });
    const Nanos deadline = c.deadline == NO_DEADLINE ? NO_DEADLINE : FakePlatform::START + c.deadline;
    std::string message;
    try {
      for (int i = 0; i < 10 * FakePlatform::FROZEN_WAIT_LIMIT; ++i) {
        fake.wait_for_input(deadline, c.reason);
        (void)fake.read_input();
      }
    } catch (const ProgramSpins& spin) {
      message = spin.what();
    }
    EXPECT_NE(message.find("virtual time cannot move"), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_EQ(fake.waits(), FakePlatform::FROZEN_WAIT_LIMIT) << "failed at once";
  }
}

// The same through the console: a loop that drops every key, before a responder that types at
// every wait, fails instead of hanging until the test runner's limit.
TEST(FakePlatformSpins, AKeyLoopThatNeverLetsTimeMoveFailsAtOnce) {
  FakePlatform fake;
  Console console(fake);
  console.open_console();
  fake.set_responder([](FakePlatform& f, WaitReason) { f.type("x"); });
  EXPECT_THROW(
      for (int i = 0; i < 10 * FakePlatform::FROZEN_WAIT_LIMIT; ++i) (void)console.wait_key(), ProgramSpins);
  EXPECT_EQ(fake.elapsed(), Nanos::zero());
}

// A responder may type at every wait as long as time moves between them: a user answering
// question after question.
TEST(FakePlatformSpins, AResponderThatTypesAtEveryWaitWhileTimeMovesIsNoFreeze) {
  FakePlatform fake;
  fake.set_responder([](FakePlatform& f, WaitReason) { f.type("x"); });
  for (int i = 0; i < 3 * FakePlatform::FROZEN_WAIT_LIMIT; ++i) {
    fake.wait_for_input(NO_DEADLINE, WaitReason::key);
    (void)fake.read_input();
    if (i % 100 == 0) fake.leap_at(fake.elapsed(), 1ms);
  }
  EXPECT_EQ(fake.waits(), 3 * FakePlatform::FROZEN_WAIT_LIMIT);
}

}  // namespace
}  // namespace lumeks
