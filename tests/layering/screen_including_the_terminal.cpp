// A screen that reaches past the Platform seam for the real terminal.
#include "screens/screens.hpp"
#include "console/linux/terminal_platform.hpp"
