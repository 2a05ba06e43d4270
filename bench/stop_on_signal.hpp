// What a signal that ends a bench must not leave behind: the servers it started, stopped with
// everything below them by their PIDs, and the machine's settings it changed, put back. The
// handlers only wake a thread of their own, which does the work and then ends the bench by the
// same signal.
#pragma once

#include <sys/types.h>

#include <functional>

namespace lumeks::bench {

// Handlers for SIGINT, SIGTERM and SIGHUP. Call once, before any thread or child is started.
void stop_on_signal_install();
// `pid` (a server the bench started) is stopped with its descendants on such a signal.
void stop_on_signal(pid_t pid);
// `undo` runs on such a signal, after the servers are stopped.
void undo_on_signal(std::function<void()> undo);
// The run has cleaned up after itself: a signal from now on finds nothing to do.
void forget_on_signal();

}  // namespace lumeks::bench
