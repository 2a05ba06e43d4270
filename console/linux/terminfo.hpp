// The compiled terminfo entry of TERM, the file that says how many colours the terminal has.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <string>

#include "console/environment.hpp"

namespace lumeks {

// Looked for where ncurses looks ($TERMINFO, ~/.terminfo, $TERMINFO_DIRS, then the system's
// directories); empty when there is none.
std::string read_terminfo_entry(const Environment& environment);

}  // namespace lumeks
