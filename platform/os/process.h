#pragma once

#include "platform/os/filedescriptor.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zyr::platform::os {

// A started or opened process: its id and a pidfd that becomes readable when it ends.
class Process {
public:
    Process() = default;
    Process(int pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) { }
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool isValid() const { return pidfd_ >= 0; }
    int pid() const { return pid_; }
    // The pidfd: readable once the process has ended, for an event loop to watch.
    int descriptor() const { return pidfd_; }
    // True when the process ended within timeoutMs.
    bool wait(int timeoutMs);
    // Exit code of an ended child of this process (128 + the signal when a signal ended it);
    // -1 when it cannot be read (not a child, not ended, or reaped elsewhere, as happens when
    // SIGCHLD is ignored), which no caller may take for success.
    int exitCode();
    void close();

private:
    int pid_ = -1;
    int pidfd_ = -1;
    bool child_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// Starts executable with the arguments of a Windows-style command line tail, in its own
// session, in workingDir. Without inheritHandles every descriptor above standard error is
// closed in the child; with it, descriptors not marked close-on-exec are passed on. An exec
// failure is reported here ("Cannot start update process"), not in the child.
Process startProcess(const std::filesystem::path& executable, const std::wstring& arguments,
                     const std::filesystem::path& workingDir, bool inheritHandles);
// The same, running the program open at executable (a regular file opened for reading, such as
// one from openRegularFileForReading) with execveat, so that what runs is exactly the file
// that was checked, whatever its path names by then; argv0 is the name it is given.
Process startProcess(const FileDescriptor& executable, const std::filesystem::path& argv0,
                     const std::wstring& arguments, const std::filesystem::path& workingDir, bool inheritHandles);
// Opens a running process by id; invalid when it has already ended or cannot be opened.
Process openProcess(unsigned long pid);
// The arguments a running process was started with, read while its pidfd shows it still
// running, so they belong to the process the pidfd stands for and not to a later holder of
// its id. Empty when it has ended; unreadable (no value) when /proc does not show it.
std::optional<std::vector<std::string>> processArguments(const Process& process);

} // namespace zyr::platform::os
