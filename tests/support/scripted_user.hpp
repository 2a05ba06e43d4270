// A user for whole runs on the fake platform: it looks at the screen whenever the program waits
// for a key and types what a person would, by a policy the test chooses.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/screen_marks.hpp"
#include "quiz_data/quiz_data.hpp"

namespace lumeks::testing {

inline const std::string F1 = "\x1bOP";
inline const std::string F2 = "\x1bOQ";
inline const std::string ENTER = "\r";
inline const std::string ESC = "\x1b";

// The UTF-8 text of columns first..last of a row, blanks at the end cut off.
std::string row_utf8(const ScreenModel& screen, int row, int first = 1, int last = SCREEN_COLUMNS);

class ScriptedUser {
 public:
  // What to type at question `number` whose right answer is `right`; empty types nothing.
  using AnswerPolicy = std::function<std::string(int number, AnswerCode right)>;
  // What to type at each screen other than the question (empty: let it time out).
  using ScreenPolicy = std::function<std::string(Shown screen, int session)>;

  explicit ScriptedUser(FakePlatform& fake);

  AnswerPolicy answer = [](int, AnswerCode right) { return std::to_string(right); };
  ScreenPolicy at_screen = [](Shown screen, int) {
    if (screen == Shown::results || screen == Shown::help) return ENTER;
    if (screen == Shown::prompt) return ESC;
    return std::string();
  };

  // Bank indices of the questions asked, per session.
  std::vector<std::vector<int>> asked;
  // The UTF-8 sentences of the results screens, with their columns.
  std::vector<std::pair<std::string, int>> results;
  // Every screen the user saw, in order, each once when it came up.
  std::vector<Shown> screens;
  // Snapshots of the screen as the user found each question, by question number.
  std::map<int, ScreenModel> question_screens;

  int session() const { return static_cast<int>(asked.size()); }

 private:
  void respond(FakePlatform& fake, WaitReason reason);
  // The recorded question on the screen; a name the record does not know ends the run.
  int question_on_screen(const ScreenModel& screen) const;

  int answered_number_ = 0;
  Shown last_ = Shown::other;
  bool acted_ = false;
};

}  // namespace lumeks::testing
