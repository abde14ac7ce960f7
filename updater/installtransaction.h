#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::update {
struct File;
}

// The install transaction. Its invariants, which recovery and the tests rely on:
//  1. Nothing in the installation directory changes before the journal is on disk; up to
//     then only the state directory's "prepared" and "backup" folders are written.
//  2. Every path the transaction may change has a journal line, and every "R" line's backup
//     was proven against its size and SHA-256 and flushed before the journal was written.
//  3. The journal is written whole and atomically (sibling, flush, rename, flush directory).
//  4. Every replacement goes through a flushed ".zyr-new" sibling and one rename, so a path
//     holds either its whole old or its whole new content at every moment.
//  5. The new "ZYRUpdate.manifest" is durable before the journal is deleted, and the
//     deletion of the journal (made durable by flushing its directory) is the commit.
//  6. Recovery is idempotent: files already equal to their backup and new files already gone
//     are skipped, and the journal is removed only after everything was restored.
namespace zyr::updater {

struct JournalEntry {
    bool replaced = false; // "R": a backup exists; "D": the path was new
    std::string path;
    std::string sha256;    // as read; "-" for new paths
    std::uint64_t size = 0;
};

inline constexpr std::size_t kMaxJournalEntries = 25000;

bool isManagedApplication(std::string_view name);
// Package path comparison: character for character, '/' and '\' alike.
bool isRuntimeInstallerPath(std::string_view path);

void installRelease(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
                    const std::string& expectedHash);
// Copies source to destination, flushes it and proves it against expected.
void prepareFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const update::File& expected);
// Replaces target with a copy of source through the flushed sibling target + ".zyr-new".
void replaceApplicationFile(const std::filesystem::path& source, const std::filesystem::path& target);
std::vector<JournalEntry> readJournal(const std::filesystem::path& stateDir);
// Removes a file and flushes its directory; false when it could not be removed.
bool removeFileDurably(const std::filesystem::path& path);

#ifdef ZYR_TESTING_HOOKS
// Called with a step name before every step that changes a file; a test may throw from it
// or end the process there to simulate a failure or a crash at that point.
void setFaultHook(std::function<void(std::string_view step)> hook);
#endif
// Calls the fault hook of a testing build; does nothing otherwise.
void faultPoint(std::string_view step);

} // namespace zyr::updater
