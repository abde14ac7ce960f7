/*
 * Routes the updater's command line to one mode. dispatch tests the modes in a fixed order: the
 * worker, watcher and resumed-launch modes come before the executable's folder is checked, because
 * they run from the runner folder or a temporary copy and take their installation folder from
 * elsewhere. Every later mode treats the executable's own folder as the installation. runUpdater
 * wraps dispatch: "--help" prints the usage and exits 0; a UsageError is reported with the usage
 * text at a terminal; other failures are shown through showErrorMessage, except in the worker
 * modes, and all failures give exit code 1.
 */
#include "updater/updaterdispatch.h"

#include "platform/os/fileio.h"
#include "updater/installsecurity.h"
#include "updater/installtransaction.h"
#include "updater/updaterfiles.h"
#include "updater/updaterprocess.h"
#include "update/core/updatecore.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace zyr::updater {

namespace {

// How long a worker waits for its launcher to end before it fails with "Update launcher did not
// exit".
constexpr int kLauncherExitWaitMs = 10000;

constexpr char kUsage[] =
    "Usage: ZYRUpdater.exe [--launch Quarvel.exe|ZYRLogViewer.exe [argument]]\n"
    "       ZYRUpdater.exe --apply <release folder> <update id> [<SHA-256 of its release.manifest>]\n"
    "       ZYRUpdater.exe --recover [<update id>]\n"
    "       ZYRUpdater.exe --uninstall-clean\n"
    "Without arguments it starts Quarvel.exe, or ZYRLogViewer.exe where Quarvel.exe is not installed.\n";

// A command line the updater does not understand: a matter for whoever typed it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Either stream being a terminal is enough: the text then reaches someone reading that terminal.
bool terminalAttached()
{
    return ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
}

// The command line was decoded from UTF-8 in main, so it is encoded back the same way.
std::filesystem::path toPath(const std::wstring& text)
{
    return std::filesystem::path(toUtf8(text));
}

void requireToken(const std::wstring& token, const char* message)
{
    require(isValidUpdateToken(token), message);
}

// Testing builds: ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION=N ends a worker with SIGKILL just
// before its N-th file-changing operation; ZYR_TEST_FILE_OPERATION_LOG names a file to which
// a worker appends one line per such operation.
void armTestingHooks()
{
#ifdef ZYR_TESTING_HOOKS
    const char* killAt = std::getenv("ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION");
    const char* log = std::getenv("ZYR_TEST_FILE_OPERATION_LOG");
    if (killAt == nullptr && log == nullptr)
        return;
    // atol gives 0 when the variable is unset or not a number, and 0 never matches the count
    // below, so then nothing is killed.
    const long limit = killAt != nullptr ? std::atol(killAt) : 0;
    const int logFd = log != nullptr ? ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    // The lambda is mutable so that count carries over from one file operation to the next for the
    // life of the worker.
    platform::os::setFileChangeHook([limit, logFd, count = 0L](std::string_view operation,
                                                                const std::filesystem::path& path) mutable {
        // count is raised before the compare, so N=1 kills the worker before its first operation,
        // and N=3 before its third.
        if (++count == limit)
            ::kill(::getpid(), SIGKILL);
        if (logFd >= 0) {
            const std::string line = std::to_string(count) + " " + std::string(operation) + " " + path.string() + "\n";
            // A failed or short log write is ignored and does not stop the worker.
            [[maybe_unused]] const ssize_t ignored = ::write(logFd, line.data(), line.size());
        }
    });
#endif
}

void dispatch(const std::vector<std::wstring>& args, const std::filesystem::path& executable)
{
    const std::size_t argc = args.size();
    const std::filesystem::path exeDir = executable.parent_path();
    const std::filesystem::path& installDir = exeDir;

    // Six arguments exactly: program, mode, release folder, update id, launcher pid, and expected
    // hash, which may be empty.
    if (argc >= 2 && (args[1] == L"--worker" || args[1] == L"--worker-recover")) {
        require(argc == 6, "Invalid worker location");
        // The worker must run from the state folder's runner folder, so the installation lies two
        // folders up. A copy run from anywhere else is refused.
        require(exeDir.filename() == kRunnerDirName && exeDir.parent_path().filename() == kStateDirName,
                "Invalid worker location");
        const std::filesystem::path workerInstallDir = exeDir.parent_path().parent_path();
        checkInstallationSecurity(workerInstallDir);
        requireToken(args[3], "Invalid update token");
        armTestingHooks();
        const auto waitForLauncher = [&] {
            // A pid that is not a number makes stoul throw, which ends the worker with exit code
            // 1.
            const unsigned long launcherPid = std::stoul(toUtf8(args[4]), nullptr, 10);
            Process launcher = openProcess(launcherPid);
            // The launcher is this worker's parent until it ends: a process that holds its
            // id later and is no parent is not waited for.
            if (launcher.isValid() && static_cast<unsigned long>(::getppid()) == launcherPid)
                require(launcher.wait(kLauncherExitWaitMs), "Update launcher did not exit");
        };
        // runWorker calls waitForLauncher before it takes the installation lock.
        runWorker(workerInstallDir, toPath(args[2]), toUtf8(args[3]), args[1] == L"--worker-recover",
                  toUtf8(args[5]), waitForLauncher);
        return;
    }
    // Arguments: installation folder, update id, and the application to start again.
    if (argc == 5 && args[1] == L"--watch") {
        requireToken(args[3], "Invalid update token");
        runWatcher(toPath(args[2]), toUtf8(args[3]), toUtf8(args[4]));
        return;
    }
    if (argc == 5 && args[1] == L"--resume-launch") {
        // A copy made by launchApplication has done its job once this returns or fails.
        struct RemoveCopy {
            std::filesystem::path copy;
            ~RemoveCopy()
            {
                // Only a file that isLaunchCopy places in the temporary directory under a
                // launch-copy name is removed. The installed updater run with "--resume-launch"
                // deletes nothing.
                if (isLaunchCopy(copy))
                    platform::os::removeFileDurably(copy);
            }
        } removeCopy { executable };
        launchApplication(toPath(args[2]), toUtf8(args[3]), args[4]);
        return;
    }

    // The three modes above take their folder from their arguments; every mode below uses the
    // executable's own folder.
    update::checkUpdatePath(installDir);
    if (argc == 2 && args[1] == L"--uninstall-clean") {
        uninstallClean(installDir);
        return;
    }
    if (argc > 2 && args[1] == L"--launch") {
        // "--launch" takes two or three arguments after the program name; more is a usage error.
        // An unknown application fails later in launchApplication as a plain error, not a usage
        // error.
        if (argc >= 5)
            throw UsageError("Invalid launch arguments");
        // The one extra argument is quoted so that the application receives it whole, even when it
        // holds spaces.
        launchApplication(installDir, toUtf8(args[2]), argc == 4 ? update::quoteArgument(args[3]) : std::wstring());
        return;
    }
    if ((argc == 4 || argc == 5) && args[1] == L"--apply") {
        requireToken(args[3], "Invalid update token");
        // Without a fifth argument the expected hash is passed as an empty string.
        runApply(installDir, toPath(args[2]), toUtf8(args[3]), false, argc == 5 ? toUtf8(args[4]) : std::string());
        return;
    }
    if (argc == 1) {
        const bool hasQuarvel = std::filesystem::exists(installDir / kQuarvelExe);
        launchApplication(installDir, hasQuarvel ? kQuarvelExe : kViewerExe, std::wstring());
        return;
    }
    if ((argc == 2 || argc == 3) && args[1] == L"--recover") {
        // Without an id a fresh one is made; a given id must pass the same token check.
        const std::string updateId = argc == 3 ? toUtf8(args[2]) : newUpdateId();
        require(isValidUpdateToken(updateId), "Invalid recovery token");
        // With no journal there is nothing to roll back, and the exit code is 0. Otherwise the
        // release folder is the installation itself and recovery is true, so the worker is started
        // with "--worker-recover".
        if (std::filesystem::exists(journalPath(installDir)))
            runApply(installDir, installDir, updateId, true, std::string());
        return;
    }
    // Unknown options and wrong argument counts for a known option both end here.
    throw UsageError("Invalid ZYRUpdater arguments");
}

} // namespace

int runUpdater(const std::vector<std::wstring>& arguments, const std::filesystem::path& executable)
{
    // This is worked out apart from dispatch so that it still holds when dispatch throws before
    // reaching a mode.
    const bool worker = arguments.size() >= 2 && (arguments[1] == L"--worker" || arguments[1] == L"--worker-recover");
    // At a terminal the usage goes there; a box would hold the command until it is clicked.
    if (arguments.size() == 2 && arguments[1] == L"--help") {
        if (terminalAttached())
            std::fputs(kUsage, stdout);
        else
            showErrorMessage(kUsage);
        return 0;
    }
    try {
        dispatch(arguments, executable);
        return 0;
    } catch (const UsageError& error) {
        if (terminalAttached())
            std::fprintf(stderr, "ZYRUpdater: %s\n%s", error.what(), kUsage);
        else
            showErrorMessage(error.what());
        return 1;
    } catch (const std::exception& error) {
        // A worker exits 1 without a message. When it has an update id, runWorker has written its
        // failure into the result file.
        if (!worker)
            showErrorMessage(error.what());
        return 1;
    }
}

} // namespace zyr::updater
