#pragma once

namespace zyr::platform::os {

// SIGTERM, SIGINT and SIGHUP ask the program to end. The first one received is written as one
// byte, its number, to a pipe whose read end the caller watches from its event loop, so that
// the program ends through its own path; a second one ends the process at once with the
// signal's default action.
// Returns the read end (non-blocking, close-on-exec), or -1 with errno set. Call it once.
int watchTerminationSignals();

// The first termination signal received, 0 while none has come.
int terminationSignal();

} // namespace zyr::platform::os
