#include "quiz_data/quiz_data.hpp"

namespace lumeks {
namespace {

struct OptionEntry {
  std::string_view text;
  int row;
  int column;
};

// Where each option stands is data, not layout code: the answer check prints the same lines
// again at the same places in colour. Entry k is the option of answer code k.
constexpr std::array<OptionEntry, OPTION_COUNT> OPTION_LIST = {{
    {"1. в Европе"_cp, 14, 5},
    {"2. в Азии"_cp, 15, 5},
    {"3. в Европе и в Азии"_cp, 16, 5},
    {"4. в Африке"_cp, 17, 5},
    {"5. в Америке"_cp, 18, 5},
    {"6. в Австралии и Океании"_cp, 19, 5},
    {"7. в Антарктиде"_cp, 20, 5},
}};

}  // namespace

void load_answer_options(OptionTable& options) {
  for (int k = 1; k <= OPTION_COUNT; ++k) {
    const OptionEntry& entry = OPTION_LIST[static_cast<std::size_t>(k - 1)];
    options[static_cast<std::size_t>(k)] = AnswerOption{Text(entry.text), entry.row, entry.column};
  }
}

}  // namespace lumeks
