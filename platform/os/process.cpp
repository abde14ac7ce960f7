/*
 * Starts and watches other processes through Linux pidfds. startProgram forks, holds the child on
 * a pipe until the parent has opened the child's pidfd, then execs; a second close-on-exec pipe
 * carries errno back when chdir or exec fails, so the parent throws instead of returning an ended
 * child. Process keeps the pid, the pidfd and, for its own children, the status that wait collects
 * with waitpid and exitCode decodes. openProcess and processArguments rely on the same pidfd to
 * tell a live process from a later holder of its id.
 */
#include "platform/os/process.h"

#include "platform/os/commandline.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zyr::platform::os {

namespace {

int pidfdOpen(int pid)
{
    // Returns -1 when no process has that id.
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
    // The moved-from object keeps child_ and reaped_, but with pidfd_ at -1 it is invalid and its
    // destructor closes nothing.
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
    // An invalid or already reaped process counts as ended at once.
    if (pidfd_ < 0 || reaped_)
        return true;
    pollfd entry { pidfd_, POLLIN, 0 };
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // 0 is a timeout and a negative value a poll error; both report the process as still running.
    if (ready <= 0)
        return false;
    if (child_) {
        int status = 0;
        // Only a child can be reaped here; waitpid does not block because the pidfd already shows
        // the process ended. If waitpid fails (reaped elsewhere), reaped_ stays false and exitCode
        // returns -1.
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
        return -1;
    // A program ended by a signal did not succeed, whatever it was about to report.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Process::close()
{
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
}

namespace {

// Closes every descriptor from 3 up but the ones in keep (at most two, -1 for none).
void closeDescriptorsExcept(int a, int b)
{
    // Sorted so the ranges below go upward. Example: keep 5 and -1 closes 3 to 4, then 6 to the
    // highest descriptor; keep 3 and 4 closes from 5 up.
    if (a > b)
        std::swap(a, b);
    unsigned from = 3;
    for (const int keep : { a, b }) {
        if (keep < 3)
            continue;
        if (static_cast<unsigned>(keep) > from)
            ::syscall(SYS_close_range, from, static_cast<unsigned>(keep - 1), 0u);
        from = static_cast<unsigned>(keep) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

Process startProgram(int executableFd, const std::filesystem::path& executable, const std::wstring& arguments,
                     const std::filesystem::path& workingDir, bool inheritHandles)
{
    // The argument vector, its pointers and the strings below are all built before fork, because
    // the child may only make async-signal-safe calls and cannot allocate.
    std::vector<std::string> argv { executable.string() };
    for (const std::wstring& argument : splitCommandLine(arguments))
        argv.push_back(toUtf8(argument));
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const std::string program = executable.string();
    const std::string directory = workingDir.string();
    // execveat with AT_EMPTY_PATH runs the file open at the descriptor itself and needs an empty
    // path name.
    static char empty[] = "";

    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("Cannot start update process");
    // The child waits until its pidfd is open: a child that ended at once and was reaped
    // unseen (SIGCHLD ignored) could otherwise leave its id to another process first.
    int goPipe[2];
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        ::close(failurePipe[0]);
        ::close(failurePipe[1]);
        throw std::runtime_error("Cannot start update process");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (const int fd : { failurePipe[0], failurePipe[1], goPipe[0], goPipe[1] })
            ::close(fd);
        throw std::runtime_error("Cannot start update process");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::close(goPipe[1]);
        // The child's own copy of the write end is closed first, so read returns 0 once the parent
        // closes goPipe[1].
        char go = 0;
        while (::read(goPipe[0], &go, 1) < 0 && errno == EINTR) {
        }
        ::close(goPipe[0]);
        ::setsid();
        const int reportFd = failurePipe[1];
        // reportFd is kept so an exec failure can still be reported, and executableFd so execveat
        // has its file.
        if (!inheritHandles)
            closeDescriptorsExcept(reportFd, executableFd);
        int error = 0;
        if (::chdir(directory.c_str()) != 0)
            error = errno;
        else {
            if (executableFd >= 0)
                ::syscall(SYS_execveat, executableFd, empty, pointers.data(), environ, AT_EMPTY_PATH);
            else
                ::execv(program.c_str(), pointers.data());
            error = errno;
        }
        // On success exec closes the close-on-exec report pipe unwritten; this write is reached
        // only on failure.
        [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &error, sizeof error);
        ::_exit(127);
    }
    ::close(goPipe[0]);
    const int pidfd = pidfdOpen(pid);
    // Without a pidfd the child is killed before it is released; its read then never returns and
    // the error path below reaps it.
    if (pidfd < 0)
        ::kill(pid, SIGKILL);
    ::close(goPipe[1]);
    ::close(failurePipe[1]);
    int childError = 0;
    ssize_t got = 0;
    do {
        // Reads 0 at end of file when exec succeeded and closed the write end, or an errno value
        // when chdir or exec failed.
        got = ::read(failurePipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(failurePipe[0]);
    if (got != 0 || pidfd < 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (pidfd >= 0)
            ::close(pidfd);
        throw std::runtime_error("Cannot start update process");
    }
    return Process(pid, pidfd, true);
}

} // namespace

Process startProcess(const std::filesystem::path& executable, const std::wstring& arguments,
                     const std::filesystem::path& workingDir, bool inheritHandles)
{
    return startProgram(-1, executable, arguments, workingDir, inheritHandles);
}

Process startProcess(const FileDescriptor& executable, const std::filesystem::path& argv0,
                     const std::wstring& arguments, const std::filesystem::path& workingDir, bool inheritHandles)
{
    if (!executable.isValid())
        throw std::runtime_error("Cannot start update process");
    return startProgram(executable.get(), argv0, arguments, workingDir, inheritHandles);
}

Process openProcess(unsigned long pid)
{
    // 0 and ids above INT_MAX cannot name a process for pidfd_open, so they give an invalid
    // Process.
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return {};
    const int pidfd = pidfdOpen(static_cast<int>(pid));
    if (pidfd < 0)
        return {};
    return Process(static_cast<int>(pid), pidfd, false);
}

std::optional<std::vector<std::string>> processArguments(const Process& process)
{
    std::vector<std::string> arguments;
    // An invalid Process gives an empty list, like one that has ended.
    if (!process.isValid())
        return arguments;
    const FileDescriptor file(::open(("/proc/" + std::to_string(process.pid()) + "/cmdline").c_str(),
                                     O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Text longer than 1 MiB is treated as unreadable.
        if (text.size() > 1048576)
            return std::nullopt;
    }
    // Read while the process still ran: the text is its own, not a later holder's of the id.
    pollfd entry { process.descriptor(), POLLIN, 0 };
    // A ready or failing poll means the process may have ended while the text was read, so the
    // text is dropped.
    if (::poll(&entry, 1, 0) != 0)
        return arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        // Arguments are NUL-terminated, so "a\0b\0" gives "a" and "b", with no empty argument
        // after the last NUL.
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

} // namespace zyr::platform::os
