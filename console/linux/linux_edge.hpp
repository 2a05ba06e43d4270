// The wall around the Linux edge, included by each of its headers: only main.cpp and the tests
// (whose libraries get the define from lumeks_linux) may reach the real terminal.
#pragma once

#ifndef LUMEKS_LINUX_EDGE
#error "the Linux terminal, clocks and locale are for main.cpp and the tests; the quiz reaches them through Platform"
#endif
