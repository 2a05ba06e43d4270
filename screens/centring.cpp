/*
 * Centres a line by halving the columns its characters leave free: 10 characters give column 35.
 */
#include "screens/screens.hpp"

namespace lumeks {

int centred_column(int length) { return round_to_int((SCREEN_COLUMNS - length) / 2.0); }

void print_centred(Console& console, int row, std::string_view text) {
  print_line(console, row, centred_column(text_length(text)), text);
}

}  // namespace lumeks
