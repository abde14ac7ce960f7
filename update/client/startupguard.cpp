#include "startupguard.h"

#include "filelock.h"
#include "update/core/updatefiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace {

using zyr::platform::FileLock;
using zyr::platform::LockMode;
using zyr::platform::LockStatus;

// Never closed by this process once taken: the kernel releases it only after the process has
// let go of its executable, and the updater's worker waits for that release before it replaces
// the programs. A destructor at exit would free the lock while exit handlers still run from
// the executable, and the worker would find the application still running.
FileLock &updateLockHandle()
{
    static auto *const handle = new FileLock;
    return *handle;
}

bool journalExists(const QDir &installation)
{
    return QFileInfo::exists(installation.filePath(QLatin1String(zyr::update::kStateDirName) + QLatin1Char('/')
                                                   + QLatin1String(zyr::update::kJournalName)));
}

void showRecoveryNeeded()
{
    QMessageBox::warning(nullptr, QCoreApplication::translate("UpdateController", "Application updates"),
                         QCoreApplication::translate("UpdateController",
                                                     "An interrupted update needs recovery. Start the application "
                                                     "using its shortcut or run ZYRUpdater.exe."),
                         QMessageBox::Ok);
}

} // namespace

bool checkUpdateLockAtStartup()
{
    return checkUpdateLockAtStartup(QCoreApplication::applicationDirPath());
}

bool checkUpdateLockAtStartup(const QString &installationDirectory, const std::function<void()> &beforeLock)
{
    // Descriptors inherited from a launcher (its shared handle on the lock among them) stay
    // open here, but programs started later must not keep the installation locked.
    zyr::platform::markInheritedDescriptorsCloseOnExec();

    const QDir installation(installationDirectory);
    const QString lockPath = installation.filePath(QLatin1String(zyr::update::kLockFile));
    if (!QFileInfo::exists(lockPath))
        return true;

    if (beforeLock)
        beforeLock();

    // The lock first: a running installation holds it exclusively and has its journal on disk,
    // and it is in progress, not interrupted.
    const LockStatus status = updateLockHandle().lock(QFile::encodeName(lockPath).toStdString(), LockMode::Shared);
    if (status != LockStatus::Locked) {
        QMessageBox::information(nullptr, QCoreApplication::translate("UpdateController", "Application updates"),
                                 QCoreApplication::translate("UpdateController",
                                                             "An update is in progress. Please try again shortly."),
                                 QMessageBox::Ok);
        return false;
    }

    // Under the lock no updater can be at work, so a journal now is one left by an interrupted
    // installation.
    if (journalExists(installation)) {
        updateLockHandle().unlock();
        showRecoveryNeeded();
        return false;
    }
    return true;
}
