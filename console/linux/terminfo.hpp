// The compiled terminfo entry of TERM, the file that says how many colours the terminal has.
#pragma once

#ifndef LUMEKS_LINUX_EDGE
#error "the Linux terminal, clocks and locale are for main.cpp and the tests; the quiz reaches them through Platform"
#endif

#include <string>

#include "console/environment.hpp"

namespace lumeks {

// Looked for where ncurses looks ($TERMINFO, ~/.terminfo, $TERMINFO_DIRS, then the system's
// directories); empty when there is none.
std::string read_terminfo_entry(const Environment& environment);

}  // namespace lumeks
