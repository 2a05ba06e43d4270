// The whole content of the quiz, built in: 231 questions, the seven answer options with their
// places on the screen, and the ten advertisement lines, in their fixed order.
#pragma once

#include <array>
#include <string_view>

#include "console/cp866.hpp"
#include "console/text.hpp"

namespace lumeks {

inline constexpr int QUESTION_COUNT = 231;
inline constexpr int OPTION_COUNT = 7;
inline constexpr int AD_LINE_COUNT = 10;

// Each answer is chosen by one digit key, 1 up to the last option's.
static_assert(OPTION_COUNT >= 1 && OPTION_COUNT <= 9, "each answer option is chosen by one digit key");
inline constexpr char LAST_ANSWER_DIGIT = static_cast<char>('0' + OPTION_COUNT);

// The number of the right answer option, 1 to OPTION_COUNT; also the digit the user presses.
using AnswerCode = int;

struct Question {
  Text text;
  AnswerCode answer_code = 0;
};

struct AnswerOption {
  Text text;
  int row = 0;
  int column = 0;
};

using AdLine = std::string_view;

// Slot i holds question i (1 to 231); slot 0 is never used. An empty slot has no text and code 0.
using QuestionBank = std::array<Question, QUESTION_COUNT + 1>;
// Slot k holds the option of answer code k (1 to OPTION_COUNT); slot 0 is never used.
using OptionTable = std::array<AnswerOption, OPTION_COUNT + 1>;

void load_answer_options(OptionTable& options);
void load_question_bank(QuestionBank& bank);

// The two openings of every question text, 30 characters each with the blank after the verb.
inline constexpr std::string_view SINGULAR_PREFIX = "В какой части света находится "_cp;
inline constexpr std::string_view PLURAL_PREFIX = "В какой части света находятся "_cp;

// The advertisement lines, in the order in which they roll up the screen.
extern const std::array<AdLine, AD_LINE_COUNT> AD_LINES;

}  // namespace lumeks
