#pragma once

#include <signal.h>

// Process-wide signal set-up that the program entry does first, before any
// other thread exists.
namespace quenmark::platform {

/// The signals that stop the service or the console run: SIGTERM, SIGINT,
/// SIGHUP and SIGQUIT (SIGQUIT only so that it is never a core dump).
sigset_t stopSignals();

/// Blocks the stop signals in the calling thread; every thread it starts
/// later inherits the mask. Called first in main, this leaves them to the
/// one thread that waits for them (the service dispatcher) or unblocks them
/// (console control). 0, or the errno value of the call.
int blockStopSignals();

/// Ignores SIGPIPE in the whole process, so that writing to a peer that has
/// gone fails with EPIPE instead of ending the process. 0, or the errno value.
int ignoreBrokenPipe();

}  // namespace quenmark::platform
