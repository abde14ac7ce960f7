#pragma once

namespace zyr::platform::os {

// A termination signal that comes within this long of the first one is the same request: GNU
// timeout sends its signal to the program and again to its process group, and a terminal's
// Ctrl+C reaches the program both from the terminal and through a parent that forwards it.
constexpr int kTerminationRepeatMs = 1000;

// SIGTERM, SIGINT and SIGHUP ask the program to end. The first one received is written as one
// byte, its number, to a pipe whose read end the caller watches from its event loop, so that
// the program ends through its own path. One that comes later than kTerminationRepeatMs after
// it (testing builds take ZYR_TEST_SIGNAL_REPEAT_MS) ends the process at once with the
// signal's default action. A signal ignored when this is called stays ignored, as a program
// started under nohup or as a shell's background job expects.
// Returns the read end (non-blocking, close-on-exec), or -1 with errno set. Call it once.
int watchTerminationSignals();

// The first termination signal received, 0 while none has come.
int terminationSignal();

} // namespace zyr::platform::os
