// An independent record of the quiz's texts in UTF-8: the 231 questions with their forms and
// right answers, the seven option labels with their places, the ten advertisement lines and the
// lines of the help screen, all in their fixed order. Tests compare the program's tables and
// screens with it; nothing here is taken from the program.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumeks::testing {

inline constexpr int RECORDED_QUESTIONS = 231;
inline constexpr int RECORDED_OPTIONS = 7;
inline constexpr int RECORDED_AD_LINES = 10;

struct RecordedQuestion {
  int index;              // slot in the bank, 1 to 231
  char form;              // 'S': singular subject, 'P': plural
  std::string_view rest;  // the text after the opening: the name, as row 10 shows it
  int code;               // the right answer
};

struct RecordedOption {
  int code;
  std::string_view label;
  int row;
  int column;
};

// A fixed line of a screen: its place, its colour number and its text.
struct RecordedLine {
  int row;
  int column;
  int colour;
  std::string_view text;
};

inline constexpr int RECORDED_HELP_LINES = 6;

extern const std::array<RecordedQuestion, RECORDED_QUESTIONS> QUESTION_RECORD;
extern const std::array<RecordedOption, RECORDED_OPTIONS> OPTION_RECORD;
extern const std::array<std::string_view, RECORDED_AD_LINES> AD_LINE_RECORD;
// The help screen: its heading and the five key lines, top to bottom; nothing else is on it.
extern const std::array<RecordedLine, RECORDED_HELP_LINES> HELP_RECORD;

inline const RecordedQuestion& recorded_question(int index) {
  return QUESTION_RECORD.at(static_cast<std::size_t>(index - 1));
}
inline std::string_view recorded_label(int code) { return OPTION_RECORD.at(static_cast<std::size_t>(code - 1)).label; }

// The whole question text as the user reads it.
inline std::string recorded_text(const RecordedQuestion& q) {
  return std::string(q.form == 'P' ? "В какой части света находятся " : "В какой части света находится ") +
         std::string(q.rest);
}

// The recorded question whose name (the text after the opening) is `name`, or nullptr.
inline const RecordedQuestion* recorded_question_named(std::string_view name) {
  for (const RecordedQuestion& q : QUESTION_RECORD) {
    if (q.rest == name) return &q;
  }
  return nullptr;
}

}  // namespace lumeks::testing
