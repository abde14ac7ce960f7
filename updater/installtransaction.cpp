/*
 * Installs a signed release into an installation directory as one journaled transaction, and reads
 * the journal that lets an interrupted or failed transaction be rolled back. installRelease first
 * rolls back any journal left behind, then checks the new manifest against the installed one. It
 * then decides every write, deletion and new folder, checks the journal's size and the free disk
 * space, and stages each new file under the state directory's prepared folder through prepareFile.
 * Next it backs up every journaled path, writes the journal, and only then touches the
 * installation: it removes managed applications, replaces files through replaceApplicationFile's
 * siblings, deletes obsolete files, writes the manifest and deletes the journal. Any failure
 * inside that last phase calls recoverFromJournal and rethrows, and faultPoint marks each changing
 * step for tests.
 */
#include "updater/installtransaction.h"

#include "platform/os/fileio.h"
#include "updater/installsecurity.h"
#include "updater/recovery.h"
#include "updater/updaterfiles.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

#ifdef ZYR_TESTING_HOOKS
// Function-local static shared by setFaultHook and faultPoint; it stays empty until a test sets
// it, so faultPoint calls nothing by default.
std::function<void(std::string_view)>& faultHook()
{
    static std::function<void(std::string_view)> hook;
    return hook;
}
#endif

// Size of the read buffer in copyFileContents, 131072 bytes: a 300000-byte file is read as 131072,
// 131072 and 37856 bytes, and a fourth read of 0 ends the loop.
constexpr std::uint64_t kCopyChunk = 131072;
// Five minutes: how long installRelease waits for the runtime installer before failing.
constexpr int kRuntimeInstallTimeoutMs = 300000;
// "Success, restart required"; an exit status here keeps only its low byte.
constexpr int kRuntimeRestartRequired = 3010;
// Room left over after everything the transaction writes: folders, the registry and the
// result file.
constexpr std::uint64_t kFreeSpaceMargin = 1048576;
// Inodes demanded beyond those installRelease counts for staged files, siblings, folders, backups
// and journal entries.
constexpr std::uint64_t kFreeInodeMargin = 64;

// Copies the bytes of a regular file into a freshly created destination with mode; neither
// path's symbolic links are followed. Invalid when the copy failed.
platform::os::FileDescriptor copyFileContents(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, mode_t mode)
{
    // The source is opened before the destination is created, so a missing or non-regular source
    // fails without leaving a new file behind.
    const platform::os::FileDescriptor in = platform::os::openRegularFileForReading(source);
    if (!in.isValid())
        return {};
    platform::os::FileDescriptor out = platform::os::createFreshFile(destination, mode);
    if (!out.isValid())
        return {};
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
        // A negative count is a read failure and 0 is end of file; writeAll must take every byte
        // read, or the copy fails.
        const long got = platform::os::readSome(in, buffer.data(), buffer.size());
        if (got < 0)
            return {};
        if (got == 0)
            break;
        if (!platform::os::writeAll(out, buffer.data(), static_cast<std::size_t>(got)))
            return {};
    }
    // Returned still open so that flushAndClose can sync this same descriptor before closing it.
    return out;
}

// Flushes a written file and its folder, so that both its content and its name are durable.
bool flushAndClose(platform::os::FileDescriptor& file, const std::filesystem::path& path)
{
    // File data is synced before the close and the folder after it; the first step that fails
    // stops the rest and yields false.
    return platform::os::syncFile(file) && file.close() && platform::os::syncDirectory(path.parent_path());
}

void createParentDirectories(const std::filesystem::path& path)
{
    if (const std::error_code error = platform::os::createDirectories(path.parent_path()))
        throw std::filesystem::filesystem_error("create_directories", path.parent_path(), error);
}

std::filesystem::path underDir(const std::filesystem::path& dir, const std::string& packagePath)
{
    return dir / packagePath;
}

// Four tab-separated fields: kind, size, hash, path. A backup of 12 bytes with hash h at "a/b"
// gives "R\t12\th\ta/b\n"; a path with no backup gives "D\t0\t-\ta/b\n".
std::string journalLine(const std::string& path, const std::optional<update::File>& backup)
{
    if (!backup)
        return "D\t0\t-\t" + path + "\n";
    return "R\t" + std::to_string(backup->size) + "\t" + backup->sha256 + "\t" + path + "\n";
}

// An "F" line has the same four fields as the others; parseJournal accepts it only after the
// folders header.
std::string folderLine(const std::string& folder)
{
    return "F\t0\t-\t" + folder + "\n";
}

// Rounds up to whole blocks: 5000 bytes with 4096-byte blocks gives 8192, 0 stays 0, and a block
// size of 0 leaves the bytes unchanged.
std::uint64_t roundUp(std::uint64_t bytes, std::uint64_t block)
{
    return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

// A file where the release needs a folder, or a folder where it needs a file.
void requireSameShape(const std::filesystem::path& installDir, const std::string& path)
{
    static constexpr char kShapeChange[] = "Update would replace a folder with a file or a file with a folder";
    // lstat is used, so a symbolic link at the target is not taken for a folder.
    const auto target = statNoFollow(underDir(installDir, path));
    if (target && S_ISDIR(target->st_mode))
        throw std::runtime_error(kShapeChange);
    // Checks "a", then "a/b" for "a/b/c"; the first missing folder ends the walk, since nothing
    // can exist below it.
    for (const std::string& folder : parentFolders(path)) {
        const auto parent = statNoFollow(underDir(installDir, folder));
        if (!parent)
            break;
        // An existing parent that is a file or a link throws; a directory is needed there.
        if (!S_ISDIR(parent->st_mode))
            throw std::runtime_error(kShapeChange);
    }
}

void setFolderMode(const std::filesystem::path& folder, mode_t mode)
{
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-folder rather than change
    // what it points to.
    const platform::os::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!platform::os::setMode(dir, mode) || !platform::os::syncFile(dir))
        throw std::runtime_error("Cannot prepare update file");
}

// The backup folders carry the modes of the installation's folders, so that recovery can
// make a folder the transaction removed again as it was. While backups are written into
// them, their owner may write there whatever the mode they keep.
void openBackupFolders(const std::filesystem::path& backupDir, const std::string& path)
{
    // Outermost first, and it stops at the first missing backup folder; createParentDirectories in
    // prepareFile makes the rest with their default mode.
    for (const std::string& folder : parentFolders(path)) {
        const auto info = statNoFollow(underDir(backupDir, folder));
        if (!info)
            return;
        // Only a folder lacking some owner bit is changed: 0555 becomes 0755, with setuid, setgid
        // and sticky bits kept. The loop after the backups puts the recorded modes back.
        if (S_ISDIR(info->st_mode) && (info->st_mode & S_IRWXU) != S_IRWXU)
            setFolderMode(underDir(backupDir, folder), (info->st_mode & 07777) | S_IRWXU);
    }
}

} // namespace

#ifdef ZYR_TESTING_HOOKS
// Replaces any earlier hook; an empty function turns fault points off again.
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

std::filesystem::path siblingOf(const std::filesystem::path& target)
{
    // The suffix is appended to the whole file name, so no extension is replaced.
    std::filesystem::path sibling = target;
    sibling += kNewSuffix;
    return sibling;
}

// One entry per '/': "a/b/c" gives "a" and "a/b", and a path with no slash gives none.
std::vector<std::string> parentFolders(std::string_view packagePath)
{
    std::vector<std::string> folders;
    for (std::size_t slash = packagePath.find('/'); slash != std::string_view::npos;
         slash = packagePath.find('/', slash + 1))
        folders.emplace_back(packagePath.substr(0, slash));
    return folders;
}

mode_t folderMode(const struct stat& info)
{
    return static_cast<mode_t>(info.st_mode & 07777);
}

bool isManagedApplication(std::string_view name)
{
    return name == kQuarvelExe || name == kViewerExe;
}

// Only the candidate's backslashes become '/', and its length must equal the wanted path's; letter
// case must match exactly.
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

// Both sides are lowered, so any casing of the sibling suffix or of the manifest's ".new" name is
// refused.
bool isReservedPackagePath(std::string_view path)
{
    const std::string lowered = update::toLowerAscii(std::string(path));
    const std::string sibling = update::toLowerAscii(kNewSuffix);
    const std::string manifestSibling = update::toLowerAscii(std::string(kInstalledManifest) + ".new");
    return lowered.ends_with(sibling) || lowered == manifestSibling;
}

std::optional<struct stat> statNoFollow(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return info;
    // A missing path, or one under a parent that is a file, counts as absent rather than an error.
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throw std::filesystem::filesystem_error("exists", path, std::error_code(errno, std::generic_category()));
}

// Unlike folderMode, this drops the setuid, setgid and sticky bits.
mode_t permissionBits(const struct stat& info)
{
    return static_cast<mode_t>(info.st_mode & 0777);
}

mode_t newFileMode(std::string_view packagePath)
{
    return isManagedApplication(packagePath) || packagePath == kUpdaterExe ? 0755 : 0644;
}

// The check reads the destination again after it was flushed, so what is proven against expected
// is what reached the disk.
void prepareFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const update::File& expected, mode_t mode)
{
    update::checkUpdatePath(source);
    update::checkUpdatePath(destination);
    createParentDirectories(destination);
    platform::os::FileDescriptor copy = copyFileContents(source, destination, mode);
    if (!copy.isValid())
        throw std::runtime_error("Cannot prepare update file");
    if (!flushAndClose(copy, destination))
        throw std::runtime_error("Cannot flush prepared file");
    if (!update::fileMatches(destination, expected))
        throw std::runtime_error("Downloaded file failed SHA-256 verification");
}

// The sibling is written and flushed in full before the single rename, so the target never holds a
// partial copy. The fault point sits between the flush and the rename.
void replaceApplicationFile(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode)
{
    update::checkUpdatePath(source);
    update::checkUpdatePath(target);
    createParentDirectories(target);
    const std::filesystem::path sibling = siblingOf(target);
    update::checkUpdatePath(sibling);
    platform::os::FileDescriptor copy = copyFileContents(source, sibling, mode);
    if (!copy.isValid())
        throw std::runtime_error("Cannot copy application file");
    if (!flushAndClose(copy, sibling))
        throw std::runtime_error("Cannot flush application file");
    faultPoint("rename:" + target.filename().string());
    if (!platform::os::replaceFileDurably(sibling, target))
        throw std::runtime_error("Cannot replace application file");
}

std::vector<JournalEntry> parseJournal(std::string_view text)
{
    // The size limit is checked before any parsing.
    if (text.size() > kJournalByteLimit)
        throw std::runtime_error("File exceeds size limit");
    const bool listsFolders = text.starts_with(kJournalFoldersHeader);
    if (listsFolders)
        text.remove_prefix(kJournalFoldersHeader.size());
    std::vector<JournalEntry> entries;
    std::size_t start = 0;
    // A final line without '\n' is accepted, and a trailing '\n' ends the loop without an empty
    // line. An empty line in the middle has no tab and throws.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        std::string_view fields[3];
        std::string_view rest = line;
        // Only the first three tabs split fields; everything after the third tab is the path.
        for (std::string_view& field : fields) {
            const std::size_t tab = rest.find('\t');
            if (tab == std::string_view::npos)
                throw std::runtime_error("Invalid recovery journal");
            field = rest.substr(0, tab);
            rest.remove_prefix(tab + 1);
        }
        JournalEntry entry;
        entry.path = std::string(rest);
        entry.folder = listsFolders && fields[0] == "F";
        // The path must be a safe relative path; the installed manifest's name is also allowed,
        // but only on "R" and "D" lines.
        if ((fields[0] != "R" && fields[0] != "D" && !entry.folder)
            || !(update::isSafeRelativePath(entry.path) || (entry.path == kInstalledManifest && !entry.folder)))
            throw std::runtime_error("Invalid recovery journal");
        // Digits only; a value too large for unsigned long long makes stoull throw
        // std::out_of_range.
        if (fields[1].empty() || fields[1].find_first_not_of("0123456789") != std::string_view::npos)
            throw std::runtime_error("Invalid journal size");
        entry.replaced = fields[0] == "R";
        entry.foldersUnlisted = !listsFolders;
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

std::vector<JournalEntry> readJournal(const std::filesystem::path& stateDir)
{
    return parseJournal(update::readFileLimited(stateDir / kJournalName, kJournalByteLimit));
}

std::string installRelease(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
                           const std::string& expectedHash)
{
    const std::filesystem::path stateDir = stateDirectory(installDir);
    // A leftover journal is rolled back first, so the installed manifest read below is the one
    // recovery restored.
    if (std::filesystem::exists(journalPath(installDir)))
        recoverFromJournal(installDir);

    const std::string releaseBytes = update::readFileLimited(releaseDir / kReleaseManifest, kManifestReadLimit);
    // An empty expectedHash skips the check. Otherwise the bytes hashed here are the ones verified
    // and, at the end, written as the installed manifest.
    if (!expectedHash.empty() && update::sha256Bytes(releaseBytes) != expectedHash)
        throw std::runtime_error("The selected release changed before installation");
    const update::Manifest next = update::verifySignedManifest(releaseBytes, true);
    const update::Manifest installed = update::verifySignedManifest(
        update::readFileLimited(installDir / kInstalledManifest, kManifestReadLimit), false);
    // With an installed sequence of 7, the release needs sequence 8 or more; an equal version
    // passes as long as the sequence grows.
    require(next.product == installed.product && next.sequence > installed.sequence
                && update::compareVersions(next.version, installed.version) >= 0
                && update::compareVersions(next.viewerVersion, installed.viewerVersion) >= 0,
            "Update would downgrade or change the installed product");

    std::map<std::string, const update::File*> installedIndex;
    for (const update::File& file : installed.files)
        installedIndex.emplace(file.path, &file);

    // Decide everything first: what is written, deleted and journaled, so that a release the
    // transaction cannot carry through is refused before anything is staged.
    std::set<std::string> newPaths;
    std::vector<const update::File*> installList;
    const update::File* runtime = nullptr;
    for (const update::File& file : next.files) {
        newPaths.insert(file.path);
        if (isRuntimeInstallerPath(file.path)) {
            // Only the first runtime installer entry is kept; it is never journaled or copied into
            // the installation.
            runtime = runtime != nullptr ? runtime : &file;
            continue;
        }
        require(!isReservedPackagePath(file.path), "Update uses a file name reserved for the updater");
        const std::filesystem::path target = underDir(installDir, file.path);
        update::checkUpdatePath(target);
        requireSameShape(installDir, file.path);
        // A file already equal to its release entry is skipped here. Managed applications are
        // added back in the loop below.
        if (update::fileMatches(target, file))
            continue;
        // An existing file that the installed manifest does not list is never overwritten.
        if (statNoFollow(target) && installedIndex.find(file.path) == installedIndex.end())
            throw std::runtime_error("Update conflicts with an unmanaged file");
        installList.push_back(&file);
    }
    // The entries from here on are current managed applications, staged from themselves.
    const std::size_t fromBlobs = installList.size();

    std::vector<std::string> obsolete;
    for (const update::File& file : installed.files) {
        // Obsolete paths are listed in the installed manifest, absent from the release and still
        // present on disk.
        if (newPaths.count(file.path) == 0 && !isRuntimeInstallerPath(file.path)
            && statNoFollow(underDir(installDir, file.path)))
            obsolete.push_back(file.path);
    }

    // Every managed application the release lists is replaced, so that its removal proves
    // that it is not running.
    for (const update::File& file : next.files) {
        if (!isManagedApplication(file.path))
            continue;
        const bool listed = std::any_of(installList.begin(), installList.end(),
                                        [&](const update::File* entry) { return entry->path == file.path; });
        if (!listed)
            installList.push_back(&file);
    }

    // The set sorts and removes duplicates; the installed manifest is always journaled because it
    // is always rewritten.
    std::set<std::string> journalSet(obsolete.begin(), obsolete.end());
    for (const update::File* file : installList)
        journalSet.insert(file->path);
    journalSet.insert(kInstalledManifest);
    // The folders the replacements will make, every level: recovery removes exactly these.
    std::set<std::string> newFolders;
    for (const update::File* file : installList) {
        for (const std::string& folder : parentFolders(file->path)) {
            // Every level that is missing now goes in, so "a/b/c" in a missing "a" adds both "a"
            // and "a/b".
            if (!statNoFollow(underDir(installDir, folder)))
                newFolders.insert(folder);
        }
    }
    require(journalSet.size() + newFolders.size() < kMaxJournalEntries, "Update changes too many files to be recovered");

    const auto space = platform::os::freeSpace(installDir);
    require(space.has_value(), "Not enough free disk space to install the update");
    std::uint64_t journalBytes = kJournalFoldersHeader.size();
    for (const std::string& folder : newFolders)
        journalBytes += folderLine(folder).size();
    std::uint64_t backupBytes = 0;
    std::uint64_t backups = 0;
    for (const std::string& path : journalSet) {
        const std::filesystem::path target = underDir(installDir, path);
        update::checkUpdatePath(target);
        const auto info = statNoFollow(target);
        std::optional<update::File> line;
        if (info) {
            const auto size = static_cast<std::uint64_t>(info->st_size);
            line = update::File { path, std::string(64, '0'), size };
            backupBytes += roundUp(size, space->blockSize);
            ++backups;
        }
        journalBytes += journalLine(path, line).size();
    }
    require(journalBytes <= kJournalByteLimit, "Update changes too many files to be recovered");

    // Staged copies, backups and the replacements' siblings all live on this file system at
    // once, beside the journal and the manifest with their ".new" siblings.
    std::uint64_t newBytes = 0;
    for (const update::File* file : installList)
        newBytes += roundUp(file->size, space->blockSize);
    if (runtime != nullptr)
        newBytes += roundUp(runtime->size, space->blockSize);
    // For example, with 4096-byte blocks, one 10000-byte file, an 8192-byte backup, a 300-byte
    // journal and a 2000-byte manifest: 24576 + 8192 + 8192 + 8192 + 1048576 = 1097728 bytes.
    const std::uint64_t needed = 2 * newBytes + backupBytes + 2 * roundUp(journalBytes, space->blockSize)
        + 2 * roundUp(releaseBytes.size(), space->blockSize) + kFreeSpaceMargin;
    // Two inodes per listed file (staged copy and sibling) and two per journal path (backup room
    // and the journal's own files), plus the margin.
    const std::uint64_t inodes = 2 * installList.size() + newFolders.size() + backups + 2 * journalSet.size()
        + kFreeInodeMargin;
    require(space->bytes >= needed && space->inodes >= inodes, "Not enough free disk space to install the update");

    // Blobs are named by their SHA-256 with ".bin"; prepareFile proves each staged copy against
    // the release entry.
    for (std::size_t i = 0; i < fromBlobs; ++i) {
        const update::File& file = *installList[i];
        faultPoint("stage:" + file.path);
        prepareFile(releaseDir / kBlobsDirName / (file.sha256 + ".bin"), underDir(stateDir / kPreparedDirName, file.path),
                    file);
    }

    // The runtime is installed only when the one present is older than the release needs. This
    // happens before the journal, so a later rollback does not undo it.
    if (update::compareVersions(update::installedVcRuntimeVersion(), next.runtime) < 0) {
        require(runtime != nullptr, "Required Visual C++ Runtime is unavailable in this update");
        const std::filesystem::path staged = stateDir / kPreparedDirName / "Prerequisites" / "vc_redist.x64.exe";
        faultPoint("stage-runtime");
        prepareFile(releaseDir / kBlobsDirName / (runtime->sha256 + ".bin"), staged, *runtime, 0755);
        Process installer = startProcess(staged, L"/install /quiet /norestart", staged.parent_path(), false);
        require(installer.wait(kRuntimeInstallTimeoutMs), "Visual C++ Runtime installation timed out");
        const int code = installer.exitCode();
        // Accepted exit codes are 0, 3010 and 194 (3010 & 0xFF); the installed version is then
        // checked again.
        require((code == 0 || code == kRuntimeRestartRequired || code == (kRuntimeRestartRequired & 0xFF))
                    && update::compareVersions(update::installedVcRuntimeVersion(), next.runtime) >= 0,
                "Visual C++ Runtime installation failed");
    }

    for (std::size_t i = fromBlobs; i < installList.size(); ++i) {
        const update::File& file = *installList[i];
        const std::filesystem::path target = underDir(installDir, file.path);
        const auto info = statNoFollow(target);
        faultPoint("stage:" + file.path);
        // These copies keep the installed file's permission bits when one exists.
        prepareFile(target, underDir(stateDir / kPreparedDirName, file.path), file,
                    info ? permissionBits(*info) : newFileMode(file.path));
    }

    // Backups keep the mode of what they save: rollback puts it back, and a replacement
    // takes it over.
    std::map<std::string, mode_t> modes;
    std::map<std::string, mode_t> folderModes;
    const std::filesystem::path backupDir = stateDir / kBackupDirName;
    std::string journal(kJournalFoldersHeader);
    for (const std::string& folder : newFolders)
        journal += folderLine(folder);
    for (const std::string& path : journalSet) {
        const std::filesystem::path target = underDir(installDir, path);
        update::checkUpdatePath(target);
        std::optional<update::File> backup;
        // The hash is taken from the target, and prepareFile proves the copy against it, so a file
        // that changes in between fails the backup.
        if (const auto info = statNoFollow(target)) {
            backup = update::File { path, update::sha256File(target), std::filesystem::file_size(target) };
            modes[path] = permissionBits(*info);
            for (const std::string& folder : parentFolders(path)) {
                if (const auto parent = statNoFollow(underDir(installDir, folder)))
                    folderModes[folder] = folderMode(*parent);
            }
            faultPoint("backup:" + path);
            // Reopened before copying, so an existing backup folder without full owner rights
            // still takes the file.
            openBackupFolders(backupDir, path);
            prepareFile(target, underDir(backupDir, path), *backup, permissionBits(*info));
        }
        journal += journalLine(path, backup);
    }
    // Deepest first, so that no folder closes the way to those below it.
    for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it) {
        const auto info = statNoFollow(underDir(backupDir, it->first));
        if (info && folderMode(*info) != it->second)
            setFolderMode(underDir(backupDir, it->first), it->second);
    }
    // The journal is measured again now that real hashes and sizes are in it.
    require(journal.size() <= kJournalByteLimit, "Update changes too many files to be recovered");
    faultPoint("journal");
    // From here on every change to the installation is covered by the journal.
    update::writeStateFile(journalPath(installDir), journal);

    try {
        for (const update::File* file : installList) {
            const std::filesystem::path target = underDir(installDir, file->path);
            // Removing a managed application that is running fails, and the throw below rolls the
            // transaction back.
            if (isManagedApplication(file->path) && statNoFollow(target)) {
                faultPoint("remove:" + file->path);
                if (isRunningExecutable(target) || !platform::os::removeFileDurably(target))
                    throw std::runtime_error("An application is still running");
            }
        }
        // First pass: other files and obsolete files; second pass: managed applications, so they
        // are put in place only after the rest of the release.
        for (const bool managedPass : { false, true }) {
            for (const update::File* file : installList) {
                const std::string& path = file->path;
                if (isManagedApplication(path) != managedPass)
                    continue;
                const auto old = modes.find(path);
                faultPoint("replace:" + path);
                // A replaced file takes the permission bits recorded from its backup; a new path
                // gets newFileMode.
                replaceApplicationFile(underDir(stateDir / kPreparedDirName, path), underDir(installDir, path),
                                       old != modes.end() ? old->second : newFileMode(path));
            }
            for (const std::string& path : obsolete) {
                if (isManagedApplication(path) != managedPass)
                    continue;
                const std::filesystem::path target = underDir(installDir, path);
                faultPoint("delete:" + path);
                // Already gone counts as deleted (a sibling of a replaced file can have been one).
                if (!platform::os::removeFileDurably(target) && statNoFollow(target))
                    throw std::runtime_error("Cannot remove obsolete application file");
                // Folders left empty by the deletion are removed, with installDir as the bound.
                platform::os::removeEmptyDirectories(target.parent_path(), installDir);
            }
        }
        faultPoint("manifest");
        // The manifest is written before the journal is removed, so a crash before the commit
        // still rolls it back.
        update::writeStateFile(installDir / kInstalledManifest, releaseBytes);
        faultPoint("commit");
        if (!platform::os::removeFileDurably(journalPath(installDir)))
            throw std::runtime_error("Cannot commit update transaction");
    } catch (...) {
        // The original exception is rethrown after the rollback; an exception from recovery itself
        // propagates instead.
        recoverFromJournal(installDir);
        throw;
    }

    // Committed: the new release is installed whatever happens from here on.
    try {
        faultPoint("display-version");
        // The release is already committed, so a failure here only becomes the returned warning
        // text.
        updateDisplayVersion(installDir, next);
    } catch (const std::exception& error) {
        return error.what();
    }
    // An empty text means every step, the post-commit one included, succeeded.
    return {};
}

} // namespace zyr::updater
