#include "platform/os/terminationsignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zyr::platform::os {

namespace {

volatile std::sig_atomic_t g_received = 0;
int g_writeEnd = -1;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs in signal context: only async-signal-safe calls.
extern "C" void onTerminationSignal(int signal)
{
    if (g_received != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_received = signal;
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

int watchTerminationSignals()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g_writeEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal during the first one's write waits for it.
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            const int error = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            g_writeEnd = -1;
            errno = error;
            return -1;
        }
    }
    return ends[0];
}

int terminationSignal()
{
    return g_received;
}

} // namespace zyr::platform::os
