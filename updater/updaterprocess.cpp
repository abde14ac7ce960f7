#include "updater/updaterprocess.h"

#include "platform/lock/filelock.h"
#include "platform/os/fileio.h"
#include "updater/installsecurity.h"
#include "updater/installtransaction.h"
#include "updater/recovery.h"
#include "updater/updaterfiles.h"
#include "updater/updaterplaces.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

constexpr int kLockAttempts = 1200;
constexpr int kWatcherCycles = 6000;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
constexpr char kInstallMutexName[] = "install.mutex";
constexpr char kNoSpace[] = "Not enough free disk space to install the update";
// Kept free for a state file while the launcher and the worker run: enough for the one block
// its ".new" sibling takes on any usual file system.
constexpr off_t kStateFileRoomBytes = 65536;
constexpr char kRoomSuffix[] = ".reserve";
// The cause when the launcher may not write the installation's state folder.
constexpr char kNotAllowed[] = "You are not allowed to change this installation; run ZYRUpdater as an administrator";

void sleepRetryDelay()
{
    std::this_thread::sleep_for(kRetryDelay);
}

bool clearCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

int watcherCycles()
{
#ifdef ZYR_TESTING_HOOKS
    if (const char* cycles = std::getenv("ZYR_TEST_WATCHER_CYCLES"))
        return std::atoi(cycles);
#endif
    return kWatcherCycles;
}

// The install mutex: an exclusive flock on a file in the state directory that only the
// installation's owner can open, so no other user can hold it. The worker inherits the open
// description, and the lock with it; it ends with the last holder. Invalid when another
// launcher or worker holds it. A user who may not write there is told so: no updater of
// theirs could change the installation, whoever else is running.
platform::os::FileDescriptor createInstallMutex(const std::filesystem::path& installDir)
{
    const std::filesystem::path stateDir = stateDirectory(installDir);
    if (const std::error_code error = platform::os::createDirectories(stateDir)) {
        if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
            throw std::runtime_error(kNotAllowed);
        throw std::filesystem::filesystem_error("create_directories", stateDir, error);
    }
    const std::filesystem::path path = stateDir / kInstallMutexName;
    update::checkUpdatePath(path);
    platform::os::FileDescriptor mutex(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!mutex.isValid() && (errno == EACCES || errno == EPERM))
        throw std::runtime_error(kNotAllowed);
    struct stat info {};
    if (!mutex.isValid() || ::fstat(mutex.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || ((info.st_mode & 0777) != 0600 && ::fchmod(mutex.get(), 0600) != 0))
        throw std::runtime_error("Another installer or updater is running");
    int rc = 0;
    do {
        rc = ::flock(mutex.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return {};
    return mutex;
}

// Copies the running updater to destination, executable, flushed, and returns it opened
// for running: the very file written, checked to be a regular file of this user that
// nobody else may change. Throws the disk-space sentence when the disk is full, failure
// otherwise.
platform::os::FileDescriptor copyUpdaterTo(const std::filesystem::path& destination, const char* failure)
{
    std::string bytes;
    try {
        bytes = update::readFileLimited(updaterPath(), std::uint64_t(1) << 31);
    } catch (const std::exception&) {
        throw std::runtime_error(failure);
    }
    platform::os::FileDescriptor out = platform::os::createFreshFile(destination, 0755);
    struct stat written {};
    if (!out.isValid() || ::fstat(out.get(), &written) != 0)
        throw std::runtime_error(errno == ENOSPC || errno == EDQUOT ? kNoSpace : failure);
    const bool copied = platform::os::writeAll(out, bytes.data(), bytes.size()) && platform::os::syncFile(out);
    const int error = errno;
    if (!copied || !out.close()) {
        const int closeError = errno;
        // A cut copy is never run, and on a full disk it would keep the room taken.
        struct stat now {};
        if (::lstat(destination.c_str(), &now) == 0 && now.st_dev == written.st_dev && now.st_ino == written.st_ino)
            platform::os::removeFileDurably(destination);
        const bool noSpace = error == ENOSPC || error == EDQUOT || closeError == ENOSPC || closeError == EDQUOT;
        throw std::runtime_error(noSpace ? kNoSpace : failure);
    }
    platform::os::FileDescriptor program = platform::os::openRegularFileForReading(destination);
    struct stat opened {};
    if (!program.isValid() || ::fstat(program.get(), &opened) != 0 || opened.st_dev != written.st_dev
        || opened.st_ino != written.st_ino || opened.st_uid != ::geteuid() || (opened.st_mode & 022) != 0)
        throw std::runtime_error(failure);
    return program;
}

// name is prefix, an update id, then suffix.
bool isNamedForUpdateId(std::string_view name, std::string_view prefix, std::string_view suffix)
{
    return name.size() == prefix.size() + kUpdateIdLength + suffix.size() && name.starts_with(prefix)
        && name.ends_with(suffix) && isValidUpdateToken(name.substr(prefix.size(), kUpdateIdLength));
}

bool isLaunchCopyName(const std::string& name)
{
    return isNamedForUpdateId(name, "ZYRUpdater-", ".exe");
}

// Copies that earlier launches left in the temporary directory (one killed before it could
// remove itself): this user's, no longer running.
void removeStaleLaunchCopies()
{
    const std::filesystem::path dir = temporaryDirectory();
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path path = it->path();
        struct stat info {};
        if (!isLaunchCopyName(path.filename().string()) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid() || isRunningExecutable(path))
            continue;
        platform::os::removeFileDurably(path);
    }
}

std::wstring quotePath(const std::filesystem::path& path)
{
    return update::quoteArgument(fromUtf8(path.string()));
}

std::wstring quoteText(const std::string& text)
{
    return update::quoteArgument(fromUtf8(text));
}

void relaunch(const std::filesystem::path& installDir, const std::string& application, const std::string& updateId)
{
    launchApplication(installDir, application, L"--zyr-update-result " + widenAscii(updateId));
}

// Room for a state file (the result or the pid file), taken before the work and given back
// just before the file is written, so that a disk the work filled up still takes it. The
// launcher takes the result's room before it copies the runner and hands it to the worker,
// which adopts it.
class StateFileRoom {
public:
    explicit StateFileRoom(const std::filesystem::path& stateFile) : path_(roomPath(stateFile))
    {
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && static_cast<off_t>(info.st_blocks) * 512 >= kStateFileRoomBytes)
            return;
        platform::os::FileDescriptor file = platform::os::createFreshFile(path_, 0600);
        if (file.isValid())
            ::posix_fallocate(file.get(), 0, kStateFileRoomBytes);
    }
    ~StateFileRoom() { release(); }
    StateFileRoom(const StateFileRoom&) = delete;
    StateFileRoom& operator=(const StateFileRoom&) = delete;

    static std::filesystem::path roomPath(const std::filesystem::path& stateFile)
    {
        std::filesystem::path path = stateFile;
        path += kRoomSuffix;
        return path;
    }
    void release()
    {
        if (!path_.empty() && ::access(path_.c_str(), F_OK) == 0)
            platform::os::removeFileDurably(path_);
        path_.clear();
    }
    // Leaves the room on disk for the process that adopts it.
    void handOver() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// A pid or result file's room, or the ".new" sibling that writeStateFile writes it through.
bool isLeftStateFileName(std::string_view name)
{
    for (const std::string& suffix : { std::string(".txt") + kRoomSuffix, std::string(".txt.new") }) {
        if (isNamedForUpdateId(name, "result-", suffix) || isNamedForUpdateId(name, "pid-", suffix))
            return true;
    }
    return false;
}

// Rooms, and pid and result files cut short, that killed launchers and workers left behind.
// Only while the install mutex is held: a launcher that took it and its worker write these
// files only while they hold it, so none whose file this could be is still at work.
void removeLeftStateFiles(const std::filesystem::path& installDir)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(stateDirectory(installDir), error), end; !error && it != end;
         it.increment(error)) {
        struct stat info {};
        if (isLeftStateFileName(it->path().filename().string()) && ::lstat(it->path().c_str(), &info) == 0
            && S_ISREG(info.st_mode))
            platform::os::removeFileDurably(it->path());
    }
}

// writeStateFile, removing the sibling it could not finish: on a full disk it would keep
// holding the room that the next attempt needs.
void writeStateFileOrNothing(const std::filesystem::path& path, const std::string& bytes)
{
    try {
        update::writeStateFile(path, bytes);
    } catch (const std::exception&) {
        std::filesystem::path sibling = path;
        sibling += ".new";
        struct stat info {};
        if (::lstat(sibling.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            platform::os::removeFileDurably(sibling);
        throw;
    }
}

} // namespace

bool isLaunchCopy(const std::filesystem::path& executable)
{
    // The running program's path has its links resolved; the temporary directory may not.
    std::error_code error;
    return isLaunchCopyName(executable.filename().string())
        && std::filesystem::equivalent(executable.parent_path(), temporaryDirectory(), error) && !error;
}

void reportLauncherFailure(const std::filesystem::path& installDir, const std::string& updateId, const std::string& text)
{
    if (!isValidUpdateToken(updateId) || !prepareStateDirectory(installDir))
        return;
    try {
        writeStateFileOrNothing(resultFilePath(installDir, updateId), text);
    } catch (const std::exception&) {
    }
}

void runApply(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
              const std::string& updateId, bool recovery, const std::string& expectedHash)
{
    Process worker;
    // Held until the pid file or the failure is written, so that no other launcher takes
    // either for a leftover of a killed one.
    platform::os::FileDescriptor mutex;
    std::optional<StateFileRoom> resultRoom;
    std::optional<StateFileRoom> pidRoom;
    try {
        checkInstallationSecurity(installDir);
        mutex = createInstallMutex(installDir);
        if (!mutex.isValid())
            throw std::runtime_error("Another installer or updater is running");
        require(clearCloseOnExec(mutex.get()), "Cannot inherit update mutex");
        removeLeftStateFiles(installDir);
        // Taken before the runner is copied, which is what fills a nearly full disk first.
        resultRoom.emplace(resultFilePath(installDir, updateId));
        pidRoom.emplace(pidFilePath(installDir, updateId));

        const std::filesystem::path runnerDir = stateDirectory(installDir) / kRunnerDirName;
        const std::filesystem::path runner = runnerDir / kUpdaterExe;
        update::checkUpdatePath(runner);
        if (const std::error_code error = platform::os::createDirectories(runnerDir))
            throw std::filesystem::filesystem_error("create_directories", runnerDir, error);
        // Windows refuses to overwrite a running program; here a running runner is detected.
        if (isRunningExecutable(runner))
            throw std::runtime_error("Another updater is already running");
        // Run from the descriptor of the copy just written: no later change of the path can
        // put another program in its place.
        const platform::os::FileDescriptor program = copyUpdaterTo(runner, "Another updater is already running");

        const std::wstring arguments = std::wstring(recovery ? L"--worker-recover " : L"--worker ")
            + quotePath(releaseDir) + L" " + quoteText(updateId) + L" " + std::to_wstring(::getpid()) + L" "
            + quoteText(expectedHash);
        worker = startProcess(program, runner, arguments, installDir, true);
        resultRoom->handOver();
    } catch (const std::exception& error) {
        pidRoom.reset();
        resultRoom.reset();
        // Before the worker runs, this launcher is the only one who can tell what went wrong;
        // elevated, it has no display, so the result file carries it.
        reportLauncherFailure(installDir, updateId, error.what());
        throw;
    }
    pidRoom->release();
    writeStateFileOrNothing(pidFilePath(installDir, updateId), std::to_string(worker.pid()));
}

void runWorker(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
               const std::string& updateId, bool recovery, const std::string& expectedHash,
               const std::function<void()>& beforeLock)
{
    std::optional<StateFileRoom> room;
    if (!updateId.empty())
        room.emplace(resultFilePath(installDir, updateId));
    try {
        if (beforeLock)
            beforeLock();
        platform::FileLock lock;
        bool locked = false;
        for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt) {
            switch (lock.lock(installDir / kLockFile, platform::LockMode::Exclusive)) {
            case platform::LockStatus::Locked:
                locked = true;
                break;
            case platform::LockStatus::SharingViolation:
                sleepRetryDelay();
                break;
            case platform::LockStatus::NotFound:
            case platform::LockStatus::Failed:
                throw std::runtime_error("Cannot lock installation");
            }
        }
        require(locked, "Close both applications before updating; no processes were terminated");
        std::string warning;
        if (recovery) {
            recoverFromJournal(installDir);
            // Recovered: what follows only keeps the registry in step.
            try {
                const update::Manifest installed = update::verifySignedManifest(
                    update::readFileLimited(installDir / kInstalledManifest, kManifestReadLimit), false);
                updateDisplayVersion(installDir, installed);
            } catch (const std::exception& error) {
                warning = error.what();
            }
        } else {
            warning = installRelease(installDir, releaseDir, expectedHash);
        }
        // The worker shows no box; standard error is its log.
        if (!warning.empty())
            std::fprintf(stderr, "ZYRUpdater: %s%s\n", kResultWarningPrefix, warning.c_str());
        if (!updateId.empty()) {
            room->release();
            writeStateFileOrNothing(resultFilePath(installDir, updateId),
                                    warning.empty() ? std::string(kResultOk) : kResultWarningPrefix + warning);
        }
    } catch (const std::exception& error) {
        if (!updateId.empty()) {
            room->release();
            writeStateFileOrNothing(resultFilePath(installDir, updateId), error.what());
        }
        throw;
    }
}

void runWatcher(const std::filesystem::path& installDir, const std::string& updateId, const std::string& application)
{
    require(!isElevated(), "The restart watcher must run as the original user");
    // The cycles bound the wait for the worker to appear; once it runs, the watcher waits as
    // long as it does.
    const int cycles = watcherCycles();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (std::filesystem::exists(resultFilePath(installDir, updateId))) {
            relaunch(installDir, application, updateId);
            return;
        }
        const std::filesystem::path pidFile = pidFilePath(installDir, updateId);
        if (!std::filesystem::exists(pidFile)) {
            sleepRetryDelay();
            continue;
        }
        const unsigned long pid = std::stoul(update::readFileLimited(pidFile, 32), nullptr, 10);
        Process worker = openWorker(pid, updateId);
        if (worker.isValid())
            worker.wait(-1);
        // A result written just before the worker ended counts as its outcome.
        if (!std::filesystem::exists(resultFilePath(installDir, updateId))
            && std::filesystem::exists(journalPath(installDir)))
            runRecoveryChild(installDir);
        relaunch(installDir, application, updateId);
        return;
    }
    // No worker announced itself: the launcher failed before it could start one, or never ran.
    if (!std::filesystem::exists(journalPath(installDir)))
        throw std::runtime_error("The update did not start, and the installation was not changed");
    throw std::runtime_error("Update watcher timed out; run ZYRUpdater to recover the installation");
}

void launchApplication(const std::filesystem::path& installDir, const std::string& application,
                       const std::wstring& arguments)
{
    require(isManagedApplication(application), "Unknown application");
    removeStaleLaunchCopies();

    if (std::filesystem::exists(journalPath(installDir))
        && updaterPath().parent_path().lexically_normal() == installDir.lexically_normal()) {
        const std::filesystem::path copy = temporaryDirectory() / ("ZYRUpdater-" + newUpdateId() + ".exe");
        // Nothing planted at a fresh name in the shared temporary directory is ever run: the
        // copy is run from the descriptor of the file written. It removes itself when done.
        if (std::filesystem::exists(std::filesystem::symlink_status(copy)))
            throw std::runtime_error("Cannot prepare recovery launcher");
        const platform::os::FileDescriptor program = copyUpdaterTo(copy, "Cannot prepare recovery launcher");
        startProcess(program, copy,
                     L"--resume-launch " + quotePath(installDir) + L" " + quoteText(application) + L" "
                         + update::quoteArgument(arguments),
                     installDir, false);
        return;
    }

    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        platform::FileLock lock;
        switch (lock.lock(installDir / kLockFile, platform::LockMode::Shared)) {
        case platform::LockStatus::Locked:
            if (std::filesystem::exists(journalPath(installDir))) {
                lock.unlock();
                runRecoveryChild(installDir);
                continue;
            }
            require(clearCloseOnExec(lock.descriptor()), "Cannot inherit installation lock");
            // The application keeps the inherited descriptor, and with it the lock.
            startProcess(installDir / application, arguments, installDir, true);
            return;
        case platform::LockStatus::SharingViolation:
            sleepRetryDelay();
            continue;
        case platform::LockStatus::NotFound:
            // The installer makes it; without it nothing tells whether an update is running.
            throw std::runtime_error(
                "The installation has no ZYRUpdate.lock (the installer creates it); the applications cannot be "
                "started without it");
        case platform::LockStatus::Failed:
            break;
        }
        break;
    }
    throw std::runtime_error("Another update is still running");
}

void uninstallClean(const std::filesystem::path& installDir)
{
    if (!std::filesystem::exists(installDir / kInstalledManifest))
        return;
    checkInstallationSecurity(installDir);
    const update::Manifest installed = update::verifySignedManifest(
        update::readFileLimited(installDir / kInstalledManifest, kManifestReadLimit), false);
    platform::FileLock lock;
    require(lock.lock(installDir / kLockFile, platform::LockMode::Exclusive) == platform::LockStatus::Locked,
            "Close applications before uninstalling");
    for (const update::File& file : installed.files) {
        if (file.path == kUpdaterExe || isRuntimeInstallerPath(file.path))
            continue;
        const std::filesystem::path target = installDir / file.path;
        update::checkUpdatePath(target);
        if (std::filesystem::exists(std::filesystem::symlink_status(target))) {
            if (!platform::os::removeFileDurably(target))
                throw std::runtime_error("Cannot remove managed application file");
        }
    }
}

} // namespace zyr::updater
