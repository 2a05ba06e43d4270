#include "support/scripted_user.hpp"

#include <gtest/gtest.h>

#include "console/cp866.hpp"
#include "support/quiz_record.hpp"

namespace lumeks::testing {

std::string row_utf8(const ScreenModel& screen, int row, int first, int last) {
  std::string text = screen.row_text(row, first, last);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return cp866_to_utf8(text);
}

ScriptedUser::ScriptedUser(FakePlatform& fake) {
  fake.set_responder([this](FakePlatform& f, WaitReason reason) { respond(f, reason); });
}

int ScriptedUser::question_on_screen(const ScreenModel& screen) const {
  const std::string name = row_utf8(screen, QUESTION_NAME_ROW, QUESTION_FIRST_COLUMN);
  const RecordedQuestion* recorded = recorded_question_named(name);
  if (recorded == nullptr) {
    // A user who cannot tell the question would leave the program polling for ever.
    ADD_FAILURE() << "row 10 shows \"" << name << "\", which is no question of the quiz";
    throw ScriptEnded("an unknown question is on the screen");
  }
  const std::string opening = recorded_text(*recorded).substr(0, std::string("В какой части света находится").size());
  EXPECT_EQ(row_utf8(screen, QUESTION_OPENING_ROW, QUESTION_FIRST_COLUMN), opening) << "the opening of question " << recorded->index;
  return recorded->index;
}

void ScriptedUser::respond(FakePlatform& fake, WaitReason reason) {
  const ScreenModel& screen = fake.shown();
  const Shown shown = which_screen(screen);
  // Most screens are judged only once the program waits for a key: a question that is still
  // being typed is not yet one to answer. The rolling advertisements never wait for a key.
  if (reason == WaitReason::pause && shown != Shown::ads) return;
  if (shown != last_) {
    screens.push_back(shown);
    if (shown == Shown::title) asked.emplace_back();
    if (shown == Shown::results) {
      const std::size_t first = screen.row_text(14).find_first_not_of(' ');
      results.emplace_back(row_utf8(screen, 14, static_cast<int>(first) + 1), static_cast<int>(first) + 1);
    }
    acted_ = false;
  }
  last_ = shown;
  if (shown == Shown::question) {
    const int number = std::stoi(row_utf8(screen, QUESTION_NUMBER_ROW, QUESTION_NUMBER_COLUMN));
    if (number == answered_number_ && acted_) return;
    const int index = question_on_screen(screen);
    if (asked.empty()) asked.emplace_back();
    if (asked.back().empty() || asked.back().back() != index) asked.back().push_back(index);
    question_screens[number] = screen;
    answered_number_ = number;
    acted_ = true;
    fake.type(answer(number, recorded_question(index).code));
    return;
  }
  if (acted_) return;
  acted_ = true;
  fake.type(at_screen(shown, session()));
}

}  // namespace lumeks::testing
