// The signals a fault of the program itself raises, where it cannot go on: every thread keeps
// them deliverable (blocking them is undefined), and the crash handler gives the terminal back
// before they end the process. The one thing both edges share of the operating system, so it
// stands beside them, not in the plain core.
#pragma once

#include <array>
#include <csignal>

namespace lumeks {

inline constexpr std::array CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

}  // namespace lumeks
