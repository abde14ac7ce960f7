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
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

constexpr int kLockAttempts = 1200;
constexpr int kWatcherCycles = 6000;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

void sleepRetryDelay()
{
    std::this_thread::sleep_for(kRetryDelay);
}

bool clearCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// The install mutex is an abstract socket: binding fails with EADDRINUSE while any process
// holds a descriptor of it, and it vanishes with the last one. -1 when it already exists.
int createInstallMutex()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const std::string name = installMutexName();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) {
        ::close(fd);
        return -1;
    }
    address.sun_path[0] = '\0';
    name.copy(address.sun_path + 1, name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies the running updater to destination with the executable bits, flushed. A fresh
// copy in the shared temporary directory must not exist yet (exclusive), so nothing planted
// there beforehand is ever run.
bool copyUpdaterTo(const std::filesystem::path& destination, bool exclusive = false)
{
    std::string bytes;
    try {
        bytes = update::readFileLimited(updaterPath(), std::uint64_t(1) << 31);
    } catch (const std::exception&) {
        return false;
    }
    platform::os::FileDescriptor out = exclusive
        ? platform::os::FileDescriptor(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700))
        : platform::os::createFreshFile(destination);
    if (!out.isValid() || ::fchmod(out.get(), 0755) != 0 || !platform::os::writeAll(out, bytes.data(), bytes.size())
        || !platform::os::syncFile(out))
        return false;
    return out.close();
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

} // namespace

void runApply(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
              const std::string& updateId, bool recovery, const std::string& expectedHash)
{
    checkInstallationSecurity(installDir);
    const int mutex = createInstallMutex();
    if (mutex < 0)
        throw std::runtime_error("Another installer or updater is running");
    struct CloseMutex {
        int fd;
        ~CloseMutex() { ::close(fd); }
    } closeMutex { mutex };
    require(clearCloseOnExec(mutex), "Cannot inherit update mutex");

    const std::filesystem::path runnerDir = stateDirectory(installDir) / kRunnerDirName;
    const std::filesystem::path runner = runnerDir / kUpdaterExe;
    update::checkUpdatePath(runner);
    std::filesystem::create_directories(runnerDir);
    // Windows refuses to overwrite a running program; here a running runner is detected.
    if (isRunningExecutable(runner) || !copyUpdaterTo(runner))
        throw std::runtime_error("Another updater is already running");

    const std::wstring arguments = std::wstring(recovery ? L"--worker-recover " : L"--worker ")
        + quotePath(releaseDir) + L" " + quoteText(updateId) + L" " + std::to_wstring(::getpid()) + L" "
        + quoteText(expectedHash);
    Process worker = startProcess(runner, arguments, installDir, true);
    update::writeStateFile(pidFilePath(installDir, updateId), std::to_string(worker.pid()));
}

void runWorker(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
               const std::string& updateId, bool recovery, const std::string& expectedHash)
{
    try {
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
        if (!updateId.empty())
            update::writeStateFile(resultFilePath(installDir, updateId),
                                   warning.empty() ? std::string(kResultOk) : kResultWarningPrefix + warning);
    } catch (const std::exception& error) {
        if (!updateId.empty())
            update::writeStateFile(resultFilePath(installDir, updateId), error.what());
        throw;
    }
}

void runWatcher(const std::filesystem::path& installDir, const std::string& updateId, const std::string& application)
{
    require(!isElevated(), "The restart watcher must run as the original user");
    for (int cycle = 0; cycle < kWatcherCycles; ++cycle) {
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
        Process worker = openProcess(pid);
        if (!worker.isValid() || worker.wait(0)) {
            // A result written just before the worker ended counts as its outcome.
            if (!std::filesystem::exists(resultFilePath(installDir, updateId))
                && std::filesystem::exists(journalPath(installDir)))
                runRecoveryChild(installDir);
            relaunch(installDir, application, updateId);
            return;
        }
        worker.close();
        sleepRetryDelay();
    }
    throw std::runtime_error("Update watcher timed out; run ZYRUpdater to recover the installation");
}

void launchApplication(const std::filesystem::path& installDir, const std::string& application,
                       const std::wstring& arguments)
{
    require(isManagedApplication(application), "Unknown application");

    if (std::filesystem::exists(journalPath(installDir))
        && updaterPath().parent_path().lexically_normal() == installDir.lexically_normal()) {
        const std::filesystem::path copy = temporaryDirectory() / ("ZYRUpdater-" + newUpdateId() + ".exe");
        if (!copyUpdaterTo(copy, true))
            throw std::runtime_error("Cannot prepare recovery launcher");
        startProcess(copy,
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
