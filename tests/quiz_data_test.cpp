/*
 * Checks the question, option and advertisement tables from two sides: by rules of form and a few
 * entries spelled out here, and against a separately kept record. The fixture loads the option
 * table and the question bank afresh for each test, so no test sees another's changes. Texts are
 * held in code page 866 and are turned into UTF-8 before being compared with literals or the
 * record, while lengths and positions are measured on the raw bytes, one per character. The last
 * test looks at the record alone, because the comparisons are worth only as much as the record is.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "console/cp866.hpp"
#include "quiz_data/quiz_data.hpp"
#include "support/quiz_record.hpp"

namespace lumeks {
namespace {

class QuizData : public ::testing::Test {
 protected:
  QuizData() {
    load_answer_options(options);
    load_question_bank(bank);
  }
  QuestionBank bank;
  OptionTable options;
};

bool is_letter(unsigned char c) {
  // Code page 866 splits the Cyrillic alphabet: А to п lie in 0x80-0xAF, р to я with Ё and ё in
  // 0xE0-0xF1. The frame characters between the two ranges must not pass as letters.
  return (c >= 0x80 && c <= 0xAF) || (c >= 0xE0 && c <= 0xF1) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

TEST_F(QuizData, EveryQuestionHasItsFormAndShape) {
  const std::set<int> plural = {8, 9, 22, 37, 38, 43, 92, 124, 125, 144, 150, 151, 152, 153, 154, 161, 178, 179, 185, 186, 211};
  std::array<int, 8> per_code{};
  const std::string allowed_signs = " ()-'?";
  for (int i = 1; i <= QUESTION_COUNT; ++i) {
    SCOPED_TRACE(i);
    const Question& q = bank[static_cast<std::size_t>(i)];
    // Both prefixes are 30 bytes long with the closing space, so byte 29 is that space and byte 30
    // is the first letter of the place name.
    EXPECT_EQ(q.text.substr(0, 30), plural.count(i) ? PLURAL_PREFIX : SINGULAR_PREFIX);
    EXPECT_EQ(q.text[29], ' ');
    EXPECT_TRUE(is_letter(static_cast<unsigned char>(q.text[30])));
    EXPECT_GE(q.text.size(), 36u);
    EXPECT_LE(q.text.size(), 94u);
    // These two texts end with a country in brackets after the question mark, so their last
    // character is ')'.
    if (i != 152 && i != 178) {
      EXPECT_EQ(q.text.back(), '?');
    }
    for (const char c : q.text) {
      EXPECT_TRUE(is_letter(static_cast<unsigned char>(c)) || allowed_signs.find(c) != std::string::npos) << int(c);
    }
    // Asserted rather than expected, because the code is used as an index into per_code just
    // below.
    ASSERT_GE(q.answer_code, 1);
    ASSERT_LE(q.answer_code, 6);
    ++per_code[static_cast<std::size_t>(q.answer_code)];
  }
  // Slots 0 and 7 must stay zero: no question is answered by option 7, Antarctica. The other six
  // add up to 231 questions.
  EXPECT_EQ(per_code, (std::array<int, 8>{0, 46, 45, 3, 56, 50, 31, 0}));
  EXPECT_EQ(bank[81].answer_code, 3);
  EXPECT_EQ(bank[166].answer_code, 3);
  EXPECT_EQ(bank[203].answer_code, 3);
  // Entries are numbered from 1, and slot 0 stays blank so that a question's number is its index.
  EXPECT_TRUE(bank[0].text.empty());
  EXPECT_EQ(bank[0].answer_code, 0);
}

TEST_F(QuizData, KnownEntriesExactly) {
  struct Case {
    int index;
    const char* text;
    AnswerCode code;
  };
  const Case cases[] = {
      {1, "В какой части света находится Австралийский Союз?", 6},
      {231, "В какой части света находится Япония?", 2},
      {152, "В какой части света находятся острова Мидуэй? (США)", 6},
      {178, "В какой части света находятся Сен-Пьер и Микелон? (Франция)", 5},
      {18, "В какой части света находится Белиз?", 5},
      {98, "В какой части света находится Республика Кот д'Ивуар?", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(cp866_to_utf8(bank[static_cast<std::size_t>(c.index)].text), c.text);
    EXPECT_EQ(bank[static_cast<std::size_t>(c.index)].answer_code, c.code);
  }
  EXPECT_EQ(bank[67].text.size(), 94u) << "the longest";
  EXPECT_EQ(bank[170].text.size(), 36u) << "one of the shortest";
}

TEST_F(QuizData, OptionsStandOneUnderTheOther) {
  for (int k = 1; k <= OPTION_COUNT; ++k) {
    SCOPED_TRACE(k);
    const AnswerOption& option = options[static_cast<std::size_t>(k)];
    // Option 1 stands on row 14 and option 7 on row 20.
    EXPECT_EQ(option.row, 13 + k);
    EXPECT_EQ(option.column, 5);
    // One digit is compared, which holds while there are at most nine options.
    EXPECT_EQ(option.text[0], '0' + k);
    EXPECT_EQ(option.text.substr(1, 2), ". ");
    EXPECT_GE(option.text.size(), 9u);
    EXPECT_LE(option.text.size(), 24u);
  }
  EXPECT_EQ(cp866_to_utf8(options[7].text), "7. в Антарктиде");
  EXPECT_EQ(options[0].row, 0);
}

TEST(QuizAdLines, TenLinesEachOpeningWithTwoBlanks) {
  for (const AdLine line : AD_LINES) {
    SCOPED_TRACE(cp866_to_utf8(line));
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_GE(line.size(), 31u);
    EXPECT_LE(line.size(), 43u);
  }
  EXPECT_EQ(cp866_to_utf8(AD_LINES[0]), "  ПАРИКМАХЕРСКИЕ УСЛУГИ * ВИЗАЖ * 700-12-34");
  EXPECT_EQ(cp866_to_utf8(AD_LINES[9]), "  УРОКИ ИСПАНСКОГО ЯЗЫКА * 700-12-34");
}

// The tables against the record written down apart from the program: any letter, code, form,
// place or order changed fails here, naming the entry.
TEST_F(QuizData, QuestionsMatchTheRecordInOrder) {
  for (const testing::RecordedQuestion& r : testing::QUESTION_RECORD) {
    SCOPED_TRACE("question " + std::to_string(r.index));
    const Question& q = bank[static_cast<std::size_t>(r.index)];
    EXPECT_EQ(cp866_to_utf8(q.text), testing::recorded_text(r));
    EXPECT_EQ(q.answer_code, r.code);
  }
  EXPECT_TRUE(bank[0].text.empty());
}

TEST_F(QuizData, OptionsMatchTheRecord) {
  for (const testing::RecordedOption& r : testing::OPTION_RECORD) {
    SCOPED_TRACE("option " + std::to_string(r.code));
    const AnswerOption& option = options[static_cast<std::size_t>(r.code)];
    EXPECT_EQ(cp866_to_utf8(option.text), r.label);
    EXPECT_EQ(option.row, r.row);
    EXPECT_EQ(option.column, r.column);
  }
}

TEST(QuizAdLines, MatchTheRecordInOrder) {
  for (std::size_t i = 0; i < AD_LINES.size(); ++i) {
    SCOPED_TRACE("advertisement line " + std::to_string(i + 1));
    EXPECT_EQ(cp866_to_utf8(AD_LINES[i]), testing::AD_LINE_RECORD[i]);
  }
}

// The record itself: the names the tests look questions up by must tell them apart, and the
// record must agree with the counts the quiz is known by.
TEST(QuizRecord, NamesAreDistinctAndCodesCountAsKnown) {
  std::set<std::string_view> names;
  std::array<int, 8> per_code{};
  int plural = 0;
  for (std::size_t i = 0; i < testing::QUESTION_RECORD.size(); ++i) {
    const testing::RecordedQuestion& r = testing::QUESTION_RECORD[i];
    // The record must run 1, 2, 3 without gaps, since a missing number would leave a question
    // unchecked in the comparison above.
    EXPECT_EQ(r.index, static_cast<int>(i) + 1);
    // insert reports false for a name already in the set, so a repeated name fails and is printed.
    EXPECT_TRUE(names.insert(r.rest).second) << r.rest;
    // at() throws on a code beyond the eight slots instead of writing outside the array.
    ++per_code.at(static_cast<std::size_t>(r.code));
    plural += r.form == 'P';
  }
  EXPECT_EQ(per_code, (std::array<int, 8>{0, 46, 45, 3, 56, 50, 31, 0}));
  // The same number as the plural questions listed by index in the first test.
  EXPECT_EQ(plural, 21);
}

}  // namespace
}  // namespace lumeks
