// Signals as the platform sees them. The handlers only record what came and wake the main
// thread's wait through a pipe; the platform acts on the record in its next wait or write. Only
// the crash handler acts at once: it writes the fixed restore string, restores the terminal's
// mode and lets the signal end the process.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <termios.h>

#include "console/linux/undo_stack.hpp"

namespace lumeks {

// Installs the recording and crash handlers, makes sure none of their signals is blocked, and
// ignores SIGPIPE (a vanished terminal shows up as an error of write()); each change is pushed
// onto `undo`. `wake_fd` is the write end of a non-blocking pipe. Throws std::system_error.
void install_signal_handlers(UndoStack& undo, int wake_fd);
// Forgets whatever an earlier platform recorded.
void clear_recorded_signals();
// Cheap enough for every write: no system call.
bool signals_pending();
// Each tells whether its signal came since it was last asked, and forgets it.
bool take_interrupt();    // Ctrl+C
int take_termination();   // any other that would end the process (SIGTERM, SIGHUP, SIGUSR1...): its number, else 0
bool take_stop();         // Ctrl+Z
bool take_resume();       // SIGCONT
bool take_resize();       // SIGWINCH

// Ends the process by `sig` at its default action, as if the signal had never been caught (any
// signal, those the C library keeps for itself too); returns only where `sig` is blocked or ignored.
void end_by_signal(int sig);

// The mode the crash handler gives the terminal back, or none.
void set_crash_termios(const termios& mode);
void clear_crash_termios();
// Whether the crash handler also switches the terminal back from UTF-8 to its 8-bit set.
void set_crash_leaves_utf8(bool leaves);

}  // namespace lumeks
