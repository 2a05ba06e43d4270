#include "screens/screens.hpp"

namespace lumeks {

int centred_column(int length) { return round_to_int((SCREEN_COLUMNS - length) / 2.0); }

}  // namespace lumeks
