/*
 * Small Linux helpers for the updater. They find the running executable through /proc/self/exe,
 * turn a false condition into an exception, and widen ASCII text. They also tell whether a file is
 * the program of a running process by scanning /proc, and check that a pid still names the
 * expected worker. Errors are reported on standard error, and also through zenity when a display
 * is set.
 */
#include "updater/updaterfiles.h"

#include "update/core/updatecore.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater {

std::filesystem::path updaterPath()
{
    std::string buffer(32768, '\0');
    // readlink neither terminates nor reports a cut, so a length that fills the whole 32768-byte
    // buffer is treated as failure.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        throw std::runtime_error("Cannot locate updater");
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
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
    // Each byte becomes the code point of the same value, which is only right for ASCII text such
    // as update ids.
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

// Linux lets a running program's file be removed; the design relies on it being refused, so
// the target is compared with the executable of every process first.
bool isRunningExecutable(const std::filesystem::path& target)
{
    struct stat wanted {};
    // stat follows links, so a link is compared by the file it leads to; a target that is missing
    // gives false.
    if (::stat(target.c_str(), &wanted) != 0)
        return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return false;
    bool running = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only all-digit names are process folders, so entries such as "self" are skipped. A
        // process whose exe cannot be stat'd is passed over.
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

Process openWorker(unsigned long pid, const std::string& updateId)
{
    Process process = openProcess(pid);
    const auto arguments = platform::os::processArguments(process);
    // With the argument list unreadable, the opened process is returned as it is.
    if (!arguments)
        return process;
    const std::vector<std::string>& argv = *arguments;
    // The same shape that dispatch requires of a worker: six arguments, a worker mode, and this
    // update id.
    if (argv.size() == 6 && (argv[1] == "--worker" || argv[1] == "--worker-recover") && argv[3] == updateId)
        return process;
    return {};
}

void showErrorMessage(const std::string& text)
{
    std::string line = "ZYRUpdater: " + text + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // With neither DISPLAY nor WAYLAND_DISPLAY set and non-empty, the standard error line is all
    // there is.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        return;
    static constexpr const char* kZenity[] = { "/usr/bin/zenity", "/bin/zenity" };
    // The first executable candidate is used, and the function returns after it whether or not the
    // dialog could start.
    for (const char* zenity : kZenity) {
        if (::access(zenity, X_OK) != 0)
            continue;
        try {
            Process dialog = startProcess(zenity,
                                          L"--error --title=ZYRUpdater --no-markup --text="
                                              + update::quoteArgument(fromUtf8(text)),
                                          "/", false);
            // Waiting with -1 blocks until the user closes the dialog.
            dialog.wait(-1);
        } catch (const std::exception&) {
        }
        return;
    }
}

} // namespace zyr::updater
