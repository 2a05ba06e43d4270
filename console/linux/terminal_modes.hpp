// The terminal's modes: raw input and the screen modes the quiz draws in, each taken with the
// step that gives it back, and the fixed string a crash still owes the terminal.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <termios.h>

#include <cstddef>
#include <string_view>

#include "console/linux/undo_stack.hpp"

namespace lumeks {

// Left behind where the switch back from the alternate screen is not honoured (GNU screen with
// altscreen off, terminals without one): default colours, an empty screen, the cursor home, so
// that the shell goes on from the top. Where the switch works, the shell's own screen returns.
#define LUMEKS_LEAVE_CLEAN "\033[0m\033[2J\033[H"
// What a crashing program still owes the terminal, prepared beforehand because the crash
// handler may call nothing but write() and tcsetattr().
inline constexpr char CRASH_RESTORE[] = LUMEKS_LEAVE_CLEAN "\033[?7h\033[?25h\033[?1049l";

// Raw input with Ctrl+C and Ctrl+Z kept as signals, so that they work the same in every state
// of the program.
termios raw_mode(termios mode);
// tcsetattr on standard input, retried after a signal.
bool set_mode(const termios& mode);
// Writes a few fixed bytes to standard output; signals wait for the next platform call.
bool put(std::string_view bytes);
// The most input one look at the keyboard takes; the rest of a flood waits in the terminal.
inline constexpr std::size_t INPUT_ROUND_BYTES = 64 * 1024;

// Raw input, alternate screen, hidden cursor, no autowrap, and UTF-8 where `utf8` says so (ESC %
// G, back to the 8-bit mode with ESC % @), each pushed with its inverse onto `undo`. The saved
// mode is also what the crash handler restores. Throws std::system_error.
void take_terminal(UndoStack& undo, bool utf8 = false);
// After a stop we did not see coming, the shell may have reset the terminal: the modes again.
void reassert_terminal(bool utf8 = false);

}  // namespace lumeks
