// Asking the terminal on standard input and output whether it takes exact colours.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <string>

#include "console/clock.hpp"

namespace lumeks {

// Sends the colour query and reads the replies until the terminal has given them all or `wait`
// has passed, whichever comes first. The terminal must be in raw mode. What was read and is no
// reply is appended to `other_input`, for the keys.
bool terminal_takes_exact_colors(Nanos wait, std::string& other_input);

}  // namespace lumeks
