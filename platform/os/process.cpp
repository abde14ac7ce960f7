#include "platform/os/process.h"

#include "platform/os/commandline.h"

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zyr::platform::os {

namespace {

int pidfdOpen(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

Process::~Process()
{
    close();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), child_(other.child_), reaped_(other.reaped_), status_(other.status_)
{
    other.pidfd_ = -1;
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        close();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        child_ = other.child_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.pidfd_ = -1;
        other.pid_ = -1;
    }
    return *this;
}

bool Process::wait(int timeoutMs)
{
    if (pidfd_ < 0 || reaped_)
        return true;
    pollfd entry { pidfd_, POLLIN, 0 };
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (child_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            status_ = status;
        }
    }
    return true;
}

int Process::exitCode()
{
    if (!reaped_)
        return 0;
    // A program ended by a signal did not succeed, whatever it was about to report.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 0;
}

void Process::close()
{
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
}

Process startProcess(const std::filesystem::path& executable, const std::wstring& arguments,
                     const std::filesystem::path& workingDir, bool inheritHandles)
{
    std::vector<std::string> argv { executable.string() };
    for (const std::wstring& argument : splitCommandLine(arguments))
        argv.push_back(toUtf8(argument));
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const std::string program = executable.string();
    const std::string directory = workingDir.string();

    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("Cannot start update process");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(failurePipe[0]);
        ::close(failurePipe[1]);
        throw std::runtime_error("Cannot start update process");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setsid();
        const int reportFd = failurePipe[1];
        if (!inheritHandles) {
            if (reportFd > 3)
                ::syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), ~0u, 0u);
        }
        int error = 0;
        if (::chdir(directory.c_str()) != 0)
            error = errno;
        else {
            ::execv(program.c_str(), pointers.data());
            error = errno;
        }
        [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &error, sizeof error);
        ::_exit(127);
    }
    ::close(failurePipe[1]);
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(failurePipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(failurePipe[0]);
    if (got != 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("Cannot start update process");
    }
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0)
        throw std::runtime_error("Cannot start update process");
    return Process(pid, pidfd, true);
}

Process openProcess(unsigned long pid)
{
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return {};
    const int pidfd = pidfdOpen(static_cast<int>(pid));
    if (pidfd < 0)
        return {};
    return Process(static_cast<int>(pid), pidfd, false);
}

} // namespace zyr::platform::os
