#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace zyr::update {
struct File;
}

// The install transaction. Its invariants, which recovery and the tests rely on:
//  1. Nothing in the installation directory changes before the journal is on disk; up to
//     then only the state directory's "prepared" and "backup" folders are written.
//  2. Every path the transaction may change has a journal line, and every "R" line's backup
//     was proven against its size and SHA-256, carries the file's mode and was flushed
//     before the journal was written; the backup's folders carry the modes of the folders
//     it came from, so that a folder removed with its last file comes back as it was. Every
//     folder the transaction makes, each level, has an "F" line: a folder it made is known
//     as its own before it exists.
//  3. The journal is written whole and atomically (sibling, flush, rename, flush directory),
//     and never holds more entries or bytes than readJournal accepts: a release whose
//     journal would not fit is refused before anything is staged.
//  4. Every replacement goes through a flushed ".zyr-new" sibling and one rename, so a path
//     holds either its whole old or its whole new content at every moment. No package path
//     can be such a sibling or the installed manifest's ".new" sibling.
//  5. No path changes between file and folder: such a release is refused before anything is
//     staged, so every journal path can be restored where it was.
//  6. The free space covers the staged files, the backups, the replacements and a margin
//     before the first file is staged, so a full disk cannot stop a rollback.
//  7. The new "ZYRUpdate.manifest" is durable before the journal is deleted, and the
//     deletion of the journal (made durable by flushing its directory) is the commit. A step
//     after the commit that fails is a warning; the release stays installed.
//  8. Recovery is idempotent: files already equal to their backup and new files already gone
//     are skipped, leftover siblings are removed, the "F" folders are removed deepest first
//     once empty (only those: a folder that was there before, or one that holds what the
//     transaction did not put there, stays), and the journal is removed only after
//     everything was restored.
//  9. A journal of an earlier updater (no folders header, no "F" lines) is still rolled back
//     as that updater did it: the empty folders above each of its new files go with it.
namespace zyr::updater {

struct JournalEntry {
    bool replaced = false; // "R": a backup exists; "D": the path was new
    bool folder = false;   // "F": a folder the transaction made
    std::string path;
    std::string sha256;    // as read; "-" for new paths and folders
    std::uint64_t size = 0;
    // Read from a journal that lists no folders (an earlier updater's).
    bool foldersUnlisted = false;
};

// What readJournal accepts, and so what a transaction may write.
inline constexpr std::size_t kMaxJournalEntries = 25000;
inline constexpr std::uint64_t kJournalByteLimit = 4194304;
// First line of a journal that lists the folders its transaction makes.
inline constexpr std::string_view kJournalFoldersHeader = "ZYRJOURNAL/2\n";

bool isManagedApplication(std::string_view name);
// Package path comparison: character for character, '/' and '\' alike.
bool isRuntimeInstallerPath(std::string_view path);
// Names the transaction keeps for its own siblings: a path ending in ".zyr-new" or the
// installed manifest's ".new" sibling (letter case ignored).
bool isReservedPackagePath(std::string_view path);

// Installs the release; returns the text of a step after the commit that failed (the
// release is installed all the same), or an empty text.
std::string installRelease(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
                           const std::string& expectedHash);
// Copies source to destination with the permission bits mode, flushes it and proves it
// against expected.
void prepareFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const update::File& expected, mode_t mode = 0644);
// Replaces target with a copy of source through the flushed sibling target + ".zyr-new",
// giving it the permission bits mode.
void replaceApplicationFile(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode);
// What lstat says about path; empty when it is not there, a missing parent or a parent that
// is a file (ENOENT, ENOTDIR) included. Any other failure throws.
std::optional<struct stat> statNoFollow(const std::filesystem::path& path);
mode_t permissionBits(const struct stat& info);
// A folder's mode as the backups keep it and recovery puts it back: setgid and sticky bits too.
mode_t folderMode(const struct stat& info);
// target + ".zyr-new": the sibling through which a file (or a folder recovery makes again)
// comes into place.
std::filesystem::path siblingOf(const std::filesystem::path& target);
// The folders of a package path, outermost first: "a", "a/b" for "a/b/c".
std::vector<std::string> parentFolders(std::string_view packagePath);
// Mode a file gets when no file stood at its package path before: the three programs are
// executable, everything else is not.
mode_t newFileMode(std::string_view packagePath);
std::vector<JournalEntry> parseJournal(std::string_view text);
std::vector<JournalEntry> readJournal(const std::filesystem::path& stateDir);

#ifdef ZYR_TESTING_HOOKS
// Called with a step name before every step that changes a file; a test may throw from it
// or end the process there to simulate a failure or a crash at that point.
void setFaultHook(std::function<void(std::string_view step)> hook);
#endif
// Calls the fault hook of a testing build; does nothing otherwise.
void faultPoint(std::string_view step);

} // namespace zyr::updater
