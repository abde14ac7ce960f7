#include "updater/recovery.h"

#include "platform/os/fileio.h"
#include "updater/installtransaction.h"
#include "updater/updaterfiles.h"
#include "updater/updaterplaces.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

constexpr int kRecoveryWaitMs = 300000;

update::File asFile(const JournalEntry& entry)
{
    return update::File { entry.path, entry.sha256, entry.size };
}

// The permission bits of what is at path, which must be there.
mode_t modeOf(const std::filesystem::path& path)
{
    const auto info = statNoFollow(path);
    if (!info)
        throw std::filesystem::filesystem_error("status", path, std::make_error_code(std::errc::no_such_file_or_directory));
    return permissionBits(*info);
}

// Makes the folders of path that the transaction removed again, each with the mode its
// backup folder keeps. Each is made under its sibling name and given its mode there, then
// moved into place: a folder that is there has its whole mode, which mkdir alone cannot give
// (setgid, a umask wider than the mode); a sibling that an end left is made afresh.
void restoreFolders(const std::filesystem::path& installDir, const std::filesystem::path& backupDir,
                    const std::string& path)
{
    for (const std::string& folder : parentFolders(path)) {
        const std::filesystem::path target = installDir / folder;
        if (statNoFollow(target))
            continue;
        const std::filesystem::path sibling = siblingOf(target);
        update::checkUpdatePath(sibling);
        faultPoint("restore-folder:" + folder);
        if (const auto left = statNoFollow(sibling); left && S_ISDIR(left->st_mode))
            platform::os::removeEmptyDirectories(sibling, sibling.parent_path());
        const auto kept = statNoFollow(backupDir / folder);
        if (const std::error_code error = platform::os::createDirectories(
                sibling, kept && S_ISDIR(kept->st_mode) ? folderMode(*kept) : 0755))
            throw std::filesystem::filesystem_error("create_directories", sibling, error);
        if (!platform::os::replaceFileDurably(sibling, target))
            throw std::filesystem::filesystem_error("rename", sibling, target,
                                                    std::error_code(errno, std::generic_category()));
    }
}

// Puts the backup back, content and mode.
void restoreFile(const std::filesystem::path& backup, const std::filesystem::path& target, const update::File& entry)
{
    const mode_t mode = modeOf(backup);
    if (!update::fileMatches(target, entry)) {
        faultPoint("restore:" + entry.path);
        replaceApplicationFile(backup, target, mode);
        return;
    }
    if (modeOf(target) == mode)
        return;
    faultPoint("restore-mode:" + entry.path);
    const platform::os::FileDescriptor file(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!platform::os::setMode(file, mode))
        throw std::runtime_error("Cannot replace application file");
}

// Deletes a file the transaction added. A journal that lists no folders had the empty folders
// above the file go with it.
void removeNewFile(const std::filesystem::path& installDir, const std::filesystem::path& target, bool foldersUnlisted)
{
    if (statNoFollow(target)) {
        faultPoint("remove-new:" + target.lexically_relative(installDir).generic_string());
        if (!platform::os::removeFileDurably(target))
            throw std::runtime_error("Cannot remove incomplete new file");
    }
    if (foldersUnlisted)
        platform::os::removeEmptyDirectories(target.parent_path(), installDir);
}

// Removes the folders the transaction made, deepest first, each as it is found: one already
// gone is skipped, so a recovery that ended between two of them finishes the rest. A folder
// that holds something the transaction did not put there stays, and so does what it holds.
void removeNewFolders(const std::filesystem::path& installDir, const std::vector<JournalEntry>& entries)
{
    std::vector<std::string> folders;
    for (const JournalEntry& entry : entries) {
        if (entry.folder)
            folders.push_back(entry.path);
    }
    // A folder's path is a prefix of those below it, so descending order puts them first.
    std::sort(folders.begin(), folders.end(), std::greater<>());
    for (const std::string& folder : folders) {
        const std::filesystem::path target = installDir / folder;
        update::checkUpdatePath(target);
        const auto info = statNoFollow(target);
        if (!info || !S_ISDIR(info->st_mode))
            continue;
        faultPoint("remove-folder:" + folder);
        const std::error_code error = platform::os::removeDirectoryDurably(target);
        if (error && error != std::errc::directory_not_empty)
            throw std::runtime_error("Cannot remove incomplete new file");
    }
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
    std::set<std::string> journaled;
    for (const JournalEntry& entry : entries)
        journaled.insert(entry.path);

    // Siblings of an interrupted replacement or state file write go first, so that the
    // folders they stand in can be emptied; a journaled file that bears such a name stays.
    for (const JournalEntry& entry : entries) {
        if (entry.folder)
            continue; // made with mkdir, never through a sibling
        std::vector<std::string> siblings { entry.path + kNewSuffix };
        if (entry.path == kInstalledManifest)
            siblings.push_back(entry.path + ".new");
        for (const std::string& sibling : siblings) {
            update::checkUpdatePath(installDir / sibling);
            if (journaled.count(sibling) != 0 || !statNoFollow(installDir / sibling))
                continue;
            faultPoint("remove-sibling:" + sibling);
            if (!platform::os::removeFileDurably(installDir / sibling))
                throw std::runtime_error("Cannot remove incomplete new file");
        }
    }
    // New files and the folders made for them go before old ones are restored, so that no
    // new file or its folder stands where an old one must return.
    for (const bool managedPass : { false, true }) {
        for (const bool restorePass : { false, true }) {
            for (const JournalEntry& entry : entries) {
                if (entry.folder || isManagedApplication(entry.path) != managedPass || entry.replaced != restorePass)
                    continue;
                const std::filesystem::path target = installDir / entry.path;
                update::checkUpdatePath(target);
                if (entry.replaced) {
                    restoreFolders(installDir, stateDir / kBackupDirName, entry.path);
                    restoreFile(stateDir / kBackupDirName / entry.path, target, asFile(entry));
                }
                else
                    removeNewFile(installDir, target, entry.foldersUnlisted);
            }
            // The managed applications lie in the installation folder itself, in no new folder.
            if (!managedPass && !restorePass)
                removeNewFolders(installDir, entries);
        }
    }
    faultPoint("finish-recovery");
    if (!platform::os::removeFileDurably(journalPath(installDir)))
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
    const std::filesystem::path resultFile = resultFilePath(installDir, updateId);
    if (code != 0) {
        // An elevated launcher has no display: its error text comes back in the result file.
        std::string text;
        try {
            text = update::readFileLimited(resultFile, kManifestReadLimit);
        } catch (const std::exception&) {
        }
        throw std::runtime_error(text.empty() ? std::string("Recovery failed") : text);
    }

    const std::filesystem::path pidFile = pidFilePath(installDir, updateId);
    if (!std::filesystem::exists(pidFile) && !std::filesystem::exists(journalPath(installDir)))
        return;
    const unsigned long pid = std::stoul(update::readFileLimited(pidFile, 32), nullptr, 10);
    Process worker = openWorker(pid, updateId);
    if (worker.isValid() && !worker.wait(kRecoveryWaitMs))
        throw std::runtime_error("Recovery timed out");
    std::string result;
    try {
        result = update::readFileLimited(resultFile, kManifestReadLimit);
    } catch (const std::exception&) {
    }
    // Recovered: a registry step that failed afterwards does not undo that.
    require(update::parseUpdateResult(result).outcome != update::UpdateOutcome::NotInstalled,
            "Recovery failed; preserve the installation and its backup");
}

} // namespace zyr::updater
