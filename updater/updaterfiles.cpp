#include "updater/updaterfiles.h"

#include "platform/os/commandline.h"
#include "update/core/updatecore.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

int pidfdOpen(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool isLowerHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

} // namespace

std::filesystem::path stateDirectory(const std::filesystem::path& installDir)
{
    return installDir / kStateDirName;
}

std::filesystem::path journalPath(const std::filesystem::path& installDir)
{
    return stateDirectory(installDir) / kJournalName;
}

std::filesystem::path pidFilePath(const std::filesystem::path& installDir, const std::string& updateId)
{
    return stateDirectory(installDir) / ("pid-" + updateId + ".txt");
}

std::filesystem::path resultFilePath(const std::filesystem::path& installDir, const std::string& updateId)
{
    return stateDirectory(installDir) / ("result-" + updateId + ".txt");
}

std::filesystem::path updaterPath()
{
    std::string buffer(32768, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        throw std::runtime_error("Cannot locate updater");
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

bool isValidUpdateToken(std::wstring_view token)
{
    if (token.size() != kUpdateIdLength)
        return false;
    for (wchar_t c : token) {
        if (!isLowerHexDigit(c))
            return false;
    }
    return true;
}

bool isValidUpdateToken(std::string_view token)
{
    if (token.size() != kUpdateIdLength)
        return false;
    for (char c : token) {
        if (!isLowerHexDigit(static_cast<wchar_t>(static_cast<unsigned char>(c))))
            return false;
    }
    return true;
}

std::string newUpdateId()
{
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw std::runtime_error("Cannot create update identifier");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 0xF];
    }
    return id;
}

void require(bool condition, const char* message)
{
    if (!condition)
        throw std::runtime_error(message);
}

std::wstring widenAscii(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string toUtf8(std::wstring_view text)
{
    std::string out;
    for (wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::runtime_error("Invalid text encoding");
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring fromUtf8(std::string_view text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07u;
        } else {
            throw std::runtime_error("Invalid text encoding");
        }
        if (i + extra >= text.size() && extra != 0)
            throw std::runtime_error("Invalid text encoding");
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                throw std::runtime_error("Invalid text encoding");
            c = (c << 6) | (next & 0x3Fu);
        }
        static constexpr std::uint32_t kMinimum[] = { 0, 0x80, 0x800, 0x10000 };
        if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::runtime_error("Invalid text encoding");
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

// Linux lets a running program's file be removed; the design relies on it being refused, so
// the target is compared with the executable of every process first.
bool isRunningExecutable(const std::filesystem::path& target)
{
    struct stat wanted {};
    if (::stat(target.c_str(), &wanted) != 0)
        return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    bool running = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat exe {};
        if (::stat(("/proc/" + name + "/exe").c_str(), &exe) == 0 && exe.st_dev == wanted.st_dev
            && exe.st_ino == wanted.st_ino) {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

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
    for (const std::wstring& argument : platform::os::splitCommandLine(arguments))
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

void showErrorMessage(const std::string& text)
{
    std::string line = "ZYRUpdater: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        return;
    static constexpr const char* kZenity[] = { "/usr/bin/zenity", "/bin/zenity" };
    for (const char* zenity : kZenity) {
        if (::access(zenity, X_OK) != 0)
            continue;
        try {
            Process dialog = startProcess(zenity,
                                          L"--error --title=ZYRUpdater --no-markup --text="
                                              + update::quoteArgument(fromUtf8(text)),
                                          "/", false);
            dialog.wait(-1);
        } catch (const std::exception&) {
        }
        return;
    }
}

} // namespace zyr::updater
