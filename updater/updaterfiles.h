#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Names, small helpers and process start-up shared by every mode of the updater.
namespace zyr::updater {

inline constexpr char kQuarvelExe[] = "Quarvel.exe";
inline constexpr char kViewerExe[] = "ZYRLogViewer.exe";
inline constexpr char kUpdaterExe[] = "ZYRUpdater.exe";
inline constexpr char kInstalledManifest[] = "ZYRUpdate.manifest";
inline constexpr char kLockFile[] = "ZYRUpdate.lock";
inline constexpr char kStateDirName[] = ".zyr-update";
inline constexpr char kJournalName[] = "journal";
inline constexpr char kRunnerDirName[] = "runner";
inline constexpr char kPreparedDirName[] = "prepared";
inline constexpr char kBackupDirName[] = "backup";
inline constexpr char kNewSuffix[] = ".zyr-new";
inline constexpr char kReleaseManifest[] = "release.manifest";
inline constexpr char kBlobsDirName[] = "blobs";
inline constexpr char kRuntimeInstallerPath[] = "Prerequisites/vc_redist.x64.exe";
inline constexpr std::uint64_t kManifestReadLimit = 4194304;
inline constexpr std::size_t kUpdateIdLength = 32;

std::filesystem::path stateDirectory(const std::filesystem::path& installDir);
std::filesystem::path journalPath(const std::filesystem::path& installDir);
std::filesystem::path pidFilePath(const std::filesystem::path& installDir, const std::string& updateId);
std::filesystem::path resultFilePath(const std::filesystem::path& installDir, const std::string& updateId);

// Full path of the running executable; "Cannot locate updater" when it cannot be read.
std::filesystem::path updaterPath();
bool isValidUpdateToken(std::wstring_view token);
bool isValidUpdateToken(std::string_view token);
// 32 lowercase hexadecimal digits from the system's random source.
std::string newUpdateId();
// Throws std::runtime_error(message) when condition is false.
void require(bool condition, const char* message);
std::wstring widenAscii(std::string_view text);
// UTF-8 conversions at the border between wide command lines and the file system; invalid
// input throws std::runtime_error("Invalid text encoding").
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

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
    // True when the process ended within timeoutMs.
    bool wait(int timeoutMs);
    // Exit code of an ended child of this process (128 + the signal when a signal ended it);
    // 0 when it cannot be read.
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
// Opens a running process by id; invalid when it has already ended or cannot be opened.
Process openProcess(unsigned long pid);

// True when target is the executable file of a running process (same device and inode as
// some /proc/<pid>/exe): Linux would let it be replaced, the design relies on it not being.
bool isRunningExecutable(const std::filesystem::path& target);

// The error message: "ZYRUpdater: <text>" on standard error, and a zenity dialog when a
// display is present and zenity is installed.
void showErrorMessage(const std::string& text);

} // namespace zyr::updater
