/*
 * Tests the updater's install transaction end to end against a scratch installation built by
 * InstallFixture. Each test stages a release, runs installRelease and checks the files, modes,
 * journal and state folder against fixture snapshots. A process-wide fault hook, called with step
 * names such as "manifest", "commit", "replace:<path>" and "display-version", lets tests read the
 * journal mid-run, inject exceptions, or end a forked child at a step. Later tests walk every
 * recorded step: they inject a failure or a crash there and then run recoverFromJournal. Each
 * expects either the old release or the committed new one, never a mix.
 */
#include "tests/updater/installfixture.h"

#include "platform/registry/registry.h"
#include "updater/installsecurity.h"
#include "updater/installtransaction.h"
#include "updater/recovery.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zyr::updater::test {
namespace {

using zyr::update::test::readFile;
using zyr::update::test::writeFile;

// The hook is process-wide: every test leaves it cleared.
struct HookGuard {
    // Installs the hook for the guard's lifetime. Two live guards would not nest, because the
    // destructor clears the hook rather than restoring the previous one.
    explicit HookGuard(std::function<void(std::string_view)> hook) { setFaultHook(std::move(hook)); }
    ~HookGuard() { setFaultHook(nullptr); }
};

// A distinct type, so injected faults reach errorOf like any other std::exception while their
// message stays recognisable.
struct InjectedFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns the message of a std::exception thrown by the action, or an empty string when nothing
// was thrown. EXPECT_EQ(errorOf(...), "") therefore asserts success. Exceptions not derived from
// std::exception pass through.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Parses journal text captured mid-install. readJournal takes a folder, so the text is written to
// "journal" in a scratch folder that is overwritten on each call.
std::vector<JournalEntry> readJournalText(const InstallFixture& fx, const std::string& text)
{
    const std::filesystem::path dir = fx.root() / "journal-check";
    std::filesystem::create_directories(dir);
    writeFile(dir / "journal", text);
    return readJournal(dir);
}

// Fixture starts from an installed old release of eight files. The new release drops old.txt,
// changes Quarvel.exe and data/maps.bin, and adds data/added/new.txt, which needs a folder that
// does not exist yet.
class InstallTransaction : public testing::Test {
protected:
    void SetUp() override
    {
        oldSpec.files = {
            { "Quarvel.exe", "quarvel 1" },
            { "ZYRLogViewer.exe", "viewer 1" },
            { "ZYRUpdater.exe", "updater 1" },
            { "data/maps.bin", "maps 1" },
            { "data/same.txt", "unchanged" },
            { "version.txt", "26.2" },
            { "ZYRLogViewer-version.txt", "26.2" },
            { "old.txt", "obsolete" },
        };
        newSpec = oldSpec;
        // Above the installed sequence; the downgrade test treats 10 as equal to it.
        newSpec.sequence = 11;
        newSpec.version = "26.2.1";
        newSpec.files.erase("old.txt");
        newSpec.files["Quarvel.exe"] = "quarvel 2, longer";
        newSpec.files["data/maps.bin"] = "maps 2";
        newSpec.files["data/added/new.txt"] = "brand new";
        fx.install(oldSpec);
        // Snapshot of the old installation, which failed or rolled-back installs must leave
        // exactly as it was.
        before = fx.snapshot();
    }

    // The warning of a step after the commit, empty when there was none.
    std::string install(const std::string& hash = {}) { return installRelease(fx.installDir(), fx.releaseDir(), hash); }

    InstallFixture fx;
    ReleaseSpec oldSpec;
    ReleaseSpec newSpec;
    Files before;
};

TEST_F(InstallTransaction, InstallsChangedFilesRemovesObsoleteOnesAndCommits)
{
    const std::string manifest = fx.stageRelease(newSpec);
    // Passes the exact SHA-256 of the staged manifest, so the expected-hash check passes.
    install(update::sha256Bytes(manifest));
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    struct stat info {};
    ASSERT_EQ(::stat((fx.installDir() / "Quarvel.exe").c_str(), &info), 0);
    // The test expects managed applications to be created 0755 and plain data files 0644.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((fx.installDir() / "data/maps.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // Unchanged files are neither staged nor backed up.
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "prepared/data/same.txt"));
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "backup/data/same.txt"));
    // Obsolete files are backed up under the state folder, and the backup is still there after the
    // commit.
    EXPECT_EQ(readFile(fx.stateDir() / "backup/old.txt"), "obsolete");
}

TEST_F(InstallTransaction, JournalListsExactlyWhatChangesInByteOrder)
{
    std::string journal;
    HookGuard hook([&](std::string_view step) {
        // The "manifest" step fires once the journal is written, so reading it here captures the
        // full list.
        if (step == "manifest")
            journal = readFile(fx.stateDir() / "journal");
    });
    const std::string manifest = fx.stageRelease(newSpec);
    install();
    auto line = [&](const std::string& path) {
        // The manifest's R line records the old signed manifest's size and hash, not a file from
        // the release spec.
        const std::string content = path == "ZYRUpdate.manifest" ? fx.signedManifest(oldSpec) : oldSpec.files[path];
        return "R\t" + std::to_string(content.size()) + "\t" + update::sha256Bytes(content) + "\t" + path + "\n";
    };
    // The folder the new file needs is listed before anything is made.
    EXPECT_EQ(journal, "ZYRJOURNAL/2\nF\t0\t-\tdata/added\n" + line("Quarvel.exe") + line("ZYRLogViewer.exe")
                  + line("ZYRUpdate.manifest") + "D\t0\t-\tdata/added/new.txt\n" + line("data/maps.bin")
                  + line("old.txt"));
}

TEST_F(InstallTransaction, SameFilesWithHigherSequenceReplaceOnlyManagedApplicationsAndManifest)
{
    ReleaseSpec same = oldSpec;
    same.sequence = 11;
    std::vector<std::string> replaced;
    std::string journal;
    HookGuard hook([&](std::string_view step) {
        if (step.starts_with("replace:"))
            replaced.emplace_back(step.substr(8));
        if (step == "manifest")
            journal = readFile(fx.stateDir() / "journal");
    });
    const std::string manifest = fx.stageRelease(same);
    // The blobs of unchanged files are never read.
    std::filesystem::remove_all(fx.releaseDir() / "blobs");
    install();
    // Only the two managed applications are replaced, even though every file's content is equal.
    EXPECT_EQ(replaced, (std::vector<std::string> { "Quarvel.exe", "ZYRLogViewer.exe" }));
    std::vector<std::string> journalPaths;
    for (const JournalEntry& entry : readJournalText(fx, journal))
        journalPaths.push_back((entry.replaced ? "R " : "D ") + entry.path);
    // The journal holds only those replacements plus the manifest, with no D lines because nothing
    // is new.
    EXPECT_EQ(journalPaths, (std::vector<std::string> { "R Quarvel.exe", "R ZYRLogViewer.exe", "R ZYRUpdate.manifest" }));
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(same, manifest));
}

TEST_F(InstallTransaction, RefusesDowngradeOrOtherProductBeforeStagingAnything)
{
    struct Case {
        const char* name;
        std::function<void(ReleaseSpec&)> change;
    };
    const std::vector<Case> cases = {
        { "equal sequence", [](ReleaseSpec& s) { s.sequence = 10; } },
        { "lower sequence", [](ReleaseSpec& s) { s.sequence = 9; } },
        { "other product",
          [](ReleaseSpec& s) {
              s.product = "zyr-viewer-windows-x64";
              s.files.erase("Quarvel.exe");
          } },
        { "lower version", [](ReleaseSpec& s) { s.version = "26.1.9"; } },
        { "lower viewer version", [](ReleaseSpec& s) { s.viewerVersion = "26.1"; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseSpec release = newSpec;
        c.change(release);
        fx.stageRelease(release);
        // Every case yields the same message. No prepared folder is created, so the check runs
        // before staging.
        EXPECT_EQ(errorOf([&] { install(); }), "Update would downgrade or change the installed product");
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "prepared"));
        EXPECT_EQ(fx.snapshot(), before);
    }
}

TEST_F(InstallTransaction, ExpectedHashMustMatchExactly)
{
    const std::string manifest = fx.stageRelease(newSpec);
    std::string upper = update::sha256Bytes(manifest);
    // Upper-casing the hex digits keeps the hash value but changes the text. The test expects the
    // comparison to be exact, so this is rejected.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(errorOf([&] { install(upper); }), "The selected release changed before installation");
    // The hash of a manifest with one extra byte differs entirely and is also rejected.
    EXPECT_EQ(errorOf([&] { install(update::sha256Bytes(manifest + " ")); }),
              "The selected release changed before installation");
    EXPECT_EQ(fx.snapshot(), before);
}

TEST_F(InstallTransaction, ExpiredReleaseFailsButExpiredInstalledManifestIsAccepted)
{
    ReleaseSpec expired = newSpec;
    expired.expires = "1000";
    fx.stageRelease(expired);
    // Only the release being installed is checked for expiry; the second half installs over an
    // expired installed manifest.
    EXPECT_FALSE(errorOf([&] { install(); }).empty());
    EXPECT_EQ(fx.snapshot(), before);

    ReleaseSpec oldExpired = oldSpec;
    oldExpired.expires = "1000";
    fx.install(oldExpired);
    const std::string manifest = fx.stageRelease(newSpec);
    install();
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
}

TEST_F(InstallTransaction, UnmanagedFileAtReleasePathConflictsUnlessEqual)
{
    newSpec.files["plugins/extra.dll"] = "extra";
    writeFile(fx.installDir() / "data/added", "");
    std::filesystem::remove(fx.installDir() / "data/added");
    std::filesystem::create_directories(fx.installDir() / "plugins");
    // An unmanaged file sits at a path the release adds, with different content.
    writeFile(fx.installDir() / "plugins/extra.dll", "somebody else's");
    fx.stageRelease(newSpec);
    EXPECT_EQ(errorOf([&] { install(); }), "Update conflicts with an unmanaged file");
    // The conflict is detected before the journal exists, and the foreign file is untouched.
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    EXPECT_EQ(readFile(fx.installDir() / "plugins/extra.dll"), "somebody else's");

    // With identical content the file is no longer a conflict and the install completes.
    writeFile(fx.installDir() / "plugins/extra.dll", "extra");
    const std::string manifest = fx.stageRelease(newSpec);
    install();
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
}

TEST_F(InstallTransaction, ObsoleteFileMissingOnDiskIsNotJournaled)
{
    std::filesystem::remove(fx.installDir() / "old.txt");
    std::string journal;
    HookGuard hook([&](std::string_view step) {
        if (step == "manifest")
            journal = readFile(fx.stateDir() / "journal");
    });
    const std::string manifest = fx.stageRelease(newSpec);
    install();
    // A listed obsolete file that is already gone gets no R line, because there is nothing to back
    // up.
    EXPECT_EQ(journal.find("old.txt"), std::string::npos);
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
}

TEST_F(InstallTransaction, DamagedBlobFailsVerificationWithoutChangingTheInstallation)
{
    fx.stageRelease(newSpec);
    // Blobs are named by the SHA-256 of their intended content plus ".bin". Overwriting one with
    // other bytes makes its hash mismatch during verification.
    writeFile(fx.releaseDir() / "blobs" / (update::sha256Bytes("maps 2") + ".bin"), "maps X");
    EXPECT_EQ(errorOf([&] { install(); }), "Downloaded file failed SHA-256 verification");
    EXPECT_EQ(fx.snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
}

TEST_F(InstallTransaction, RuntimeInstallerRunsOnlyWhenTheInstalledRuntimeIsOlder)
{
    // The runtime check reads this registry key; keyFile gives the file backing it, which the fake
    // installer rewrites.
    const std::filesystem::path keyFile = platform::registry::keyFile(
        platform::registry::Hive::LocalMachine, L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64");
    const std::filesystem::path log = fx.root() / "runtime.log";
    auto installer = [&](int exitCode, const std::string& version) {
        // The fake installer appends its arguments to a log and writes Installed and Version
        // values into the key file. It then exits with the code given; a negative code makes the
        // shell kill itself, so -9 sends SIGKILL.
        return "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nprintf 'Installed\\tREG_DWORD\\t1\\nVersion\\tREG_SZ\\t"
            + version + "\\n' > '" + keyFile.string() + "'\n"
            + (exitCode < 0 ? "kill " + std::to_string(exitCode) + " $$\n" : "exit " + std::to_string(exitCode) + "\n");
    };
    newSpec.runtime = "14.42.0.0";

    fx.stageRelease(newSpec);
    // A release requiring a runtime newer than the installed one, with no installer shipped, fails
    // outright.
    EXPECT_EQ(errorOf([&] { install(); }), "Required Visual C++ Runtime is unavailable in this update");

    struct Case {
        const char* name;
        int exitCode;
        const char* version;
        bool succeeds;
    };
    const Case cases[] = {
        { "exit 1", 1, "v14.42.0.0", false },
        { "exit 0 but still old", 0, "v14.41.0.0", false },
        { "killed after updating the version", -9, "v14.42.0.0", false },
        { "exit 3010 counts as success", 3010 % 256, "v14.42.0.0", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an installed runtime older than the required 14.42.0.0.
        fx.setRuntimeVersion("14.40.33810.0");
        std::filesystem::remove(log);
        newSpec.files["Prerequisites/vc_redist.x64.exe"] = installer(c.exitCode, c.version);
        const std::string manifest = fx.stageRelease(newSpec);
        std::string journal;
        HookGuard hook([&](std::string_view step) {
            if (step == "manifest")
                journal = readFile(fx.stateDir() / "journal");
        });
        const std::string error = errorOf([&] { install(); });
        // The installer runs exactly once, with quiet, no-restart arguments, in every case.
        EXPECT_EQ(readFile(log), "/install /quiet /norestart\n");
        // The prerequisite installer is run from the staged release and is never journaled as an
        // installed file.
        EXPECT_EQ(journal.find("Prerequisites"), std::string::npos);
        if (c.succeeds) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
            // Installed now: the next release with the same runtime does not run it again.
            std::filesystem::remove(log);
            ReleaseSpec next = newSpec;
            next.sequence = 12;
            fx.stageRelease(next);
            install();
            // After a successful run the key reports the required version, so the next release
            // skips the installer.
            EXPECT_FALSE(std::filesystem::exists(log));
        } else {
            EXPECT_EQ(error, "Visual C++ Runtime installation failed");
            // Any failure, whether a non-zero code, a version still too old or a killed installer,
            // leaves the old installation.
            EXPECT_EQ(fx.snapshot(), before);
        }
    }
}

TEST_F(InstallTransaction, RunningApplicationFailsTheUpdateAndEverythingIsRestored)
{
    // A real program at the managed application's path, kept running during the update.
    oldSpec.files["Quarvel.exe"] = readFile("/bin/sleep");
    fx.install(oldSpec);
    before = fx.snapshot();
    const std::string quarvel = (fx.installDir() / "Quarvel.exe").string();
    ::chmod(quarvel.c_str(), 0755);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(quarvel.c_str(), "Quarvel.exe", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the child runs the program (its exe link names it).
    for (int i = 0; i < 500; ++i) {
        std::error_code ignored;
        // With the error_code overload a missing link yields an empty path, so the loop keeps
        // polling. It polls for up to 500 × 10 ms = 5 s.
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored).filename() == "Quarvel.exe")
            break;
        ::usleep(10000);
    }
    fx.stageRelease(newSpec);
    const std::string error = errorOf([&] { install(); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The running application is detected before the journal is written, so nothing needs
    // restoring.
    EXPECT_EQ(error, "An application is still running");
    EXPECT_EQ(fx.snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
}

TEST_F(InstallTransaction, RefusesPathsThatChangeBetweenFileAndFolderOrUseReservedNames)
{
    struct Case {
        const char* name;
        std::function<void(ReleaseSpec& installed, ReleaseSpec& release)> shape;
        const char* error;
    };
    const std::string shape = "Update would replace a folder with a file or a file with a folder";
    const std::string reserved = "Update uses a file name reserved for the updater";
    const std::vector<Case> cases = {
        { "file becomes a folder",
          [](ReleaseSpec& installed, ReleaseSpec& release) {
              installed.files["plugins"] = "a file";
              release.files["plugins/a.so"] = "now a folder";
          },
          shape.c_str() },
        { "folder becomes a file",
          [](ReleaseSpec& installed, ReleaseSpec& release) {
              installed.files["plugins/a.so"] = "in a folder";
              release.files["plugins"] = "now a file";
          },
          shape.c_str() },
        { "unmanaged folder where a file goes",
          [&](ReleaseSpec&, ReleaseSpec& release) { release.files["cache"] = "file"; }, shape.c_str() },
        { "sibling of a replaced file",
          [](ReleaseSpec&, ReleaseSpec& release) { release.files["data/maps.bin.zyr-new"] = "collides"; },
          reserved.c_str() },
        { "sibling in other letter case",
          [](ReleaseSpec&, ReleaseSpec& release) { release.files["data/maps.bin.ZYR-NEW"] = "collides"; },
          reserved.c_str() },
        { "sibling of the installed manifest",
          [](ReleaseSpec&, ReleaseSpec& release) { release.files["ZYRUpdate.manifest.new"] = "collides"; },
          reserved.c_str() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseSpec installed = oldSpec;
        ReleaseSpec release = newSpec;
        c.shape(installed, release);
        fx.reset(installed);
        // Created after the reset, so every case sees the same unmanaged folder.
        std::filesystem::create_directories(fx.installDir() / "cache/unmanaged");
        const Files current = fx.snapshot();
        const Modes currentModes = fx.modes();
        fx.stageRelease(release);
        EXPECT_EQ(errorOf([&] { install(); }), c.error);
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "prepared"));
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
        // Neither content nor modes may change when a shape or reserved-name check refuses the
        // release.
        EXPECT_EQ(fx.snapshot(), current);
        EXPECT_EQ(fx.modes(), currentModes);
    }
}

TEST_F(InstallTransaction, ReplacedFilesKeepTheirModesNewOnesGetDefaultsAndRollbackRestoresThem)
{
    oldSpec.files["tools/run.sh"] = "#!/bin/sh\necho 1\n";
    oldSpec.files["tools/old/only.txt"] = "the only file of its folder, dropped";
    oldSpec.files["data/secret.key"] = "old key";
    oldSpec.modes = { { "tools/run.sh", 0755 }, { "data/secret.key", 0600 }, { "data/maps.bin", 0640 },
                      { "tools/", 0750 }, { "tools/old/", 0700 } };
    newSpec.files["tools/run.sh"] = "#!/bin/sh\necho 2\n";
    newSpec.files["data/secret.key"] = "new key";
    newSpec.files["tools/new.sh"] = "#!/bin/sh\n";
    // What the new release says about modes is not what the installer did: it plays no part.
    newSpec.modes = { { "tools/run.sh", 0600 }, { "tools/new.sh", 0755 } };
    fx.reset(oldSpec);
    const Files oldFiles = fx.snapshot();
    const std::string manifest = fx.stageRelease(newSpec);
    {
        HookGuard hook([](std::string_view step) {
            if (step == "commit")
                throw InjectedFault("injected");
        });
        // Failing at "commit" rolls everything back, including modes and the dropped tools/old/
        // folder.
        EXPECT_EQ(errorOf([&] { install(); }), "injected");
    }
    EXPECT_EQ(fx.snapshot(), oldFiles);
    EXPECT_EQ(fx.modes(), InstallFixture::installedModes(oldSpec));

    install();
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
    const Modes modes = fx.modes();
    EXPECT_EQ(modes, InstallFixture::expectedModes(oldSpec, newSpec));
    // Old modes survive replacement: run.sh stays 0755 and secret.key stays 0600, despite the 0600
    // and 0755 the release lists.
    EXPECT_EQ(modes.at("tools/run.sh"), 0755u);
    EXPECT_EQ(modes.at("data/secret.key"), 0600u);
    // New files get the 0644 default whatever the release lists.
    EXPECT_EQ(modes.at("tools/new.sh"), 0644u);
    EXPECT_EQ(modes.at("Quarvel.exe"), 0755u);
    EXPECT_EQ(modes.at("tools/"), 0750u);
    // tools/old/ held only a dropped file, so the folder itself is removed after the commit.
    EXPECT_EQ(modes.count("tools/old/"), 0u);
}

TEST_F(InstallTransaction, CreatesFoldersAndFilesWithTheirOwnModesWhateverTheUmask)
{
    const std::string manifest = fx.stageRelease(newSpec);
    // A zero umask shows that created files and folders get explicit modes rather than relying on
    // the process umask.
    const mode_t previous = ::umask(0);
    const std::string error = errorOf([&] { install(); });
    ::umask(previous);
    ASSERT_EQ(error, "");
    EXPECT_EQ(fx.modes(), InstallFixture::expectedModes(oldSpec, newSpec));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.stateDir())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        // No entry under the state folder may be group- or other-writable, and folders must be
        // exactly 0755.
        EXPECT_EQ(info.st_mode & 022, 0u) << entry.path() << " is writable by others";
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0755u) << entry.path();
        }
    }
}

// A release of 180-byte paths whose journal holds bytes entries: old files it no longer
// lists ("R" lines) and new files ("D" lines), one path shortened to hit the size exactly.
struct LargeRelease {
    ReleaseSpec installed;
    ReleaseSpec release;
};

// Builds an installed and a release spec whose journal would total the given byte count. The
// lambdas below mirror the line format: rLine(180, 1) is 2+1+1+64+1+180+1 = 250 bytes, and
// dLine(180) is 7+180 = 187. Each pair of one removed old file and one added new file adds 437.
LargeRelease releaseWithJournalOf(InstallFixture& fx, const ReleaseSpec& base, std::uint64_t bytes)
{
    LargeRelease large { base, base };
    large.release.sequence = base.sequence + 1;
    auto longPath = [](char kind, std::size_t i, std::size_t length) {
        // Appended piece by piece: GCC 12 at -O3 takes a chain of + here for an overlapping copy.
        std::string path = "p/";
        path += kind;
        path += std::to_string(i);
        path += '_';
        path.resize(length, 'x');
        return path;
    };
    // "R", size, SHA-256 and path; "D\t0\t-\t" and path; TABs and LF.
    auto rLine = [](std::size_t length, std::uint64_t size) { return 2 + std::to_string(size).size() + 1 + 64 + 1 + length + 1; };
    auto dLine = [](std::size_t length) { return 7 + length; };
    // The header, and the managed applications, which are always replaced.
    std::uint64_t total = kJournalFoldersHeader.size() + rLine(11, base.files.at("Quarvel.exe").size())
        + rLine(16, base.files.at("ZYRLogViewer.exe").size());
    std::size_t i = 0;
    // Stops pairing while 1000 bytes of slack remain, leaving room for the manifest line and the
    // tail.
    while (total + rLine(180, 1) + dLine(180) + 1000 < bytes) {
        large.installed.files[longPath('o', i, 180)] = "o";
        large.release.files[longPath('n', i, 180)] = "n";
        total += rLine(180, 1) + dLine(180);
        ++i;
    }
    // Counted only now, because the signed manifest's size depends on the file list built above;
    // 18 is the length of "ZYRUpdate.manifest".
    total += rLine(18, fx.signedManifest(large.installed).size());
    // New files make up the rest: whole 180-byte paths, then one or two shorter ones.
    while (bytes - total > 287) {
        large.release.files[longPath('m', i++, 180)] = "n";
        total += dLine(180);
    }
    std::uint64_t rest = bytes - total;
    // For example, a remainder of 250 is over 187, so a 100-character path is added and the
    // remainder drops by 107 to 143. The final path then gets 143 - 8 = 135 characters.
    if (rest > dLine(180)) {
        large.release.files[std::string("r").append(99, 'y')] = "n";
        rest -= dLine(100);
    }
    large.release.files[std::string("q").append(static_cast<std::size_t>(rest - 8), 'y')] = "n";
    return large;
}

TEST_F(InstallTransaction, AReleaseWhoseJournalRecoveryCouldNotReadIsRefusedBeforeAnythingIsStaged)
{
    // One byte over the limit must be refused; exactly at the limit must proceed to staging, where
    // the hook stops it.
    for (const std::uint64_t bytes : { kJournalByteLimit + 1, kJournalByteLimit }) {
        SCOPED_TRACE(bytes);
        const LargeRelease large = releaseWithJournalOf(fx, oldSpec, bytes);
        fx.reset(large.installed);
        fx.stageRelease(large.release);
        bool staged = false;
        HookGuard hook([&](std::string_view step) {
            if (step.starts_with("stage:")) {
                staged = true;
                throw InjectedFault("stopped at staging");
            }
        });
        const std::string error = errorOf([&] { install(); });
        if (bytes > kJournalByteLimit) {
            EXPECT_EQ(error, "Update changes too many files to be recovered");
            // The size check runs before any "stage:" step fires.
            EXPECT_FALSE(staged);
            EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "prepared"));
        } else {
            EXPECT_EQ(error, "stopped at staging");
        }
        // Either way the installation is untouched.
        EXPECT_TRUE(std::filesystem::exists(fx.installDir() / "Quarvel.exe"));
    }
}

// Every step that changes a file, found by a run that records them.
std::vector<std::string> recordSteps(InstallFixture& fx, const ReleaseSpec& release)
{
    std::vector<std::string> steps;
    {
        // The guard is scoped so the hook is cleared before the recorded steps are replayed.
        HookGuard hook([&](std::string_view step) { steps.emplace_back(step); });
        fx.stageRelease(release);
        installRelease(fx.installDir(), fx.releaseDir(), {});
    }
    return steps;
}

TEST_F(InstallTransaction, AFailureAtAnyStepLeavesTheOldOrTheCommittedRelease)
{
    const std::string manifest = fx.signedManifest(newSpec);
    const std::vector<std::string> steps = recordSteps(fx, newSpec);
    // A sanity bound, so a broken recording cannot make the loop below vacuous.
    ASSERT_GT(steps.size(), 10u);
    const Files after = InstallFixture::expected(newSpec, manifest);
    fx.reset(oldSpec);
    for (const std::string& failAt : steps) {
        SCOPED_TRACE(failAt);
        bool fired = false; // once: the rollback passes the same steps again
        HookGuard hook([&](std::string_view step) {
            if (step == failAt && !fired) {
                fired = true;
                throw InjectedFault("injected");
            }
        });
        fx.stageRelease(newSpec);
        // "display-version" is the only recorded step after the commit. Failing there yields a
        // warning return with the new release installed, so the next step starts again from the
        // old release.
        if (failAt == "display-version") {
            // After the commit a failure is a warning: the release is installed.
            std::string warning;
            EXPECT_EQ(errorOf([&] { warning = install(); }), "");
            EXPECT_EQ(warning, "injected");
            EXPECT_EQ(fx.snapshot(), after);
            fx.reset(oldSpec);
        } else {
            EXPECT_EQ(errorOf([&] { install(); }), "injected");
            EXPECT_EQ(fx.snapshot(), before);
            // Before the commit a failure restores content and modes alike.
            EXPECT_EQ(fx.modes(), InstallFixture::installedModes(oldSpec));
        }
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    }
}

// Ends a forked copy of this process at the step, as a power loss or kill would.
void crashAt(InstallFixture& fx, const std::string& crashStep, const std::function<void()>& action)
{
    // Flushes stdio buffers before fork so the child cannot emit the parent's pending output a
    // second time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips destructors, unwinding and flushing, so the child stops at the step as
        // abruptly as a kill would.
        setFaultHook([&](std::string_view step) {
            if (step == crashStep)
                ::_exit(77);
        });
        try {
            action();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Only 77 proves the crash happened at the intended step.
    EXPECT_EQ(WEXITSTATUS(status), 77) << "the step was not reached";
    (void)fx;
}

TEST_F(InstallTransaction, ACrashAtAnyStepIsRolledBackOrCompleteAfterRecovery)
{
    newSpec.files["added/sub/new.bin"] = "two new folders deep";
    const std::string manifest = fx.signedManifest(newSpec);
    const std::vector<std::string> steps = recordSteps(fx, newSpec);
    const Files after = InstallFixture::expected(newSpec, manifest);
    fx.reset(oldSpec);
    bool journaled = false;
    bool committed = false;
    for (const std::string& crashStep : steps) {
        SCOPED_TRACE(crashStep);
        fx.stageRelease(newSpec);
        crashAt(fx, crashStep, [&] { install(); });
        // Steps run in recorded order, so the journal exists from "remove:Quarvel.exe" on and is
        // gone again from "display-version".
        journaled = journaled || crashStep == "remove:Quarvel.exe";
        committed = committed || crashStep == "display-version";
        EXPECT_EQ(std::filesystem::exists(fx.stateDir() / "journal"), journaled && !committed);
        // Crashes before the journal exists must leave the installation byte-for-byte unchanged
        // even before recovery.
        if (!journaled) { // nothing in the installation changes before the journal
            EXPECT_EQ(fx.snapshot(), before);
        }
        recoverFromJournal(fx.installDir());
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
        // Recovery rolls back every crash before the commit and keeps the new release after it.
        EXPECT_EQ(fx.snapshot(), committed ? after : before);
        // Folders too: none that the transaction made stays after a rollback.
        EXPECT_EQ(fx.modes(), committed ? InstallFixture::expectedModes(oldSpec, newSpec)
                                        : InstallFixture::installedModes(oldSpec));
        fx.reset(oldSpec);
    }
    // Guards against a step list that never reaches either marker, which would leave the checks
    // above trivially true.
    EXPECT_TRUE(journaled && committed);
}

TEST_F(InstallTransaction, ACrashDuringRecoveryIsFinishedByTheNextRecovery)
{
    newSpec.files["added/sub/new.bin"] = "two new folders deep";
    // A journaled, half-installed state: the crash comes after the last replacement.
    fx.stageRelease(newSpec);
    // Leaves a journal and a half-installed tree for recovery to work on.
    crashAt(fx, "manifest", [&] { install(); });
    std::vector<std::string> steps;
    {
        const std::filesystem::path copy = fx.root() / "copy";
        // Recovery's steps are recorded on the real folder, then the saved half-installed copy is
        // swapped back in.
        std::filesystem::copy(fx.installDir(), copy, std::filesystem::copy_options::recursive);
        HookGuard hook([&](std::string_view step) { steps.emplace_back(step); });
        recoverFromJournal(fx.installDir());
        std::filesystem::remove_all(fx.installDir());
        std::filesystem::rename(copy, fx.installDir());
    }
    ASSERT_GT(steps.size(), 4u);
    // Managed applications are restored after every other file.
    const auto firstManaged = std::find_if(steps.begin(), steps.end(),
                                           [](const std::string& s) { return s.find(".exe") != std::string::npos; });
    for (auto it = firstManaged; it != steps.end() && *it != "finish-recovery"; ++it)
        EXPECT_NE(it->find(".exe"), std::string::npos) << *it;

    for (const std::string& crashStep : steps) {
        SCOPED_TRACE(crashStep);
        const std::filesystem::path copy = fx.root() / "copy";
        std::filesystem::copy(fx.installDir(), copy, std::filesystem::copy_options::recursive);
        crashAt(fx, crashStep, [&] { recoverFromJournal(fx.installDir()); });
        // A crash mid-recovery must leave the journal in place, so the next recovery can finish
        // the rollback.
        EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
        recoverFromJournal(fx.installDir());
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
        // Before the commit, recovery always ends at the old release.
        EXPECT_EQ(fx.snapshot(), before);
        EXPECT_EQ(fx.modes(), InstallFixture::installedModes(oldSpec));
        std::filesystem::remove_all(fx.installDir());
        // Restores the half-installed state for the next crash step.
        std::filesystem::rename(copy, fx.installDir());
    }
}

TEST_F(InstallTransaction, APendingJournalIsRecoveredBeforeTheNextTransaction)
{
    fx.stageRelease(newSpec);
    // A crash mid-replacement leaves a pending journal.
    crashAt(fx, "replace:Quarvel.exe", [&] { install(); });
    ASSERT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
    const std::string manifest = fx.stageRelease(newSpec);
    // The next install must recover the pending journal first and then succeed normally.
    install();
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(newSpec, manifest));
}

} // namespace
} // namespace zyr::updater::test
