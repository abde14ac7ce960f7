#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Names of the installation and its update state that the update client and the updater
// both rely on, and the format of the updater's result file.
namespace zyr::update {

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

// The path a package file is installed at. The three programs keep their fixed names
// whatever letter case a manifest writes them in, as they do on a file system that ignores
// case, so that everything which starts or verifies them by name finds them; every other
// path stays as written.
std::string installedPackagePath(std::string path);

// The result file of one update id holds exactly kResultOk when the release was installed;
// kResultWarningPrefix and a text when the installation committed and a later step failed
// (the new release is installed); any other text when the update failed before its commit
// and the previous release is in place.
inline constexpr char kResultOk[] = "OK";
inline constexpr char kResultWarningPrefix[] = "Installed with warning: ";

enum class UpdateOutcome {
    Installed,
    InstalledWithWarning,
    NotInstalled,
    // No readable result file: the release is installed (the updater ended after its
    // commit), or it is not (the updater ended before, and the journal was rolled back).
    InstalledWithoutResult,
    Interrupted,
    // No installed outcome was reported and nothing tells which release was handed over, so
    // the installation cannot be judged: it may hold the previous release or the new one.
    Unknown,
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::NotInstalled;
    std::string text; // the warning after the prefix, or the whole failure text
};

// What a result file's content says about the installation.
UpdateResult parseUpdateResult(std::string_view content);

// True when the installation holds the release whose signed manifest has the SHA-256
// releaseManifestSha256: its installed manifest is that manifest and no journal is pending.
// The transaction writes the manifest last and deletes the journal to commit, and recovery
// puts the previous manifest back, so this holds exactly when that release committed. False
// when it cannot be told.
bool isReleaseInstalled(const std::filesystem::path& installDir, std::string_view releaseManifestSha256);

// The outcome of the update updateId as the restarted application reports it. The worker
// writes an installed outcome only after its commit; a failure text, or no result at all,
// can follow a commit too (a worker that ended or failed while reporting), so then the
// installation tells whether the release handed over is in place: handedOverSha256 is the
// SHA-256 of its manifest; when that is empty, any outcome but an installed one is Unknown.
UpdateResult readUpdateResult(const std::filesystem::path& installDir, const std::string& updateId,
                              std::string_view handedOverSha256);

std::filesystem::path stateDirectory(const std::filesystem::path& installDir);
std::filesystem::path journalPath(const std::filesystem::path& installDir);
std::filesystem::path pidFilePath(const std::filesystem::path& installDir, const std::string& updateId);
std::filesystem::path resultFilePath(const std::filesystem::path& installDir, const std::string& updateId);

// kUpdateIdLength lowercase hexadecimal digits.
bool isValidUpdateToken(std::wstring_view token);
bool isValidUpdateToken(std::string_view token);
// kUpdateIdLength lowercase hexadecimal digits from the system's random source.
std::string newUpdateId();

} // namespace zyr::update
