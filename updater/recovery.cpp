#include "updater/recovery.h"

#include "updater/installtransaction.h"
#include "updater/updaterfiles.h"
#include "updater/updaterplaces.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

constexpr int kRecoveryWaitMs = 300000;

update::File asFile(const JournalEntry& entry)
{
    return update::File { entry.path, entry.sha256, entry.size };
}

} // namespace

void recoverFromJournal(const std::filesystem::path& installDir)
{
    const std::filesystem::path stateDir = stateDirectory(installDir);
    if (!std::filesystem::exists(journalPath(installDir)))
        return;
    const std::vector<JournalEntry> entries = readJournal(stateDir);
    for (const JournalEntry& entry : entries) {
        if (entry.replaced && !update::fileMatches(stateDir / kBackupDirName / entry.path, asFile(entry)))
            throw std::runtime_error("Recovery backup is incomplete");
    }
    for (const bool managedPass : { false, true }) {
        for (const JournalEntry& entry : entries) {
            if (isManagedApplication(entry.path) != managedPass)
                continue;
            const std::filesystem::path target = installDir / entry.path;
            update::checkUpdatePath(target);
            if (entry.replaced) {
                if (update::fileMatches(target, asFile(entry)))
                    continue;
                faultPoint("restore:" + entry.path);
                replaceApplicationFile(stateDir / kBackupDirName / entry.path, target);
            } else {
                std::error_code error;
                const auto status = std::filesystem::symlink_status(target, error);
                if (error && error != std::errc::no_such_file_or_directory)
                    throw std::filesystem::filesystem_error("exists", target, error);
                if (error || status.type() == std::filesystem::file_type::not_found)
                    continue;
                faultPoint("remove-new:" + entry.path);
                if (!removeFileDurably(target))
                    throw std::runtime_error("Cannot remove incomplete new file");
            }
        }
    }
    faultPoint("finish-recovery");
    if (!removeFileDurably(journalPath(installDir)))
        throw std::runtime_error("Cannot finish recovery");
}

void runRecoveryChild(const std::filesystem::path& installDir)
{
    const std::filesystem::path executable = installDir / kUpdaterExe;
    const std::string updateId = newUpdateId();
    const std::wstring parameters = L"--recover " + widenAscii(updateId);

    bool elevate = false;
    const int probe = ::open((installDir / kLockFile).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (probe >= 0)
        ::close(probe);
    else
        elevate = errno == EACCES || errno == EPERM;

    Process child;
    try {
        if (elevate) {
            child = startProcess(elevationHelper(),
                                 update::quoteArgument(fromUtf8(executable.string())) + L" " + parameters,
                                 installDir, false);
        } else {
            child = startProcess(executable, parameters, installDir, false);
        }
    } catch (const std::exception&) {
        throw std::runtime_error("Recovery was cancelled or could not start");
    }
    if (!child.wait(kRecoveryWaitMs))
        throw std::runtime_error("Child process timeout");
    const int code = child.exitCode();
    // The elevation helper reports a declined or failed authorisation with 126 or 127.
    if (elevate && (code == 126 || code == 127))
        throw std::runtime_error("Recovery was cancelled or could not start");
    require(code == 0, "Recovery failed");

    const std::filesystem::path pidFile = pidFilePath(installDir, updateId);
    if (!std::filesystem::exists(pidFile) && !std::filesystem::exists(journalPath(installDir)))
        return;
    const unsigned long pid = std::stoul(update::readFileLimited(pidFile, 32), nullptr, 10);
    Process worker = openProcess(pid);
    if (worker.isValid() && !worker.wait(kRecoveryWaitMs))
        throw std::runtime_error("Recovery timed out");
    std::string result;
    try {
        result = update::readFileLimited(resultFilePath(installDir, updateId), kManifestReadLimit);
    } catch (const std::exception&) {
    }
    require(result == "OK", "Recovery failed; preserve the installation and its backup");
}

} // namespace zyr::updater
