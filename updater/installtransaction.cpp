#include "updater/installtransaction.h"

#include "platform/os/fileio.h"
#include "updater/installsecurity.h"
#include "updater/recovery.h"
#include "updater/updaterfiles.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

#ifdef ZYR_TESTING_HOOKS
std::function<void(std::string_view)>& faultHook()
{
    static std::function<void(std::string_view)> hook;
    return hook;
}
#endif

constexpr std::uint64_t kCopyChunk = 131072;
constexpr int kRuntimeInstallTimeoutMs = 300000;
// "Success, restart required"; an exit status here keeps only its low byte.
constexpr int kRuntimeRestartRequired = 3010;

bool syncDirectory(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Copies the bytes of a regular file into a freshly created destination; neither path's
// symbolic links are followed.
bool copyFileContents(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    const platform::os::FileDescriptor in = platform::os::openRegularFileForReading(source);
    if (!in.isValid())
        return false;
    platform::os::FileDescriptor out = platform::os::createFreshFile(destination);
    if (!out.isValid())
        return false;
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
        const long got = platform::os::readSome(in, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!platform::os::writeAll(out, buffer.data(), static_cast<std::size_t>(got)))
            return false;
    }
    return out.close();
}

// Opens an existing file for writing without following a final link and flushes it, then
// flushes its directory so the entry itself is durable.
bool flushFileAndDirectory(const std::filesystem::path& path, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = mode == 0 || ::fchmod(fd, mode) == 0;
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && syncDirectory(path.parent_path());
}

mode_t installedMode(const std::filesystem::path& target)
{
    const std::string name = target.filename().string();
    return isManagedApplication(name) || name == kUpdaterExe ? 0755 : 0644;
}

std::filesystem::path underDir(const std::filesystem::path& dir, const std::string& packagePath)
{
    return dir / packagePath;
}

void removeOrThrow(const std::filesystem::path& path, const char* message)
{
    if (!removeFileDurably(path))
        throw std::runtime_error(message);
}

} // namespace

#ifdef ZYR_TESTING_HOOKS
void setFaultHook(std::function<void(std::string_view step)> hook)
{
    faultHook() = std::move(hook);
}
#endif

void faultPoint([[maybe_unused]] std::string_view step)
{
#ifdef ZYR_TESTING_HOOKS
    if (faultHook())
        faultHook()(step);
#endif
}

bool isManagedApplication(std::string_view name)
{
    return name == kQuarvelExe || name == kViewerExe;
}

bool isRuntimeInstallerPath(std::string_view path)
{
    const std::string_view wanted = kRuntimeInstallerPath;
    if (path.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char a = path[i] == '\\' ? '/' : path[i];
        if (a != wanted[i])
            return false;
    }
    return true;
}

bool removeFileDurably(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0)
        return false;
    return syncDirectory(path.parent_path());
}

void prepareFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const update::File& expected)
{
    update::checkUpdatePath(source);
    update::checkUpdatePath(destination);
    std::filesystem::create_directories(destination.parent_path());
    if (!copyFileContents(source, destination))
        throw std::runtime_error("Cannot prepare update file");
    if (!update::fileMatches(destination, expected))
        throw std::runtime_error("Downloaded file failed SHA-256 verification");
    if (!flushFileAndDirectory(destination, 0))
        throw std::runtime_error("Cannot flush prepared file");
}

void replaceApplicationFile(const std::filesystem::path& source, const std::filesystem::path& target)
{
    update::checkUpdatePath(source);
    update::checkUpdatePath(target);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::path sibling = target;
    sibling += kNewSuffix;
    update::checkUpdatePath(sibling);
    if (!copyFileContents(source, sibling))
        throw std::runtime_error("Cannot copy application file");
    if (!flushFileAndDirectory(sibling, installedMode(target)))
        throw std::runtime_error("Cannot flush application file");
    faultPoint("rename:" + target.filename().string());
    if (!platform::os::replaceFileDurably(sibling, target))
        throw std::runtime_error("Cannot replace application file");
}

std::vector<JournalEntry> readJournal(const std::filesystem::path& stateDir)
{
    const std::string text = update::readFileLimited(stateDir / kJournalName, kManifestReadLimit);
    std::vector<JournalEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;

        std::string_view fields[3];
        std::string_view rest = line;
        for (std::string_view& field : fields) {
            const std::size_t tab = rest.find('\t');
            if (tab == std::string_view::npos)
                throw std::runtime_error("Invalid recovery journal");
            field = rest.substr(0, tab);
            rest.remove_prefix(tab + 1);
        }
        JournalEntry entry;
        entry.path = std::string(rest);
        if ((fields[0] != "R" && fields[0] != "D")
            || !(update::isSafeRelativePath(entry.path) || entry.path == kInstalledManifest))
            throw std::runtime_error("Invalid recovery journal");
        if (fields[1].empty() || fields[1].find_first_not_of("0123456789") != std::string_view::npos)
            throw std::runtime_error("Invalid journal size");
        entry.replaced = fields[0] == "R";
        entry.size = std::stoull(std::string(fields[1]), nullptr, 10);
        entry.sha256 = std::string(fields[2]);
        entries.push_back(std::move(entry));
        if (entries.size() >= kMaxJournalEntries)
            throw std::runtime_error("Recovery journal too large");
    }
    if (entries.empty())
        throw std::runtime_error("Empty recovery journal");
    return entries;
}

void installRelease(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
                    const std::string& expectedHash)
{
    const std::filesystem::path stateDir = stateDirectory(installDir);
    if (std::filesystem::exists(journalPath(installDir)))
        recoverFromJournal(installDir);

    const std::string releaseBytes = update::readFileLimited(releaseDir / kReleaseManifest, kManifestReadLimit);
    if (!expectedHash.empty() && update::sha256Bytes(releaseBytes) != expectedHash)
        throw std::runtime_error("The selected release changed before installation");
    const update::Manifest next = update::verifySignedManifest(releaseBytes, true);
    const update::Manifest installed = update::verifySignedManifest(
        update::readFileLimited(installDir / kInstalledManifest, kManifestReadLimit), false);
    require(next.product == installed.product && next.sequence > installed.sequence
                && update::compareVersions(next.version, installed.version) >= 0
                && update::compareVersions(next.viewerVersion, installed.viewerVersion) >= 0,
            "Update would downgrade or change the installed product");

    std::map<std::string, const update::File*> installedIndex;
    for (const update::File& file : installed.files)
        installedIndex.emplace(file.path, &file);

    std::set<std::string> newPaths;
    std::vector<const update::File*> installList;
    for (const update::File& file : next.files) {
        newPaths.insert(file.path);
        if (isRuntimeInstallerPath(file.path))
            continue;
        const std::filesystem::path target = underDir(installDir, file.path);
        update::checkUpdatePath(target);
        if (update::fileMatches(target, file))
            continue;
        if (std::filesystem::exists(target) && installedIndex.find(file.path) == installedIndex.end())
            throw std::runtime_error("Update conflicts with an unmanaged file");
        faultPoint("stage:" + file.path);
        prepareFile(releaseDir / kBlobsDirName / (file.sha256 + ".bin"), underDir(stateDir / kPreparedDirName, file.path),
                    file);
        installList.push_back(&file);
    }

    std::vector<std::string> obsolete;
    for (const update::File& file : installed.files) {
        if (newPaths.count(file.path) == 0 && !isRuntimeInstallerPath(file.path)
            && std::filesystem::exists(underDir(installDir, file.path)))
            obsolete.push_back(file.path);
    }

    if (update::compareVersions(update::installedVcRuntimeVersion(), next.runtime) < 0) {
        const update::File* runtime = nullptr;
        for (const update::File& file : next.files) {
            if (isRuntimeInstallerPath(file.path)) {
                runtime = &file;
                break;
            }
        }
        require(runtime != nullptr, "Required Visual C++ Runtime is unavailable in this update");
        const std::filesystem::path staged = stateDir / kPreparedDirName / "Prerequisites" / "vc_redist.x64.exe";
        faultPoint("stage-runtime");
        prepareFile(releaseDir / kBlobsDirName / (runtime->sha256 + ".bin"), staged, *runtime);
        std::filesystem::permissions(staged, std::filesystem::perms(0755));
        Process installer = startProcess(staged, L"/install /quiet /norestart", staged.parent_path(), false);
        require(installer.wait(kRuntimeInstallTimeoutMs), "Visual C++ Runtime installation timed out");
        const int code = installer.exitCode();
        require((code == 0 || code == kRuntimeRestartRequired || code == (kRuntimeRestartRequired & 0xFF))
                    && update::compareVersions(update::installedVcRuntimeVersion(), next.runtime) >= 0,
                "Visual C++ Runtime installation failed");
    }

    for (const update::File& file : next.files) {
        if (!isManagedApplication(file.path))
            continue;
        bool listed = false;
        for (const update::File* entry : installList)
            listed = listed || entry->path == file.path;
        if (listed)
            continue;
        faultPoint("stage:" + file.path);
        prepareFile(underDir(installDir, file.path), underDir(stateDir / kPreparedDirName, file.path), file);
        installList.push_back(&file);
    }

    std::set<std::string> journalSet(obsolete.begin(), obsolete.end());
    for (const update::File* file : installList)
        journalSet.insert(file->path);
    journalSet.insert(kInstalledManifest);
    // readJournal refuses a journal this long, so such a transaction could never be rolled back.
    require(journalSet.size() < kMaxJournalEntries, "Recovery journal too large");
    std::string journal;
    for (const std::string& path : journalSet) {
        const std::filesystem::path target = underDir(installDir, path);
        update::checkUpdatePath(target);
        if (std::filesystem::exists(target)) {
            update::File backup { path, update::sha256File(target), std::filesystem::file_size(target) };
            faultPoint("backup:" + path);
            prepareFile(target, underDir(stateDir / kBackupDirName, path), backup);
            journal += "R\t" + std::to_string(backup.size) + "\t" + backup.sha256 + "\t" + path + "\n";
        } else {
            journal += "D\t0\t-\t" + path + "\n";
        }
    }
    faultPoint("journal");
    update::writeStateFile(journalPath(installDir), journal);

    try {
        for (const update::File* file : installList) {
            const std::filesystem::path target = underDir(installDir, file->path);
            if (isManagedApplication(file->path) && std::filesystem::exists(target)) {
                faultPoint("remove:" + file->path);
                if (isRunningExecutable(target) || !removeFileDurably(target))
                    throw std::runtime_error("An application is still running");
            }
        }
        for (const bool managedPass : { false, true }) {
            for (const update::File* file : installList) {
                if (isManagedApplication(file->path) != managedPass)
                    continue;
                faultPoint("replace:" + file->path);
                replaceApplicationFile(underDir(stateDir / kPreparedDirName, file->path),
                                       underDir(installDir, file->path));
            }
            for (const std::string& path : obsolete) {
                if (isManagedApplication(path) != managedPass)
                    continue;
                faultPoint("delete:" + path);
                removeOrThrow(underDir(installDir, path), "Cannot remove obsolete application file");
            }
        }
        faultPoint("manifest");
        update::writeStateFile(installDir / kInstalledManifest, releaseBytes);
        faultPoint("commit");
        removeOrThrow(journalPath(installDir), "Cannot commit update transaction");
        faultPoint("display-version");
        updateDisplayVersion(installDir, next);
    } catch (...) {
        recoverFromJournal(installDir);
        throw;
    }
}

} // namespace zyr::updater
