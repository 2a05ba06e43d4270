// A screen that would call the main line instead of returning its outcome.
#include "screens/screens.hpp"
#include "session/main_line.hpp"
