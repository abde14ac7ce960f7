#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zyr::updater {

// The launcher: takes the install mutex, copies the updater to the runner and starts the
// worker from it, handing the mutex down; writes the worker's pid file.
void runApply(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
              const std::string& updateId, bool recovery, const std::string& expectedHash);
// The worker: takes the installation lock exclusively, installs or recovers, and writes the
// outcome into the result file for updateId; a failure of beforeLock (the wait for the
// launcher) is reported there too.
void runWorker(const std::filesystem::path& installDir, const std::filesystem::path& releaseDir,
               const std::string& updateId, bool recovery, const std::string& expectedHash,
               const std::function<void()>& beforeLock = {});
// The restart watcher: waits for the worker's outcome, recovers what it left, and relaunches
// the application with "--zyr-update-result" and the update id.
void runWatcher(const std::filesystem::path& installDir, const std::string& updateId,
                const std::string& application);
// Starts a managed application under a shared hold of the installation lock that the
// application inherits; arguments are the tail of its command line as they stand.
void launchApplication(const std::filesystem::path& installDir, const std::string& application,
                       const std::wstring& arguments);
// True when executable is a copy that launchApplication made in the temporary directory.
bool isLaunchCopy(const std::filesystem::path& executable);
// Writes a launcher's error text as the result for updateId when that is safe (see
// isSafeStateDirectory); does nothing otherwise.
void reportLauncherFailure(const std::filesystem::path& installDir, const std::string& updateId,
                           const std::string& text);
// Removes the installed release's files except the updater and the runtime installer.
void uninstallClean(const std::filesystem::path& installDir);

} // namespace zyr::updater
