// One whole run as a user makes it, in the terminal most users have today.
#include <gtest/gtest.h>

#include <ctime>

#include "end_to_end/quiz_screens.hpp"

namespace lumeks::e2e {
namespace {

// The fields are read by fixed position and the separators are not looked at, so "01:02:03" gives
// 3600 + 120 + 3 = 3723. std::stoi throws where a field has no digits, which fails the test
// instead of yielding a false time.
int seconds_of(const std::string& hh_mm_ss) {
  return std::stoi(hh_mm_ss.substr(0, 2)) * 3600 + std::stoi(hh_mm_ss.substr(3, 2)) * 60 + std::stoi(hh_mm_ss.substr(6, 2));
}

// How far the clock on the screen is from the machine's, in seconds, across midnight too.
int clock_difference(const std::string& shown) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int difference = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec - seconds_of(shown);
  // Half a day is the largest real distance between two clock faces, so anything beyond it has
  // crossed midnight. With the machine at 00:00:01 and the screen at 23:59:59 the raw difference
  // is 1 - 86399 = -86398, and adding 86400 makes it 2.
  if (difference > 43200) difference -= 86400;
  if (difference < -43200) difference += 86400;
  return difference;
}

TEST(Walk, FromTheTitleThroughAnswersHelpAndResultsToTheExit) {
  TmuxTerminal t;
  const auto started = std::chrono::steady_clock::now();
  t.await("the title", {title_screen(t), t.background(color::blue)});
  EXPECT_EQ(t.pane_format("#{alternate_on} #{cursor_flag}"), "1 0") << "the alternate screen, no cursor";
  t.keys({"Enter"});
  t.await("the version", {version_screen(t), t.background(color::blue)});
  t.keys({"Enter"});
  const Capture first = t.await("question 1", question_screen(t, 1, "231:000:000", true));

  // The status line's clock is the machine's; the elapsed time counts from the title.
  EXPECT_LE(std::abs(clock_difference(first.text(3, 61, 68))), 2) << first.text(3, 61, 68);
  // Read after the capture, so it bounds the elapsed time on the screen from above. The cast cuts
  // off the fraction, which the extra second below makes up for.
  const auto since_start = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(seconds_of(first.text(3, 51, 58)), since_start.count() + 1) << first.text(3, 51, 58);

  // Each answer returns the question that follows it, so question.right below belongs to the
  // question then on the screen. A right answer raises the second counter, a wrong one the third.
  QuestionShown question = question_on(first);
  question = answer(t, question, question.right, "231:001:000");
  question = answer(t, question, wrong_answer(question.right), "231:001:001");

  t.keys({"F2"});
  t.await("the sound switched off", {t.text(3, 71, "ЗВУК", color::light_grey)});
  t.keys({"F1"});
  t.await("the help", help_screen(t));
  t.keys({"Enter"});
  // The same number and counters as before the help: opening and closing it must neither count as
  // an answer nor move on to another question.
  const Capture again = t.await("the same question after the help",
                                question_screen(t, question.number, "231:001:001", false));
  EXPECT_EQ(question_on(again).name, question.name);
  t.keys({"F2"});
  t.await("the sound switched on", {t.text(3, 71, "ЗВУК", color::white)});

  t.keys({"Enter"});
  t.await("the results", results_screen(t, "Вы правильно ответили менее чем на 1% вопросов.", 16));
  t.keys({"Enter"});
  t.await("the banner", {banner_screen(t), t.background(color::blue)});
  t.keys({"Escape"});
  const int left = prompt_seconds_left(t.await("the prompt", continue_prompt_counting(t, 60, 55)));
  // The bounds come from the value just read: with 58 seconds left they are 57 and 55, so a
  // countdown that stands still cannot pass.
  t.await("the countdown", continue_prompt_counting(t, left - 1, left - 3), 3s);
  t.keys({"Escape"});
  t.await("the exit screen", {exit_screen(t), t.background(color::blue)});
  t.keys({"Escape"});
  expect_terminal_given_back(t, 0);
}

}  // namespace
}  // namespace lumeks::e2e
