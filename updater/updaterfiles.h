#pragma once

#include "platform/os/commandline.h"
#include "platform/os/process.h"
#include "update/core/updatefiles.h"

#include <filesystem>
#include <string>
#include <string_view>

// Names, small helpers and process start-up shared by every mode of the updater.
namespace zyr::updater {

// Used unqualified throughout the updater: the names it shares with the update client and
// the platform's process layer.
using update::kQuarvelExe;
using update::kViewerExe;
using update::kUpdaterExe;
using update::kInstalledManifest;
using update::kLockFile;
using update::kStateDirName;
using update::kJournalName;
using update::kRunnerDirName;
using update::kPreparedDirName;
using update::kBackupDirName;
using update::kNewSuffix;
using update::kReleaseManifest;
using update::kBlobsDirName;
using update::kRuntimeInstallerPath;
using update::kManifestReadLimit;
using update::kUpdateIdLength;
using update::kResultOk;
using update::kResultWarningPrefix;
using update::stateDirectory;
using update::journalPath;
using update::pidFilePath;
using update::resultFilePath;
using update::isValidUpdateToken;
using update::newUpdateId;
using platform::os::toUtf8;
using platform::os::fromUtf8;
using platform::os::Process;
using platform::os::startProcess;
using platform::os::openProcess;

// Full path of the running executable; "Cannot locate updater" when it cannot be read.
std::filesystem::path updaterPath();
// Throws std::runtime_error(message) when condition is false.
void require(bool condition, const char* message);
std::wstring widenAscii(std::string_view text);
// True when target is the executable file of a running process (same device and inode as
// some /proc/<pid>/exe): Linux would let it be replaced, the design relies on it not being.
bool isRunningExecutable(const std::filesystem::path& target);

// Opens the worker of updateId by the pid its launcher wrote: invalid when that process has
// ended, or when the pid now belongs to another process (its arguments name no worker of
// updateId). When /proc hides the arguments, the pidfd alone decides.
Process openWorker(unsigned long pid, const std::string& updateId);

// The error message: "ZYRUpdater: <text>" on standard error, and a zenity dialog when a
// display is present and zenity is installed.
void showErrorMessage(const std::string& text);

} // namespace zyr::updater
