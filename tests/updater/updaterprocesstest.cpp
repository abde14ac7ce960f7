/*
 * Runs the built updater executable as a separate program against a temporary installation and
 * checks its modes: launch, apply through a launcher, a runner copy and a worker, watch, recover,
 * and uninstall-clean. The fixture copies the executable in and moves the program-files root and
 * TMPDIR into the fixture through environment variables. Tests stage a release, run the updater
 * through a shell, wait for the worker's result file, then compare the installation. Some tests
 * need root: they drop to an ordinary user, mount a tmpfs, or kill the worker at a chosen file
 * operation through test-only variables.
 */
#include "tests/updater/installfixture.h"

#include "platform/lock/filelock.h"
#include "platform/os/commandline.h"
#include "platform/os/fileio.h"
#include "platform/registry/registry.h"
#include "updater/installsecurity.h"
#include "updater/updaterplaces.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zyr::updater::test {
namespace {

using zyr::update::test::readFile;
using zyr::update::test::ScopedEnv;
using zyr::update::test::shellQuote;
using zyr::update::test::writeFile;

// A well-formed update token of 32 lowercase hexadecimal characters. The tests expect an uppercase
// copy, and one that is a character short, to be refused.
const std::string kId = "0123456789abcdef0123456789abcdef";
// A shell command prefix: root without the right to override file permissions, so that
// folders closed to writing stay closed to what follows.
const std::string kWithoutOverridingPermissions =
    "setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search ";

// Polls every 20 ms until the path exists or the limit passes. The launcher returns before its
// worker is done, so a test waits for the file rather than for the command.
bool waitFor(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Files with the SHA-256 of their content in its place: a failed comparison of programs
// prints no megabytes.
Files digests(const Files& files)
{
    Files out;
    for (const auto& [path, content] : files)
        out[path] = update::sha256Bytes(content);
    return out;
}

// The updater executable run from a temporary installation, with every machine-wide place
// moved into the fixture.
class UpdaterProgram : public testing::Test {
protected:
    // Every test starts from one release: the two applications as recording scripts, the real
    // updater executable, two version files and one data file.
    void SetUp() override
    {
        std::filesystem::create_directories(fx.root() / "tmp");
        std::filesystem::copy_file(ZYR_UPDATER_EXE, fx.installDir() / "ZYRUpdater.exe");
        std::filesystem::permissions(fx.installDir() / "ZYRUpdater.exe", std::filesystem::perms(0755));
        release.files = {
            { "Quarvel.exe", app("Quarvel.exe", "1") },
            { "ZYRLogViewer.exe", app("ZYRLogViewer.exe", "1") },
            { "ZYRUpdater.exe", readFile(ZYR_UPDATER_EXE) },
            { "version.txt", "26.2" },
            { "ZYRLogViewer-version.txt", "26.2" },
            { "data/maps.bin", "maps 1" },
        };
    }

    // A stand-in application that records its arguments and whether the installation lock
    // is held while it runs.
    std::string app(const std::string& name, const std::string& build) const
    {
        // The script tries a non-blocking exclusive flock on ZYRUpdate.lock in its working
        // directory. That attempt fails, and "held" is written, only while another process holds
        // the lock. The record goes to a .tmp file that is then renamed, so waitFor never sees it
        // half-written. The build number makes two builds differ in content.
        const std::string record = (fx.root() / (name + ".args")).string();
        return "#!/bin/sh\n# build " + build + "\nif flock -n -x ZYRUpdate.lock true; then held=free; else held=held; fi\n"
               "printf '%s\\n' \"$held\" \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n";
    }

    // The release after release, with one data file changed.
    ReleaseSpec nextRelease() const
    {
        ReleaseSpec next = release;
        next.sequence = 11;
        next.files["data/maps.bin"] = "maps 2";
        return next;
    }

    void placeApp(const std::string& name)
    {
        writeFile(fx.installDir() / name, app(name, "1"));
        std::filesystem::permissions(fx.installDir() / name, std::filesystem::perms(0755));
    }

    // fx.install writes the files. Each of the three programs that exists is then made executable
    // so that the updater can start it.
    void installSpec(const ReleaseSpec& s)
    {
        fx.install(s);
        for (const char* name : { "Quarvel.exe", "ZYRLogViewer.exe", "ZYRUpdater.exe" }) {
            if (std::filesystem::exists(fx.installDir() / name))
                std::filesystem::permissions(fx.installDir() / name, std::filesystem::perms(0755));
        }
    }

    // program: a shell command prefix that runs the updater; the installed copy by default.
    zyr::update::test::CommandResult run(const std::vector<std::string>& args, const std::string& program = {})
    {
        std::string command = program.empty() ? shellQuote((fx.installDir() / "ZYRUpdater.exe").string()) : program;
        // Appended piece by piece: GCC 12 at -O3 takes " " + text for an overlapping copy.
        for (const std::string& arg : args) {
            command += ' ';
            command += shellQuote(arg);
        }
        // Runs from / with DISPLAY and WAYLAND_DISPLAY removed, so no message box can open, and
        // with stderr merged into the output that tests compare.
        return zyr::update::test::runCommand("cd / && env -u DISPLAY -u WAYLAND_DISPLAY " + command + " 2>&1");
    }

    std::filesystem::path argsFile(const std::string& name) const { return fx.root() / (name + ".args"); }

    // True once the fixture's TMPDIR holds no ZYRUpdater-* entry. It checks every 20 ms, for up to
    // 30 s.
    bool waitForNoLaunchCopies()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            bool any = false;
            for (const auto& entry : std::filesystem::directory_iterator(fx.root() / "tmp"))
                any = any || entry.path().filename().string().starts_with("ZYRUpdater-");
            if (!any)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::filesystem::path resultFile(const std::string& id = kId) const
    {
        return fx.stateDir() / ("result-" + id + ".txt");
    }

    // Mounts a tmpfs of mebibytes over the (still empty) installation directory until the
    // test ends; the output of mount when that is impossible, empty on success.
    std::string mountInstallation(std::uint64_t mebibytes)
    {
        // The updater copy from SetUp is removed because the mount hides whatever the directory
        // held. installSpec writes it again onto the tmpfs.
        std::filesystem::remove(fx.installDir() / "ZYRUpdater.exe");
        const auto mounted = zyr::update::test::runCommand("mount -t tmpfs -o size=" + std::to_string(mebibytes)
                                                           + "m,mode=0755 tmpfs " + shellQuote(fx.installDir().string())
                                                           + " 2>&1");
        if (mounted.exitCode != 0)
            return mounted.output.empty() ? "mount failed" : mounted.output;
        // Recorded so that TearDown unmounts the tmpfs. umount -l detaches it even while something
        // still uses it.
        mounted_ = true;
        return {};
    }

    void TearDown() override
    {
        if (mounted_)
            zyr::update::test::runCommand("umount -l " + shellQuote(fx.installDir().string()));
    }

    // Puts the installation back to the files of pristine, modes and all.
    void restore(const std::filesystem::path& pristine)
    {
        const std::string dir = shellQuote(fx.installDir().string());
        ASSERT_EQ(zyr::update::test::runCommand("rm -rf " + dir + "/* " + dir + "/.zyr-update && cp -a "
                                                + shellQuote(pristine.string()) + "/. " + dir)
                      .exitCode,
                  0);
    }

    bool mounted_ = false;

    InstallFixture fx;
    // Both stay set for the fixture's lifetime, so every run of the updater inherits them. They
    // are declared after fx, whose root they read, so fx is constructed first.
    ScopedEnv programFiles { "ZYR_TEST_PROGRAM_FILES", fx.root().string() };
    ScopedEnv tmp { "TMPDIR", (fx.root() / "tmp").string() };
    ReleaseSpec release;
};

// What the dynamic loader must find for the updater, as readelf reads it.
TEST(UpdaterExecutable, CarriesItsCryptoAndCxxRuntime)
{
    // readelf -d lists the dynamic section. The updater must need some shared objects but not
    // libcrypto, and, outside sanitized builds, neither libstdc++ nor libgcc_s.
    const auto dynamic = zyr::update::test::runCommand("readelf -d " + shellQuote(ZYR_UPDATER_EXE));
    ASSERT_EQ(dynamic.exitCode, 0);
    ASSERT_NE(dynamic.output.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(dynamic.output.find("libcrypto"), std::string::npos) << dynamic.output;
    // The sanitizers' shared runtimes need the shared C++ runtime beside them.
    if (!ZYR_SANITIZED) {
        EXPECT_EQ(dynamic.output.find("libstdc++"), std::string::npos) << dynamic.output;
        EXPECT_EQ(dynamic.output.find("libgcc_s"), std::string::npos) << dynamic.output;
    }
}

TEST_F(UpdaterProgram, RefusesBadCommandLinesWithAMessageExceptInTheWorker)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // upper is kId in capitals and must be refused as a token. Every --worker case expects exit 1
    // and no output at all, while the other refusals print a message.
    const std::vector<Case> cases = {
        { { "--watch", "a", "b" }, 1, "ZYRUpdater: Invalid ZYRUpdater arguments\n" },
        { { "--launch" }, 1, "ZYRUpdater: Invalid ZYRUpdater arguments\n" },
        { { "--LAUNCH", "Quarvel.exe" }, 1, "ZYRUpdater: Invalid ZYRUpdater arguments\n" },
        { { "--launch", "Quarvel.exe", "a", "b" }, 1, "ZYRUpdater: Invalid launch arguments\n" },
        { { "--launch", "quarvel.exe" }, 1, "ZYRUpdater: Unknown application\n" },
        { { "--launch", "../Quarvel.exe" }, 1, "ZYRUpdater: Unknown application\n" },
        { { "--launch", "Quarvel.exe" },
          1,
          "ZYRUpdater: The installation has no ZYRUpdate.lock (the installer creates it); the applications cannot be "
          "started without it\n" },
        { {},
          1,
          "ZYRUpdater: The installation has no ZYRUpdate.lock (the installer creates it); the applications cannot be "
          "started without it\n" },
        { { "--apply", "release", upper }, 1, "ZYRUpdater: Invalid update token\n" },
        { { "--apply", "release", kId.substr(1) }, 1, "ZYRUpdater: Invalid update token\n" },
        { { "--watch", "/x", upper, "Quarvel.exe" }, 1, "ZYRUpdater: Invalid update token\n" },
        { { "--recover", "xyz" }, 1, "ZYRUpdater: Invalid recovery token\n" },
        { { "--worker", "a", kId, "1" }, 1, "" },
        { { "--worker", "a", kId, "1", "", "extra" }, 1, "" },
        { { "--worker", "a", kId, "1", "" }, 1, "" }, // not started from the runner
        { { "--recover" }, 0, "" },                    // no journal: nothing to do
        { { "--recover", kId }, 0, "" },
        { { "--uninstall-clean" }, 0, "" },           // no installed manifest
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
    }
    // None of these refused or no-op commands may create the state folder.
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir()));
}

// At a terminal, the usage: a message box would hold the command until it is clicked.
TEST_F(UpdaterProgram, HelpAndUnknownArgumentsGoToTheTerminalWhenThereIsOne)
{
    const std::string updater = shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    // script gives the command a terminal; a display is there for a box to open on, or fail to.
    auto atTerminal = [&](const std::string& args) {
        auto result = zyr::update::test::runCommand("cd / && DISPLAY=:97 script -qec " + shellQuote(updater + " " + args)
                                                    + " /dev/null 2>&1");
        // A pseudo-terminal turns each newline into CR LF, so carriage returns are dropped before
        // comparing.
        std::erase(result.output, '\r');
        return result;
    };
    const std::string usage = "Usage: ZYRUpdater.exe [--launch Quarvel.exe|ZYRLogViewer.exe [argument]]\n";

    const auto help = atTerminal("--help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_TRUE(help.output.starts_with(usage)) << help.output;
    // No mention of a display: the text went to the terminal rather than through a box that failed
    // to open.
    EXPECT_EQ(help.output.find("display"), std::string::npos) << help.output;

    const auto unknown = atTerminal("--frobnicate");
    EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
    EXPECT_TRUE(unknown.output.starts_with("ZYRUpdater: Invalid ZYRUpdater arguments\n" + usage)) << unknown.output;
    EXPECT_EQ(unknown.output.find("display"), std::string::npos) << unknown.output;

    // Without a terminal the message stays what it was.
    const auto detached = run({ "--frobnicate" });
    EXPECT_EQ(detached.exitCode, 1);
    EXPECT_EQ(detached.output, "ZYRUpdater: Invalid ZYRUpdater arguments\n");
}

TEST_F(UpdaterProgram, WorkerOutsideTheRunnerFolderIsRefused)
{
    // A folder named Runner, differing only in letter case from the runner folder under the state
    // folder. A worker started from there must exit 1 silently and write no result.
    const std::filesystem::path fake = fx.installDir() / ".zyr-update" / "Runner";
    std::filesystem::create_directories(fake);
    std::filesystem::copy_file(ZYR_UPDATER_EXE, fake / "ZYRUpdater.exe");
    const auto result = run({ "--worker", fx.releaseDir().string(), kId, "1", "" }, shellQuote((fake / "ZYRUpdater.exe").string()));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / ("result-" + kId + ".txt")));
}

TEST_F(UpdaterProgram, DefaultLaunchStartsQuarvelOrElseTheViewerHoldingTheLock)
{
    // An empty lock file is all the launch needs. Only the viewer is present, so the default
    // launch falls back to it, and its record shows the lock held while it runs.
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("ZYRLogViewer.exe");
    EXPECT_EQ(run({}).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("ZYRLogViewer.exe")));
    EXPECT_EQ(readFile(argsFile("ZYRLogViewer.exe")), "held\n");

    // Once Quarvel.exe is also present, the default launch starts it instead.
    placeApp("Quarvel.exe");
    EXPECT_EQ(run({}).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_EQ(readFile(argsFile("Quarvel.exe")), "held\n");
}

TEST_F(UpdaterProgram, LaunchPassesItsArgumentAsOne)
{
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("ZYRLogViewer.exe");
    // Spaces and double quotes must reach the application unchanged, as a single argument.
    const std::string log = "/home/me/my \"fast\" lap.zyrlog";
    EXPECT_EQ(run({ "--launch", "ZYRLogViewer.exe", log }).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("ZYRLogViewer.exe")));
    EXPECT_EQ(readFile(argsFile("ZYRLogViewer.exe")), "held\n" + log + "\n");
}

TEST_F(UpdaterProgram, ApplyInstallsTheReleaseThroughTheWorkerAndReportsOk)
{
    installSpec(release);
    ReleaseSpec next = release;
    next.sequence = 11;
    next.files["Quarvel.exe"] = app("Quarvel.exe", "2");
    next.files["data/maps.bin"] = "maps 2";
    // stageRelease returns the manifest text, whose SHA-256 is passed as the optional fourth
    // argument of --apply; other tests omit it.
    const std::string manifest = fx.stageRelease(next);

    const auto result = run({ "--apply", fx.releaseDir().string(), kId, update::sha256Bytes(manifest) });
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::filesystem::path resultFile = fx.stateDir() / ("result-" + kId + ".txt");
    ASSERT_TRUE(waitFor(resultFile));
    EXPECT_EQ(readFile(resultFile), "OK");
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(next, manifest));
    // After the update the runner copy stays in the state folder, and the pid file holds the
    // worker's pid.
    EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "runner/ZYRUpdater.exe"));
    EXPECT_FALSE(readFile(fx.stateDir() / ("pid-" + kId + ".txt")).empty());
}

// A release may write the programs' names in any letter case: they stay where everything
// starts them by name, executable, and the installed updater installs the next release.
TEST_F(UpdaterProgram, ApplyKeepsTheProgramsUnderTheirNamesWhateverTheManifestsLetterCase)
{
    installSpec(release);
    ReleaseSpec next = release;
    next.sequence = 11;
    next.files["Quarvel.exe"] = app("Quarvel.exe", "2");
    next.files["ZYRLogViewer.exe"] = app("ZYRLogViewer.exe", "2");
    next.files["ZYRUpdater.exe"] = readFile(ZYR_UPDATER_EXE) + "\n# 11\n";
    ReleaseSpec otherCase = next;
    // The manifest names the three programs in other letter cases. The installation is still
    // expected to match next, which uses the usual names.
    for (const auto& [name, written] : { std::pair { "Quarvel.exe", "QUARVEL.EXE" },
                                         { "ZYRLogViewer.exe", "zyrlogviewer.exe" },
                                         { "ZYRUpdater.exe", "zyrupdater.exe" } }) {
        otherCase.files.erase(name);
        otherCase.files[written] = next.files.at(name);
    }
    const std::string manifest = fx.stageRelease(otherCase);
    EXPECT_EQ(run({ "--apply", fx.releaseDir().string(), kId, update::sha256Bytes(manifest) }).exitCode, 0);
    ASSERT_TRUE(waitFor(resultFile()));
    EXPECT_EQ(readFile(resultFile()), "OK");
    // Compared through digests, so a mismatch prints hashes instead of the updater's bytes.
    EXPECT_EQ(digests(fx.snapshot()), digests(InstallFixture::expected(next, manifest)));
    const Modes modes = fx.modes();
    for (const char* program : { "Quarvel.exe", "ZYRLogViewer.exe", "ZYRUpdater.exe" })
        EXPECT_EQ(modes.count(program) != 0 ? modes.at(program) : 0u, 0755u) << program;

    ReleaseSpec later = next;
    later.sequence = 12;
    later.files["Quarvel.exe"] = app("Quarvel.exe", "3");
    const std::string laterManifest = fx.stageRelease(later);
    const std::string laterId = "00000000000000000000000000000012";
    // The updater just installed from the odd-case manifest applies the following release, this
    // time without a manifest digest.
    const auto laterRun = run({ "--apply", fx.releaseDir().string(), laterId });
    ASSERT_EQ(laterRun.exitCode, 0) << laterRun.output;
    ASSERT_TRUE(waitFor(resultFile(laterId)));
    EXPECT_EQ(readFile(resultFile(laterId)), "OK");
    EXPECT_EQ(digests(fx.snapshot()), digests(InstallFixture::expected(later, laterManifest)));
}

TEST_F(UpdaterProgram, AFailedInstallIsReportedInTheResultFile)
{
    installSpec(release);
    ReleaseSpec older = release;
    // A lower sequence than the installed release must be refused as a downgrade. The launcher
    // still exits 0, since the refusal is the worker's and appears only in the result file.
    older.sequence = 9;
    fx.stageRelease(older);
    EXPECT_EQ(run({ "--apply", fx.releaseDir().string(), kId }).exitCode, 0);
    const std::filesystem::path resultFile = fx.stateDir() / ("result-" + kId + ".txt");
    ASSERT_TRUE(waitFor(resultFile));
    EXPECT_EQ(readFile(resultFile), "Update would downgrade or change the installed product");
}

TEST_F(UpdaterProgram, AWorkerWithoutALockFileFailsAtOnce)
{
    installSpec(release);
    // Without ZYRUpdate.lock the launcher still starts the worker, which must fail with a lock
    // error.
    std::filesystem::remove(fx.installDir() / "ZYRUpdate.lock");
    ReleaseSpec next = release;
    next.sequence = 11;
    fx.stageRelease(next);
    EXPECT_EQ(run({ "--apply", fx.releaseDir().string(), kId }).exitCode, 0);
    const std::filesystem::path resultFile = fx.stateDir() / ("result-" + kId + ".txt");
    ASSERT_TRUE(waitFor(resultFile));
    EXPECT_EQ(readFile(resultFile), "Cannot lock installation");
}

TEST_F(UpdaterProgram, ASecondLauncherIsRefusedWhileTheInstallMutexIsHeldAndSaysSoInItsResult)
{
    installSpec(release);
    std::filesystem::create_directories(fx.stateDir());
    writeFile(fx.stateDir() / "install.mutex", "");
    std::filesystem::permissions(fx.stateDir() / "install.mutex", std::filesystem::perms(0600));
    platform::FileLock held;
    // The test holds install.mutex exclusively, as a running update would. The launcher must
    // refuse at once, without making a runner folder.
    ASSERT_EQ(held.lock(fx.stateDir() / "install.mutex", platform::LockMode::Exclusive), platform::LockStatus::Locked);
    // What the update that holds the mutex is writing is not a leftover.
    const std::string running = "fedcba9876543210fedcba9876543210";
    // Files in progress for another id must survive the refused launcher, so it may not remove
    // them as leftovers.
    for (const std::string& name : { "pid-" + running + ".txt.new", "result-" + running + ".txt.new",
                                     "result-" + running + ".txt.reserve" })
        writeFile(fx.stateDir() / name, "being written");
    const auto result = run({ "--apply", fx.releaseDir().string(), kId });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "ZYRUpdater: Another installer or updater is running\n");
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "runner"));
    for (const std::string& name : { "pid-" + running + ".txt.new", "result-" + running + ".txt.new",
                                     "result-" + running + ".txt.reserve" })
        EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / name)) << name;
    // Elevated, the launcher has no display: the client and the watcher read this instead.
    EXPECT_EQ(readFile(fx.stateDir() / ("result-" + kId + ".txt")), "Another installer or updater is running");
}

TEST_F(UpdaterProgram, AnUnprivilegedUserCannotHoldTheInstallMutex)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to an ordinary user needs root";
    installSpec(release);
    ReleaseSpec next = release;
    next.sequence = 11;
    fx.stageRelease(next);
    ASSERT_EQ(run({ "--apply", fx.releaseDir().string(), kId }).exitCode, 0);
    ASSERT_TRUE(waitFor(fx.stateDir() / ("result-" + kId + ".txt")));
    // The fixture root is opened so that the ordinary user can reach the paths below it.
    std::filesystem::permissions(fx.root(), std::filesystem::perms(0755));

    // The user binds the name the mutex once had and tries to lock the one it has now, and
    // holds on for as long as the next update runs.
    UnprivilegedUser user;
    const std::filesystem::path report = fx.root() / "tmp/attempt";
    std::filesystem::permissions(fx.root() / "tmp", std::filesystem::perms::all);
    // The unprivileged script binds an abstract Unix socket name, whose leading NUL keeps it out
    // of the file system, then tries a non-blocking exclusive flock on install.mutex. It writes
    // "held" or "refused" via a rename and stays alive for 20 s.
    const std::string script = "import fcntl, os, socket, sys, time\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.bind('\\0Global\\\\ZYRUpdaterInstallTransaction')\n"
                               "try:\n"
                               "    f = open(sys.argv[1])\n"
                               "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                               "    r = 'held'\n"
                               "except OSError as e:\n"
                               "    r = 'refused'\n"
                               "open(sys.argv[2] + '.new', 'w').write(r)\n"
                               "os.rename(sys.argv[2] + '.new', sys.argv[2])\n"
                               "time.sleep(20)\n";
    writeFile(fx.root() / "attack.py", script);
    std::filesystem::permissions(fx.root() / "attack.py", std::filesystem::perms(0644));
    // The script runs in the background as the ordinary user. echo $! prints its pid, which is
    // kept so the test can kill it afterwards.
    FILE* attacker = ::popen((user.run() + "/usr/bin/python3 " + shellQuote((fx.root() / "attack.py").string()) + " "
                              + shellQuote((fx.stateDir() / "install.mutex").string()) + " " + shellQuote(report.string())
                              + " >/dev/null 2>&1 & echo $!")
                                 .c_str(),
                             "r");
    ASSERT_NE(attacker, nullptr);
    char pidText[32] = {};
    ASSERT_NE(std::fgets(pidText, sizeof pidText, attacker), nullptr);
    ::pclose(attacker);
    ASSERT_TRUE(waitFor(report));
    // The user must not be able to take the lock on the root-owned mutex file.
    EXPECT_EQ(readFile(report), "refused");

    next.sequence = 12;
    const std::string manifest = fx.stageRelease(next);
    const std::string second = "fedcba9876543210fedcba9876543210";
    // The next update must succeed while the user's process is still alive and holds the socket
    // name.
    const auto result = run({ "--apply", fx.releaseDir().string(), second });
    ::kill(static_cast<pid_t>(std::atoi(pidText)), SIGKILL);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    ASSERT_TRUE(waitFor(fx.stateDir() / ("result-" + second + ".txt")));
    EXPECT_EQ(readFile(fx.stateDir() / ("result-" + second + ".txt")), "OK");
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(next, manifest));
}

// Someone who runs the updater by hand, as an ordinary user, is told why it refuses.
TEST_F(UpdaterProgram, AUserWhoMayNotChangeTheInstallationIsToldSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to an ordinary user needs root";
    installSpec(release);
    ReleaseSpec next = nextRelease();
    fx.stageRelease(next);
    // The fixture root is opened so that the ordinary user can run the installed updater.
    std::filesystem::permissions(fx.root(), std::filesystem::perms(0755));
    UnprivilegedUser user;
    const std::string asUser = user.run() + shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    const std::string notAllowed =
        "ZYRUpdater: You are not allowed to change this installation; run ZYRUpdater as an administrator\n";
    const std::vector<std::string> apply = { "--apply", fx.releaseDir().string(), kId };
    const std::vector<std::string> recover = { "--recover" };

    // As the installer leaves it: no state folder yet.
    const Files fresh = fx.snapshot();
    const auto first = run(apply, asUser);
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.output, notAllowed);
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir()));
    EXPECT_EQ(fx.snapshot(), fresh);

    // After an update by root: the state folder is there, and root's.
    const std::string earlier = "00000000000000000000000000000001";
    ASSERT_EQ(run({ "--apply", fx.releaseDir().string(), earlier }).exitCode, 0);
    ASSERT_TRUE(waitFor(resultFile(earlier)));
    ASSERT_EQ(readFile(resultFile(earlier)), "OK");
    // Another updater runs from here on; its worker has ended once the mutex is free.
    platform::FileLock held;
    // Polls up to 3000 times at 20 ms, about 60 s, for the earlier worker to release the mutex.
    // The test then keeps the mutex, as another running updater would.
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (held.lock(fx.stateDir() / "install.mutex", platform::LockMode::Exclusive) == platform::LockStatus::Locked)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held.isLocked());
    // An update of root's that was interrupted: a new file in place, the journal pending.
    writeFile(fx.installDir() / "data/new.bin", "new");
    // A pending journal in the versioned format, with one new file to remove.
    writeFile(fx.stateDir() / "journal", "ZYRJOURNAL/2\nD\t0\t-\tdata/new.bin\n");
    const Files updated = fx.snapshot();
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Both modes must refuse the user with the same message, leaving the journal, the files and
    // the result file untouched.
    for (const Case& c : { Case { "apply", apply }, Case { "recover", recover } }) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args, asUser);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, notAllowed);
        EXPECT_EQ(fx.snapshot(), updated);
        EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
        EXPECT_FALSE(std::filesystem::exists(resultFile()));
    }

    // The user's own installation while that other updater runs: that is the cause.
    ASSERT_EQ(zyr::update::test::runCommand("chown -R " + std::to_string(user.uid()) + ":" + std::to_string(user.gid())
                                            + " " + shellQuote(fx.installDir().string()))
                  .exitCode,
              0);
    // Now that the user owns the installation, permission is no longer the cause of refusal. The
    // held mutex is, and the journal must still stay.
    for (const Case& c : { Case { "apply", apply }, Case { "recover", recover } }) {
        SCOPED_TRACE(std::string("own installation, ") + c.name);
        const auto result = run(c.args, asUser);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "ZYRUpdater: Another installer or updater is running\n");
        EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
    }
}

TEST_F(UpdaterProgram, WatcherRelaunchesTheApplicationWithTheResult)
{
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("Quarvel.exe");
    std::filesystem::create_directories(fx.stateDir());
    // The result is already there, so the watcher has nothing to wait for.
    writeFile(fx.stateDir() / ("result-" + kId + ".txt"), "OK");
    const std::vector<std::string> args = { "--watch", fx.installDir().string(), kId, "Quarvel.exe" };
    // Run as root, the watcher must refuse and start nothing.
    if (::geteuid() == 0) {
        const auto elevated = run(args);
        EXPECT_EQ(elevated.exitCode, 1);
        EXPECT_EQ(elevated.output, "ZYRUpdater: The restart watcher must run as the original user\n");
        EXPECT_FALSE(std::filesystem::exists(argsFile("Quarvel.exe")));
    }
    // With ZYR_TEST_UNELEVATED set, the same command must succeed and relaunch the application
    // with --zyr-update-result and the id, under the lock.
    ScopedEnv unelevated("ZYR_TEST_UNELEVATED", "1");
    EXPECT_EQ(run(args).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_EQ(readFile(argsFile("Quarvel.exe")), "held\n--zyr-update-result\n" + kId + "\n");
}

TEST_F(UpdaterProgram, LaunchWithAPendingJournalRecoversFromATemporaryCopyFirst)
{
    installSpec(release);
    // An interrupted transaction: data/maps.bin replaced, a new file added.
    std::filesystem::create_directories(fx.stateDir() / "backup/data");
    writeFile(fx.stateDir() / "backup/data/maps.bin", "maps 1");
    writeFile(fx.installDir() / "data/maps.bin", "maps 2");
    writeFile(fx.installDir() / "data/new.bin", "new");
    // The new file's line comes first and the replaced file's after. The R line carries the 6-byte
    // size and digest of "maps 1", matching the backup.
    writeFile(fx.stateDir() / "journal", "D\t0\t-\tdata/new.bin\nR\t6\t" + update::sha256Bytes("maps 1") + "\tdata/maps.bin\n");

    // The launch must recover first, from a copy in TMPDIR, and then pass "a b" to the application
    // as one argument.
    EXPECT_EQ(run({ "--launch", "Quarvel.exe", "a b" }).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_EQ(readFile(argsFile("Quarvel.exe")), "held\na b\n");
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    EXPECT_FALSE(std::filesystem::exists(fx.installDir() / "data/new.bin"));
    EXPECT_EQ(readFile(fx.installDir() / "data/maps.bin"), "maps 1");
    // The copy removes itself once it has started the application.
    EXPECT_TRUE(waitForNoLaunchCopies());
}

TEST_F(UpdaterProgram, LaunchRemovesCopiesThatEarlierLaunchesLeftBehind)
{
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("Quarvel.exe");
    // stale matches the launch copy's name with a valid id. other has the prefix but no id, and
    // must be left in place.
    const std::filesystem::path stale = fx.root() / "tmp" / ("ZYRUpdater-" + kId + ".exe");
    const std::filesystem::path other = fx.root() / "tmp" / "ZYRUpdater-notacopy.exe";
    writeFile(stale, "left by a launch that was killed");
    writeFile(other, "someone else's");
    EXPECT_EQ(run({ "--launch", "Quarvel.exe" }).exitCode, 0);
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(UpdaterProgram, AWatcherThatSawNoWorkerSaysWhetherARecoveryIsNeeded)
{
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("Quarvel.exe");
    ScopedEnv unelevated("ZYR_TEST_UNELEVATED", "1");
    // A small cycle count keeps the watcher's wait short.
    ScopedEnv cycles("ZYR_TEST_WATCHER_CYCLES", "5");
    const std::vector<std::string> watch = { "--watch", fx.installDir().string(), kId, "Quarvel.exe" };

    // A fresh installation whose launcher never started a worker: nothing changed.
    const auto fresh = run(watch);
    EXPECT_EQ(fresh.exitCode, 1);
    EXPECT_EQ(fresh.output, "ZYRUpdater: The update did not start, and the installation was not changed\n");

    // An interrupted transaction waits for recovery.
    std::filesystem::create_directories(fx.stateDir());
    // A journal left without a result turns the timeout into a request to run recovery, and
    // nothing is relaunched.
    writeFile(fx.stateDir() / "journal", "D\t0\t-\tdata/new.bin\n");
    const auto interrupted = run(watch);
    EXPECT_EQ(interrupted.exitCode, 1);
    EXPECT_EQ(interrupted.output, "ZYRUpdater: Update watcher timed out; run ZYRUpdater to recover the installation\n");
    EXPECT_FALSE(std::filesystem::exists(argsFile("Quarvel.exe")));
}

TEST_F(UpdaterProgram, RoomThatKilledWorkersKeptIsGivenBackByTheNextUpdate)
{
    installSpec(release);
    ReleaseSpec next = nextRelease();
    const std::string manifest = fx.stageRelease(next);
    // Lists the names in the state folder that end in .reserve, the room a worker keeps.
    auto rooms = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fx.stateDir())) {
            if (entry.path().filename().string().ends_with(".reserve"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    };
    const std::string updater = shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    for (const char* id : { "00000000000000000000000000000001", "00000000000000000000000000000002" }) {
        // Each worker is killed at its second file operation. The test expects that to be after it
        // reserved room but before it wrote a journal or a result.
        run({ "--apply", fx.releaseDir().string(), id }, "ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION=2 " + updater);
        EXPECT_FALSE(std::filesystem::exists(resultFile(id)));
    }
    ASSERT_FALSE(rooms().empty()) << "the workers were killed before they took their room";
    ASSERT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));

    // A full update after the two kills must succeed and leave no .reserve file of either killed
    // worker.
    run({ "--apply", fx.releaseDir().string(), kId });
    EXPECT_EQ(readFile(resultFile()), "OK");
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(next, manifest));
    EXPECT_EQ(rooms(), std::vector<std::string>());
}

TEST_F(UpdaterProgram, PidAndResultFilesCutShortByAKillAreRemovedByTheNextUpdate)
{
    installSpec(release);
    ReleaseSpec next = nextRelease();
    fx.stageRelease(next);
    const std::string updater = shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    const std::string killed = "00000000000000000000000000000001";
    const std::filesystem::path cut = fx.stateDir() / ("result-" + killed + ".txt.new");

    // The launcher returns once the worker runs: this waits for the worker's end.
    auto workerEnded = [&](const std::string& id) {
        const pid_t worker = static_cast<pid_t>(std::stol(readFile(fx.stateDir() / ("pid-" + id + ".txt"))));
        for (int i = 0; i < 3000; ++i) {
            if (::kill(worker, 0) != 0 && errno == ESRCH)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    // The worker's operations, to find the write of its result.
    const std::filesystem::path log = fx.root() / "operations.log";
    // The operation log has one line per file operation, starting with its number. The line that
    // writes result-<id>.txt.new yields the number at which to kill the worker below.
    run({ "--apply", fx.releaseDir().string(), killed }, "ZYR_TEST_FILE_OPERATION_LOG=" + shellQuote(log.string()) + " " + updater);
    ASSERT_TRUE(workerEnded(killed));
    ASSERT_EQ(readFile(resultFile(killed)), "OK");
    std::string writeOfResult;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" write ") != std::string::npos && line.ends_with("/" + cut.filename().string()))
            writeOfResult = line.substr(0, line.find(' '));
    }
    ASSERT_FALSE(writeOfResult.empty()) << readFile(log);

    // The same update once more, its worker killed as it writes the result.
    zyr::update::test::runCommand("rm -rf " + shellQuote(fx.stateDir().string()));
    // The state folder was deleted, so the same id runs again from scratch over a fresh install of
    // the first release.
    installSpec(release);
    run({ "--apply", fx.releaseDir().string(), killed }, "ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION=" + writeOfResult + " " + updater);
    ASSERT_TRUE(workerEnded(killed));
    // The kill leaves the half-written .new file behind and no result.
    ASSERT_TRUE(std::filesystem::exists(cut));
    ASSERT_FALSE(std::filesystem::exists(resultFile(killed)));
    // A launcher killed as it wrote the worker's pid leaves what it had of the digits.
    const std::filesystem::path cutPid = fx.stateDir() / ("pid-00000000000000000000000000000002.txt.new");
    // Two digits, as if the launcher had been killed in the middle of writing them.
    writeFile(cutPid, "12");
    // Files of other names are no update's leftovers.
    const std::vector<std::string> others = { "pid-notanupdateid.txt.new", "result-" + killed + ".txt.old",
                                              "pid-" + killed + ".txt" };
    for (const std::string& name : others)
        writeFile(fx.stateDir() / name, "other");

    ReleaseSpec later = next;
    later.sequence = 12;
    const std::string manifest = fx.stageRelease(later);
    run({ "--apply", fx.releaseDir().string(), kId });
    ASSERT_TRUE(waitFor(resultFile()));
    EXPECT_EQ(readFile(resultFile()), "OK");
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(later, manifest));
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_FALSE(std::filesystem::exists(cutPid));
    for (const std::string& name : others)
        EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / name)) << name;
}

TEST_F(UpdaterProgram, WatcherDoesNotWaitForAProcessThatTookTheWorkersId)
{
    writeFile(fx.installDir() / "ZYRUpdate.lock", "");
    placeApp("Quarvel.exe");
    std::filesystem::create_directories(fx.stateDir());
    // The worker ended without a result and its id now belongs to an unrelated process.
    FILE* other = ::popen("sleep 60 >/dev/null 2>&1 & echo $!", "r");
    ASSERT_NE(other, nullptr);
    char pidText[32] = {};
    ASSERT_NE(std::fgets(pidText, sizeof pidText, other), nullptr);
    ::pclose(other);
    const pid_t unrelated = static_cast<pid_t>(std::atoi(pidText));
    writeFile(fx.stateDir() / ("pid-" + kId + ".txt"), std::to_string(unrelated));
    ScopedEnv unelevated("ZYR_TEST_UNELEVATED", "1");
    ScopedEnv cycles("ZYR_TEST_WATCHER_CYCLES", "30");
    const auto start = std::chrono::steady_clock::now();
    const auto result = run({ "--watch", fx.installDir().string(), kId, "Quarvel.exe" });
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(unrelated, SIGKILL);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The watcher must finish within 3 s: it has to see that the pid is not a worker rather than
    // wait 30 cycles for it.
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_EQ(readFile(argsFile("Quarvel.exe")), "held\n--zyr-update-result\n" + kId + "\n");
}

TEST_F(UpdaterProgram, WatcherWaitsForASlowWorkerBeyondItsOwnLimit)
{
    installSpec(release);
    ReleaseSpec next = nextRelease();
    const std::string manifest = fx.stageRelease(next);
    // A running application keeps the worker waiting for the lock far longer than the
    // watcher's limit of 1 s here allows it to wait for a worker to appear.
    auto app = std::make_unique<platform::FileLock>();
    // A shared hold on ZYRUpdate.lock, as a running application takes, keeps the worker waiting.
    ASSERT_EQ(app->lock(fx.installDir() / "ZYRUpdate.lock", platform::LockMode::Shared), platform::LockStatus::Locked);
    std::thread launcher([&] { run({ "--apply", fx.releaseDir().string(), kId }); });
    // The pid file shows that the worker has started before the watcher runs.
    ASSERT_TRUE(waitFor(fx.stateDir() / ("pid-" + kId + ".txt")));
    zyr::update::test::CommandResult watched;
    std::thread watcher([&] {
        ScopedEnv unelevated("ZYR_TEST_UNELEVATED", "1");
        ScopedEnv cycles("ZYR_TEST_WATCHER_CYCLES", "10");
        watched = run({ "--watch", fx.installDir().string(), kId, "Quarvel.exe" });
    });
    // After 3 s, beyond the watcher's limit, nothing has been relaunched yet. Releasing the lock
    // lets the worker finish and the watcher follow it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(std::filesystem::exists(argsFile("Quarvel.exe")));
    app.reset();
    watcher.join();
    launcher.join();
    EXPECT_EQ(watched.exitCode, 0) << watched.output;
    EXPECT_EQ(readFile(resultFile()), "OK");
    ASSERT_TRUE(waitFor(argsFile("Quarvel.exe")));
    EXPECT_EQ(readFile(argsFile("Quarvel.exe")), "held\n--zyr-update-result\n" + kId + "\n");
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(next, manifest));
}

TEST_F(UpdaterProgram, ARuntimeInstallerThatFailsIsAFailureEvenWithSigchldIgnored)
{
    installSpec(release);
    fx.setRuntimeVersion("14.40.33810.0");
    const std::filesystem::path keyFile = platform::registry::keyFile(
        platform::registry::Hive::LocalMachine, L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64");
    struct Case {
        const char* name;
        int exitCode;
        const char* result;
    };
    const Case cases[] = {
        { "exit 1", 1, "Visual C++ Runtime installation failed" },
        { "exit 0", 0, "OK" },
    };
    std::uint64_t sequence = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseSpec next = release;
        next.sequence = sequence++;
        next.runtime = "14.42.0.0";
        next.files["Prerequisites/vc_redist.x64.exe"] = "#!/bin/sh\nprintf 'Installed\\tREG_DWORD\\t1\\nVersion\\tREG_SZ\\tv14.42.0.0\\n' > '"
            + keyFile.string() + "'\nexit " + std::to_string(c.exitCode) + "\n";
        fx.stageRelease(next);
        // Reset before every run, since each case's script rewrites the key file whatever its exit
        // code.
        fx.setRuntimeVersion("14.40.33810.0");
        // Ids end in the last digit of the already incremented sequence, 2 and then 3, so each
        // case has its own result file.
        const std::string id = std::string(31, '0') + std::to_string(sequence % 10);
        // Children of a starter that ignores SIGCHLD inherit that and are reaped unseen.
        const auto result = run({ "--apply", fx.releaseDir().string(), id },
                                "env --ignore-signal=CHLD " + shellQuote((fx.installDir() / "ZYRUpdater.exe").string()));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        ASSERT_TRUE(waitFor(resultFile(id)));
        EXPECT_EQ(readFile(resultFile(id)), c.result);
    }
}

// The uninstall entry as the suite's installer left it, and the outcome when the release's
// version is to be recorded in it after the commit.
struct RecordedVersionCase {
    const char* name;
    const char* location;     // "InstallLocation": "here" for this installation, or another path
    bool registryNotWritable; // the updater may not write the entry's folder
    const char* result;
    const wchar_t* displayVersion;
};

// Shows a case by its name in test output instead of as raw bytes.
void PrintTo(const RecordedVersionCase& c, std::ostream* out)
{
    *out << c.name;
}

class UpdaterProgramRecordsTheVersion : public UpdaterProgram,
                                        public testing::WithParamInterface<RecordedVersionCase> { };

TEST_P(UpdaterProgramRecordsTheVersion, AndNothingAfterTheCommitTurnsTheUpdateIntoAFailure)
{
    const RecordedVersionCase& c = GetParam();
    installSpec(release);
    using namespace platform::registry;
    ASSERT_TRUE(createKey(Hive::LocalMachine, kUninstallKey));
    Value value;
    // "here" stands for this installation's directory; any other value is written as it stands.
    value.text = platform::os::fromUtf8(std::string_view(c.location) == "here" ? fx.installDir().string() : c.location);
    ASSERT_TRUE(setValue(Hive::LocalMachine, kUninstallKey, L"InstallLocation", value));
    value.text = L"26.1";
    ASSERT_TRUE(setValue(Hive::LocalMachine, kUninstallKey, L"DisplayVersion", value));
    ReleaseSpec next = release;
    next.sequence = 11;
    next.version = "26.2.1";
    next.files["data/maps.bin"] = "maps 2";
    const std::string manifest = fx.stageRelease(next);

    std::string program = shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    // The folder of the entry's key file, made read-only in the unwritable case.
    const std::filesystem::path entryFolder = keyFile(Hive::LocalMachine, kUninstallKey).parent_path();
    if (c.registryNotWritable) {
        // As an unelevated updater meets an entry that only an administrator may change.
        std::filesystem::permissions(entryFolder, std::filesystem::perms(0555));
        // root ignores directory modes, so the updater runs through setpriv without the
        // capabilities that override them.
        if (::geteuid() == 0)
            program = kWithoutOverridingPermissions + program;
    }
    const auto launched = run({ "--apply", fx.releaseDir().string(), kId }, program);
    EXPECT_EQ(launched.exitCode, 0) << launched.output;
    ASSERT_TRUE(waitFor(resultFile()));
    // Given back its mode right after the result appears, before any assertion can end the test.
    std::filesystem::permissions(entryFolder, std::filesystem::perms(0755));
    EXPECT_EQ(readFile(resultFile()), c.result);
    // Every case ends with the new release installed. Only the result text and the recorded
    // version differ.
    EXPECT_EQ(fx.snapshot(), InstallFixture::expected(next, manifest));
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    const auto recorded = queryValue(Hive::LocalMachine, kUninstallKey, L"DisplayVersion");
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->text, std::wstring(c.displayVersion));
}

// The third field of each row makes the entry's folder read-only. The name field becomes the
// test's name.
INSTANTIATE_TEST_SUITE_P(
    Entries, UpdaterProgramRecordsTheVersion,
    testing::Values(
        RecordedVersionCase { "ThisInstallation", "here", false, "OK", L"26.2.1" },
        RecordedVersionCase { "ALocationThatIsGoneIsAnotherInstallation", "/nowhere/zyr-suite-removed", false, "OK",
                              L"26.1" },
        RecordedVersionCase { "AnEntryThatCannotBeWrittenIsAWarningBesideTheInstalledRelease", "here", true,
                              "Installed with warning: Cannot record the installed version", L"26.1" }),
    [](const testing::TestParamInfo<RecordedVersionCase>& row) { return std::string(row.param.name); });

TEST_F(UpdaterProgram, CreatesTheStateFolderAndEveryFileWithItsOwnModeUnderUmask000)
{
    installSpec(release);
    ReleaseSpec next = nextRelease();
    next.files["plugins/new.so"] = "new folder";
    const std::string manifest = fx.stageRelease(next);
    // With umask 000, files and folders would be writable by everyone unless the updater sets
    // their modes itself.
    const auto result = run({ "--apply", fx.releaseDir().string(), kId },
                            "umask 000; " + shellQuote((fx.installDir() / "ZYRUpdater.exe").string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    ASSERT_TRUE(waitFor(resultFile()));
    EXPECT_EQ(readFile(resultFile()), "OK");
    // expectedModes gives the modes of next's files, with the new plugins folder included.
    EXPECT_EQ(fx.modes(), InstallFixture::expectedModes(release, next));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.stateDir())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        // 022 selects the group and other write bits.
        EXPECT_EQ(info.st_mode & 022, 0u) << entry.path() << " is writable by others";
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0755u) << entry.path();
        }
    }
    struct stat mutex {};
    ASSERT_EQ(::stat((fx.stateDir() / "install.mutex").c_str(), &mutex), 0);
    // The mutex file must stay readable and writable by its owner only.
    EXPECT_EQ(mutex.st_mode & 07777, 0600u);
}

TEST_F(UpdaterProgram, AnElevatedUpdateRefusesAStateFolderOrSubfolderOthersCanWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the elevated checks need root";
    UnprivilegedUser user;
    struct Case {
        const char* name;
        const char* folder;
        bool ownedByUser;
        unsigned mode;
        bool reported; // the state folder itself is closed to others, so the result goes there
    };
    // Each case loosens one folder: by ownership, by a mode open to everyone, or by group write.
    const Case cases[] = {
        { "state folder made by the user", ".zyr-update", true, 0755, false },
        { "runner folder open to everyone", ".zyr-update/runner", false, 0777, true },
        { "backup folder made by the user", ".zyr-update/backup", true, 0755, true },
        { "installed folder writable by a group", "data", false, 0775, true },
    };
    installSpec(release);
    ReleaseSpec next = nextRelease();
    fx.stageRelease(next);
    const Files before = fx.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a root-owned state folder and then loosens only its own folder.
        std::filesystem::remove_all(fx.stateDir());
        std::filesystem::create_directories(fx.stateDir()); // as any earlier update left it
        const std::filesystem::path folder = fx.installDir() / c.folder;
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(c.mode));
        if (c.ownedByUser) {
            ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
        }
        const auto result = run({ "--apply", fx.releaseDir().string(), kId });
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "ZYRUpdater: Installation directory is writable by unprivileged users\n");
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "runner/ZYRUpdater.exe"));
        if (c.reported) {
            EXPECT_EQ(readFile(resultFile()), "Installation directory is writable by unprivileged users");
        } else {
            EXPECT_FALSE(std::filesystem::exists(resultFile())); // no place to write into as root
        }
        EXPECT_EQ(fx.snapshot(), before);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        // Back to 0755 and root ownership, so the next case changes only its own folder.
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
}

TEST_F(UpdaterProgram, ALauncherOutsideProgramFilesReportsWhyInTheResultFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the elevated checks need root";
    struct Case {
        const char* name;
        bool stateFolder;  // an earlier update made it; the installer does not
        unsigned mode;     // of the installation folder
        bool reported;
    };
    const Case cases[] = {
        { "state folder of an earlier update", true, 0755, true },
        { "fresh installation, as the installer leaves it", false, 0755, true },
        // Others could swap what the elevated launcher would make there: nothing is made.
        { "fresh installation in a folder everyone may write", false, 0777, false },
    };
    installSpec(release);
    // The program-files root now names a folder that does not contain the installation.
    ScopedEnv elsewhere("ZYR_TEST_PROGRAM_FILES", (fx.root() / "Program Files").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fx.stateDir());
        if (c.stateFolder)
            std::filesystem::create_directories(fx.stateDir());
        std::filesystem::permissions(fx.installDir(), std::filesystem::perms(c.mode));
        const auto result = run({ "--apply", fx.releaseDir().string(), kId });
        // Restored at once, so no world-writable folder outlives the run.
        std::filesystem::permissions(fx.installDir(), std::filesystem::perms(0755));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "ZYRUpdater: Elevated updates require an installation inside Program Files\n");
        if (c.reported) {
            EXPECT_EQ(readFile(resultFile()), "Elevated updates require an installation inside Program Files");
            struct stat state {};
            ASSERT_EQ(::lstat(fx.stateDir().c_str(), &state), 0);
            // Where reported, the state folder is expected to be root-owned with mode 0755,
            // whether it existed before or the launcher made it.
            EXPECT_EQ(state.st_mode & 07777, 0755u);
            EXPECT_EQ(state.st_uid, 0u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(fx.stateDir()));
        }
    }
}

// The installation as the crash test compares it: every file's content, every file's and
// folder's mode, siblings and leftovers included (the state folder and lock file aside).
struct Tree {
    Files files; // path -> SHA-256 of the content
    Modes modes;
    bool operator==(const Tree&) const = default;
};

// Hashed in pieces: the installed updater is large.
Files digestsOnDisk(const std::filesystem::path& base)
{
    Files out;
    // disable_recursion_pending skips the state folder's contents. Symlinks and the lock file are
    // left out, and each file is hashed from disk with sha256File.
    for (auto it = std::filesystem::recursive_directory_iterator(base); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(base).generic_string();
        if (relative == ".zyr-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink() && relative != "ZYRUpdate.lock")
            out[relative] = update::sha256File(it->path());
    }
    return out;
}

// Prints one line per mode entry, in octal, with the first 12 hex digits of the digest for files,
// so a failure shows the whole tree.
std::ostream& operator<<(std::ostream& out, const Tree& tree)
{
    for (const auto& [path, mode] : tree.modes) {
        out << "\n  " << std::oct << mode << std::dec << " " << path;
        if (tree.files.count(path) != 0)
            out << " " << tree.files.at(path).substr(0, 12);
    }
    return out;
}

TEST_F(UpdaterProgram, KilledAtEveryFileOperationAndAgainInRecoveryItEndsAsTheOldOrTheNewRelease)
{
    // A few hundred runs each copy the updater to its runner and flush it: on a tmpfs when
    // one can be mounted, so that they cost memory and not disk writes.
    if (::geteuid() == 0)
        mountInstallation(2 * std::filesystem::file_size(ZYR_UPDATER_EXE) / 1048576 + 32);
    release.files["data/maps.bin"] = "maps 1";
    release.files["data/gone/old.txt"] = "only file of its folder, dropped";
    // A file and its folder are dropped, and a script changes with its 0750 mode, so a rollback
    // must restore content, modes and a vanished folder.
    release.files["tools/run.sh"] = "#!/bin/sh\necho 1\n";
    // The folder the release empties is made again in a rollback, setgid bit and all.
    release.modes = { { "data/maps.bin", 0640 }, { "tools/run.sh", 0750 }, { "data/", 0750 }, { "data/gone/", 02750 },
                      { "tools/", 0700 } };
    installSpec(release);
    ReleaseSpec next = release;
    next.sequence = 11;
    next.files.erase("data/gone/old.txt");
    next.files["Quarvel.exe"] = app("Quarvel.exe", "2");
    next.files["data/maps.bin"] = "maps 2, longer";
    next.files["tools/run.sh"] = "#!/bin/sh\necho 2\n";
    // Two new folders, made one after the other: a rollback takes both away.
    next.files["plugins/codecs/new.so"] = "two new folders deep";
    const std::string manifest = fx.stageRelease(next);
    // oldTree is read from disk as installed, while newTree is derived from what next should
    // install.
    const Tree oldTree { digestsOnDisk(fx.installDir()), fx.modes() };
    ASSERT_EQ(oldTree.modes, InstallFixture::installedModes(release));
    const Tree newTree { digests(InstallFixture::expected(next, manifest)), InstallFixture::expectedModes(release, next) };

    const std::filesystem::path pristine = fx.root() / "pristine";
    // A pristine copy with modes, so each run can start from exactly the same state.
    ASSERT_EQ(zyr::update::test::runCommand("cp -a " + shellQuote(fx.installDir().string()) + " " + shellQuote(pristine.string()))
                  .exitCode,
              0);
    const std::string updater = shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    auto reset = [&] { restore(pristine); };
    auto tree = [&] { return Tree { digestsOnDisk(fx.installDir()), fx.modes() }; };
    // Runs a command with the operation log set and counts its lines, one per file operation.
    auto operations = [&](const std::vector<std::string>& args) {
        const std::filesystem::path log = fx.root() / "operations.log";
        std::filesystem::remove(log);
        run(args, "ZYR_TEST_FILE_OPERATION_LOG=" + shellQuote(log.string()) + " " + updater);
        std::size_t count = 0;
        for (char c : readFile(log))
            count += c == '\n';
        return count;
    };
    auto killedAt = [&](std::size_t k, const std::vector<std::string>& args) {
        run(args, "ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION=" + std::to_string(k) + " " + updater);
    };
    const std::vector<std::string> apply = { "--apply", fx.releaseDir().string(), kId, update::sha256Bytes(manifest) };
    const std::vector<std::string> recover = { "--recover", "fedcba9876543210fedcba9876543210" };
    const std::filesystem::path journal = fx.stateDir() / "journal";

    const std::size_t n = operations(apply);
    EXPECT_EQ(readFile(resultFile()), "OK");
    EXPECT_EQ(tree(), newTree);
    std::cout << "The worker changes files in " << n << " operations." << std::endl;
    ASSERT_GT(n, 20u);

    std::size_t lastJournaled = 0;
    std::size_t recoveries = 0;
    // For every k from 1 to n, the worker is killed at operation k. If a journal remains, a
    // recovery is itself killed at operation 1 + (5k mod 17), between 1 and 17; for k = 4 that is
    // 1 + 20 % 17 = 4. A final recovery must then leave exactly one of the two releases.
    for (std::size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("killed at operation " + std::to_string(k));
        reset();
        killedAt(k, apply);
        const bool journaled = std::filesystem::exists(journal);
        if (journaled) {
            // Kept for the second phase below.
            lastJournaled = k;
            // Killed once more in the recovery, at an operation that moves with k.
            killedAt(1 + (k * 5) % 17, recover);
            ++recoveries;
        }
        // Also runs when no journal was left, and must then change nothing.
        run(recover);
        EXPECT_FALSE(std::filesystem::exists(journal));
        const Tree after = tree();
        EXPECT_TRUE(after == oldTree || after == newTree) << "neither release:" << after;
    }
    ASSERT_GT(lastJournaled, 0u);

    // The journaled state with the most to undo, killed at every operation of its recovery.
    reset();
    killedAt(lastJournaled, apply);
    const std::filesystem::path halfway = fx.root() / "halfway";
    ASSERT_EQ(zyr::update::test::runCommand("cp -a " + shellQuote(fx.installDir().string()) + " " + shellQuote(halfway.string()))
                  .exitCode,
              0);
    // Counts the operations of a complete recovery from that state, which must restore the old
    // release.
    const std::size_t m = operations(recover);
    EXPECT_EQ(tree(), oldTree);
    std::cout << "Its recovery changes files in " << m << " operations." << std::endl;
    for (std::size_t j = 1; j <= m; ++j) {
        SCOPED_TRACE("recovery killed at operation " + std::to_string(j));
        restore(halfway);
        killedAt(j, recover);
        run(recover);
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(tree(), oldTree);
    }
    std::cout << recoveries << " recoveries were killed on the way." << std::endl;
}

TEST_F(UpdaterProgram, OnAFullDiskTheProgramsStayAndTheOutcomeIsAlwaysReported)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // Room for the installed updater, its runner copy, the release and the most free space
    // tried below.
    const std::uint64_t runner = std::filesystem::file_size(ZYR_UPDATER_EXE);
    if (const std::string error = mountInstallation(2 * runner / 1048576 + 32); !error.empty())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << error;

    // Pads an application script with 81-byte comment lines until it reaches size, so the file
    // takes real room and still runs.
    auto padded = [&](const std::string& name, const std::string& build, std::size_t size) {
        std::string text = app(name, build);
        for (std::size_t line = 0; text.size() < size; ++line)
            text += "# " + std::string(78, 'x') + "\n";
        return text;
    };
    release.files["Quarvel.exe"] = padded("Quarvel.exe", "1", 1 << 20);
    release.files["ZYRLogViewer.exe"] = padded("ZYRLogViewer.exe", "1", 1 << 20);
    release.files["data/maps.bin"] = std::string(1 << 20, 'm');
    ReleaseSpec next = release;
    next.sequence = 11;
    // Quarvel.exe and maps.bin grow from 1 MiB to 1.5 MiB, and a new 0.5 MiB file appears.
    next.files["Quarvel.exe"] = padded("Quarvel.exe", "2", 3 << 19);
    next.files["data/maps.bin"] = std::string(3 << 19, 'n');
    next.files["data/new.bin"] = std::string(1 << 19, 'a');
    const std::string manifest = fx.stageRelease(next);

    std::set<std::string> outcomes;
    const std::filesystem::path filler = fx.installDir() / "filler";
    // The runner's size rounded up to whole 4 KiB blocks; for example, 10000 bytes becomes 12288.
    const std::uint64_t runnerOnDisk = (runner + 4095) / 4096 * 4096;
    // Free space when the launcher starts: from too little for the copy of the runner, through
    // room for the runner but not the worker's staging, to enough for the whole update.
    std::vector<std::uint64_t> levels = { 256 * 1024, runnerOnDisk / 2, runnerOnDisk - 64 * 1024 };
    // Above the runner's own room, from 128 KiB to 16 MiB of spare space.
    for (const std::uint64_t kib : { 128u, 512u, 1024u, 2048u, 3072u, 4096u, 5120u, 6144u, 8192u, 10240u, 12288u, 16384u })
        levels.push_back(runnerOnDisk + kib * 1024);
    for (const std::uint64_t keep : levels) {
        SCOPED_TRACE(std::to_string(keep / 1024) + " KiB free before the launcher");
        zyr::update::test::runCommand("rm -rf " + shellQuote(fx.installDir().string()) + "/* "
                                      + shellQuote(fx.installDir().string()) + "/.zyr-update");
        installSpec(release); // as the installer leaves it: no state folder yet
        const Tree before { digestsOnDisk(fx.installDir()), fx.modes() };
        const auto space = platform::os::freeSpace(fx.installDir());
        ASSERT_TRUE(space.has_value());
        ASSERT_GT(space->bytes, keep);
        // fallocate takes all but keep bytes of the free space.
        ASSERT_EQ(zyr::update::test::runCommand("fallocate -l " + std::to_string(space->bytes - keep) + " "
                                                + shellQuote(filler.string()))
                      .exitCode,
                  0);
        const auto launched = run({ "--apply", fx.releaseDir().string(), kId });
        // Once started, the worker writes the result; the launcher only when it fails itself.
        if (launched.exitCode == 0) {
            EXPECT_TRUE(waitFor(resultFile()));
        }
        // Freed before any assertion can stop the test.
        std::filesystem::remove(filler);
        ASSERT_TRUE(std::filesystem::exists(resultFile())) << launched.output;
        const std::string outcome = readFile(resultFile());
        // " (launcher)" marks a failure that the launcher wrote itself, because it never started a
        // worker.
        outcomes.insert(outcome + (launched.exitCode == 0 ? "" : " (launcher)"));
        EXPECT_TRUE(std::filesystem::exists(fx.installDir() / "Quarvel.exe"));
        EXPECT_TRUE(std::filesystem::exists(fx.installDir() / "ZYRLogViewer.exe"));
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
        if (outcome == "OK") {
            EXPECT_EQ(digestsOnDisk(fx.installDir()), digests(InstallFixture::expected(next, manifest)));
        } else {
            EXPECT_EQ(outcome, "Not enough free disk space to install the update");
            EXPECT_EQ((Tree { digestsOnDisk(fx.installDir()), fx.modes() }), before);
        }
        // Nothing cut short or kept in reserve stays to hold the room.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.stateDir())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with(".new") || name.ends_with(".reserve")) << entry.path();
        }
        const std::filesystem::path copied = fx.stateDir() / "runner/ZYRUpdater.exe";
        if (std::filesystem::exists(copied)) {
            // A runner copy that exists must be complete.
            EXPECT_EQ(std::filesystem::file_size(copied), runner);
        }
    }
    // Every end was reached: the launcher's copy, the worker's check, and the whole update.
    EXPECT_EQ(outcomes, (std::set<std::string> { "OK", "Not enough free disk space to install the update",
                                                 "Not enough free disk space to install the update (launcher)" }));
}

TEST_F(UpdaterProgram, UninstallRemovesManagedFilesUnlessAnApplicationRuns)
{
    installSpec(release);
    {
        platform::FileLock app;
        // A shared hold on the lock, as a running application takes, must make the uninstall
        // refuse.
        ASSERT_EQ(app.lock(fx.installDir() / "ZYRUpdate.lock", platform::LockMode::Shared), platform::LockStatus::Locked);
        const auto result = run({ "--uninstall-clean" });
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "ZYRUpdater: Close applications before uninstalling\n");
        EXPECT_TRUE(std::filesystem::exists(fx.installDir() / "Quarvel.exe"));
    }
    std::filesystem::remove(fx.installDir() / "version.txt"); // already gone is fine
    EXPECT_EQ(run({ "--uninstall-clean" }).exitCode, 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.installDir()))
        left.push_back(entry.path().lexically_relative(fx.installDir()).generic_string());
    std::sort(left.begin(), left.end());
    // The applications, version files and maps.bin go, while the data folder itself stays.
    EXPECT_EQ(left, (std::vector<std::string> { "ZYRUpdate.lock", "ZYRUpdate.manifest", "ZYRUpdater.exe", "data" }));
}

TEST_F(UpdaterProgram, RecoveryAsksForElevationOnlyWhenTheLockIsNotWritable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping to an ordinary user needs root";
    installSpec(release);
    std::filesystem::create_directories(fx.stateDir());
    writeFile(fx.stateDir() / "journal", "D\t0\t-\tdata/new.bin\n");
    // The pid file names a process that does not exist.
    writeFile(fx.stateDir() / ("pid-" + kId + ".txt"), "999999999"); // no such worker
    const std::filesystem::path out = fx.root() / "out";
    std::filesystem::create_directories(out);
    std::filesystem::permissions(out, std::filesystem::perms::all);
    std::filesystem::permissions(fx.root(), std::filesystem::perms(0755));
    std::filesystem::permissions(fx.root() / "tmp", std::filesystem::perms::all);
    const std::filesystem::path helper = fx.root() / "helper";
    // The helper records its arguments and exits with 126, standing in for an elevation that was
    // declined.
    writeFile(helper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (out / "helper.args").string() + "'\nexit 126\n");
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    ScopedEnv elevation("ZYR_TEST_ELEVATION_HELPER", helper.string());

    UnprivilegedUser user;
    const std::string asUser = user.run() + shellQuote((fx.installDir() / "ZYRUpdater.exe").string());
    const std::vector<std::string> watch = { "--watch", fx.installDir().string(), kId, "Quarvel.exe" };
    // The user cannot write the root-owned lock, so the watcher must ask the helper to run the
    // updater with --recover. The helper's refusal is then reported as cancelled.
    const auto declined = run(watch, asUser);
    EXPECT_EQ(declined.exitCode, 1);
    EXPECT_EQ(declined.output, "ZYRUpdater: Recovery was cancelled or could not start\n");
    ASSERT_TRUE(std::filesystem::exists(out / "helper.args"));
    const std::string helperArgs = readFile(out / "helper.args");
    EXPECT_TRUE(helperArgs.starts_with((fx.installDir() / "ZYRUpdater.exe").string() + "\n--recover\n")) << helperArgs;
    EXPECT_FALSE(std::filesystem::exists(argsFile("Quarvel.exe"))); // nothing relaunched
    EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));

    // A lock the user may write is probed without elevation, even while it is held.
    std::filesystem::remove(out / "helper.args");
    // Once the lock is writable by everyone and held shared, the watcher must probe it itself and
    // never call the helper.
    std::filesystem::permissions(fx.installDir() / "ZYRUpdate.lock", std::filesystem::perms(0666));
    platform::FileLock app;
    ASSERT_EQ(app.lock(fx.installDir() / "ZYRUpdate.lock", platform::LockMode::Shared), platform::LockStatus::Locked);
    run(watch, asUser);
    EXPECT_FALSE(std::filesystem::exists(out / "helper.args"));
}

} // namespace
} // namespace zyr::updater::test
