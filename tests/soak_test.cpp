// A thousand sessions in a row on the fake platform, by a user who presses random keys at every
// screen (seeded, so that a failure repeats). The user keeps its own count of what it answered,
// and every session must agree with it: the counters on the status line, the sentence of the
// results, the tones. Over the whole run the memory in use and the key queue must stay bounded.
// Random Enter and Esc end most rounds early, so the run takes seconds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "console/cp866.hpp"
#include "support/fake_platform.hpp"
#include "session/main_line.hpp"
#include "support/quiz_record.hpp"
#include "support/scripted_user.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define LUMEKS_HEAP_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMEKS_HEAP_BY_SANITIZER 1
#endif
#endif
#ifdef LUMEKS_HEAP_BY_SANITIZER
// From the sanitizer's allocator interface; declared here, as GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lumeks {
namespace {

using namespace std::chrono_literals;
using testing::row_utf8;
using testing::Shown;
using testing::which_screen;

constexpr int SESSIONS = 1000;
// Every this many sessions the heap is looked at, from the first such session on: whatever is
// made once has been made by then.
constexpr int WARM_UP_SESSIONS = 50;

// Bytes the process has taken from the heap, as the allocator in use counts them.
std::size_t heap_in_use() {
#ifdef LUMEKS_HEAP_BY_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Counts the tones instead of keeping a record of each, which would grow with the run.
class SoakPlatform : public FakePlatform {
 public:
  void play_tone(const Tone&) override { ++tones; }
  long tones = 0;
};

// The sentence of the results screen for `right` right answers of 231, worked out here.
std::string expected_sentence(int right) {
  if (right == 0) return "Вы правильно ответили на 0% вопросов.";
  if (right * 100 < QUESTION_COUNT) return "Вы правильно ответили менее чем на 1% вопросов.";
  return "Вы правильно ответили на " + std::to_string(right * 100 / QUESTION_COUNT) + "% вопросов.";
}

std::string three_digits(int n) {
  std::string digits = std::to_string(n);
  return std::string(3 - digits.size(), '0') + digits;
}

class RandomUser {
 public:
  // Thrown out of the run at the first failed check.
  struct Stop {};

  RandomUser(SoakPlatform& fake, Console& console) : console_(console), random_(866'231) {
    fake.set_responder([this](FakePlatform& f, WaitReason reason) { respond(f, reason); });
  }

  int session = 1;  // the one under way
  long answers = 0;
  long expected_tones = 0;
  long results_seen = 0;
  std::size_t heap_low = SIZE_MAX, heap_high = 0;
  std::size_t most_keys_waiting = 0;

 private:
  double roll() { return std::uniform_real_distribution<double>(0, 1)(random_); }
  const std::string& one_of(const std::vector<std::string>& keys) {
    return keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random_)];
  }

  void respond(FakePlatform& fake, WaitReason reason) {
    most_keys_waiting = std::max(most_keys_waiting, console_.keys_waiting());
    const ScreenModel& screen = fake.shown();
    const Shown shown = which_screen(screen);
    // Only the rolling advertisements take keys during a pause; the rest wait for one.
    if (reason == WaitReason::pause && shown != Shown::ads) return;
    if (shown != last_) acted_ = false;
    last_ = shown;
    if (shown == Shown::question) {
      at_question(fake, screen);
      // A user who stops typing would leave the program polling for ever: end the run instead.
      if (::testing::Test::HasFatalFailure()) throw Stop{};
      return;
    }
    if (acted_) return;
    acted_ = true;
    switch (shown) {
      case Shown::help:
        fake.type(roll() < 0.8 ? testing::ENTER : testing::ESC);
        break;
      case Shown::results:
        at_results(screen);
        fake.type(roll() < 0.5 ? testing::ENTER : testing::ESC);
        break;
      case Shown::prompt:
        end_session();
        fake.type(session <= SESSIONS ? testing::ENTER : testing::ESC);
        break;
      default:
        // Title, version, banner, advertisements, exit: a key, or let them run out.
        fake.type(one_of({"", "", testing::ENTER, testing::ESC}));
        break;
    }
  }

  void at_question(FakePlatform& fake, const ScreenModel& screen) {
    const std::string where = "session " + std::to_string(session) + ", " + std::to_string(right_) + " right, " +
                              std::to_string(wrong_) + " wrong";
    // Names and answers come from the record, not from the program's own bank.
    const testing::RecordedQuestion* found = testing::recorded_question_named(row_utf8(screen, 10, 5));
    ASSERT_NE(found, nullptr) << where << ": no whole question of the quiz on row 10";
    // What was answered so far in the session is on the status line and numbers the question.
    ASSERT_EQ(row_utf8(screen, 3, 38, 48), "231:" + three_digits(right_) + ":" + three_digits(wrong_)) << where;
    ASSERT_EQ(row_utf8(screen, 7, 5), "Вопрос № " + std::to_string(right_ + wrong_ + 1)) << where;
    ASSERT_EQ(screen.cell(3, 71).fg, sound_on_ ? color::white : color::light_grey) << where;

    // Keys come apart, as a person types them: an Esc and a key at once would be Alt+key.
    if (fake.elapsed() < next_key_at_) return;
    next_key_at_ = fake.elapsed() + 2 * KeyDecoder::ESC_TIMEOUT;
    const AnswerCode right = found->code;
    const double r = roll();
    if (r < 0.7) {
      // The digit is judged here, before the program waits for a key again.
      const AnswerCode chosen = r < 0.45 ? right : (right == 1 ? 2 : 1);
      fake.type(std::to_string(chosen));
      ++(chosen == right ? right_ : wrong_);
      ++answers;
      if (sound_on_) ++expected_tones;
    } else if (r < 0.75) {
      fake.type(testing::F2);
      sound_on_ = !sound_on_;
    } else if (r < 0.78) {
      fake.type(testing::F1);
    } else if (r < 0.8) {
      fake.type(testing::ENTER);
    } else if (r < 0.82) {
      fake.type(testing::ESC);
    } else if (r < 0.84) {
      // A paste: more keys than the queue holds, none of them one the question takes.
      std::string paste;
      while (paste.size() < 2 * Console::KEY_QUEUE_CAPACITY) paste += one_of({"a", "0", "\x1b[99~", "Д"});
      fake.type(paste);
    } else {
      fake.type(one_of({"a", "0", "8", "9", "\x1b[A", "\x1bOR", "\x1b[99~", "Д", "\x7f"}));
    }
  }

  void at_results(const ScreenModel& screen) {
    ++results_seen;
    std::string sentence = row_utf8(screen, 14, 1);
    sentence.erase(0, sentence.find_first_not_of(' '));
    EXPECT_EQ(sentence, expected_sentence(right_)) << "session " << session << " with " << right_ << " right";
  }

  void end_session() {
    if (session >= WARM_UP_SESSIONS && session % WARM_UP_SESSIONS == 0) {
      heap_low = std::min(heap_low, heap_in_use());
      heap_high = std::max(heap_high, heap_in_use());
    }
    ++session;
    right_ = wrong_ = 0;
  }

  Console& console_;
  std::mt19937 random_;
  Shown last_ = Shown::other;
  bool acted_ = false;
  Nanos next_key_at_{};
  bool sound_on_ = true;
  int right_ = 0;
  int wrong_ = 0;
};

TEST(Soak, AThousandSessionsOfRandomKeysKeepTheirCountsAndTheirMemory) {
  SoakPlatform fake;
  // Some four times what the run takes; beyond it the program has stopped reacting.
  fake.set_time_limit(24h);
  Console console(fake);
  RandomUser user(fake, console);
  try {
    run_program(console);
  } catch (const RandomUser::Stop&) {
    return;
  }

  EXPECT_EQ(user.session, SESSIONS + 1) << "sessions run";
  EXPECT_TRUE(fake.left());
  // The user did what a soak needs: many answers, many results, some long sessions.
  EXPECT_GT(user.answers, 2 * SESSIONS);
  EXPECT_GT(user.results_seen, SESSIONS / 10);
  EXPECT_EQ(fake.tones, user.expected_tones);
  EXPECT_LE(user.most_keys_waiting, Console::KEY_QUEUE_CAPACITY);
  std::printf("[   FIGURE ] %d sessions, %ld answers, %ld results, %.0f virtual hours; heap at every %dth prompt: "
              "%zu to %zu bytes\n",
              SESSIONS, user.answers, user.results_seen, std::chrono::duration<double>(fake.elapsed()).count() / 3600,
              WARM_UP_SESSIONS, user.heap_low, user.heap_high);
  EXPECT_LT(user.heap_high - user.heap_low, 16u * 1024) << "the heap grows from session to session";
}

}  // namespace
}  // namespace lumeks
