#include "platform/os/terminationsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace zyr::platform::os {

namespace {

// Handlers may run on several threads at once: state shared with them is lock-free atomics.
std::atomic<int> g_received{0};
// When the first signal came, in monotonic nanoseconds; 0 until its handler has stored it.
std::atomic<std::int64_t> g_receivedAtNs{0};
std::int64_t g_repeatNs = std::int64_t{kTerminationRepeatMs} * 1'000'000;
int g_writeEnd = -1;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::int64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Runs in signal context: only async-signal-safe calls.
extern "C" void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const std::int64_t now = monotonicNs();
    int expected = 0;
    if (g_received.compare_exchange_strong(expected, signal)) {
        g_receivedAtNs.store(now);
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    } else if (const std::int64_t first = g_receivedAtNs.load(); first != 0 && now - first >= g_repeatNs) {
        // A later request ends the process at once. A first handler still storing its time
        // (first == 0) was entered moments ago: a repeat.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    errno = savedErrno;
}

} // namespace

int watchTerminationSignals()
{
#ifdef ZYR_TESTING_HOOKS
    if (const char* value = std::getenv("ZYR_TEST_SIGNAL_REPEAT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && ms >= 0 && ms <= 86'400'000)
            g_repeatNs = std::int64_t{ms} * 1'000'000;
    }
#endif
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g_writeEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // On one thread, one handler at a time.
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
        struct sigaction previous {};
        int result = ::sigaction(signal, nullptr, &previous);
        const bool ignored = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
        if (result == 0 && !ignored)
            result = ::sigaction(signal, &action, nullptr);
        if (result != 0) {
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
    return g_received.load();
}

} // namespace zyr::platform::os
