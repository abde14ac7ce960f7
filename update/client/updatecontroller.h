#pragma once

#include "update/core/manifest.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QDialog;
class QEvent;
class QLockFile;
class QNetworkReply;
class QNetworkRequest;
class QSocketNotifier;
class QUrl;
class QWidget;
struct UpdateDialogUi;

namespace zyr::platform {
class WholeFileWriter;
}

namespace zyr::platform::os {
class Process;
}

// Application update client: checks the update server for a newer signed release, downloads
// its missing files as verified blobs into the per-installation state directory and hands a
// complete release to the updater. Lives on the GUI thread.
class UpdateController : public QObject
{
    Q_OBJECT

public:
    UpdateController(QWidget *mainWindow, QAction *updatesAction, std::function<bool()> canInstall);
    ~UpdateController() override;

    void checkForUpdates(bool interactive);
    void download();
    void installAndRestart();
    void showDialog();
    void showUpdateResult(const QString &token);

    bool eventFilter(QObject *watched, QEvent *event) override;

    // The settings group and state directory name of an application directory.
    static QString installationId(const QString &applicationDirectory);

private:
    using PlanResult = std::pair<std::vector<zyr::update::File>, std::string>;

    void takeOperationLock();
    bool operationLocked() const;
    QNetworkRequest makeUpdateRequest(const QUrl &url) const;
    QString baseUrl() const;
    void setButtonsBusy();
    void fetchLatest();
    void onManifestReply(QNetworkReply *finished, const QByteArray &buffer);
    static PlanResult planDownload(zyr::update::Manifest manifest, std::wstring appDirectory,
                                   std::wstring stateDirectory);
    void onPlanFinished(PlanResult result);
    void downloadNextBlob();
    bool onBlobReadyRead(const zyr::update::File &file);
    void onBlobFinished(const zyr::update::File &file);
    void onAutomaticCheckTimer();
    void reportFailure(const QString &message);
    void finishOperation();
    void enableButtons();
    void installSteps();
    void waitForElevationHelper(zyr::platform::os::Process process);
    void onElevationHelperFinished();
    void onElevationHelperDeadline();
    void endElevationWait();
    QString elevationFailure(int exitCode) const;
    void startWatcherAndClose();

    QWidget *mainWindow = nullptr;
    QDialog *dialog = nullptr;
    UpdateDialogUi *ui = nullptr;
    QNetworkAccessManager network;
    QSettings settings;
    std::function<bool()> canInstall;
    QString appDir;
    QString stateDir;
    QString manifestText;
    QStringList baseUrls;
    QLockFile *lock = nullptr;
    std::unique_ptr<zyr::platform::WholeFileWriter> saveFile;
    QPointer<QNetworkReply> reply;
    zyr::update::Manifest installed;
    zyr::update::Manifest available;
    std::vector<zyr::update::File> pending;
    std::size_t nextFileIndex = 0;
    int mirrorIndex = 0;
    std::int64_t blobReceived = 0;
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    bool interactive = false;
    bool busy = false;
    bool ready = false;
    bool configured = false;

    // Ends the request in flight when it overstays the deadline for its size.
    QTimer requestDeadline;
    // The hand-over in progress: its update id, the watcher copy, and while the elevation
    // helper has not answered, the helper, a notifier on its end and the time allowed.
    QString handOverId;
    QString watcherPath;
    std::unique_ptr<zyr::platform::os::Process> helper;
    QSocketNotifier *helperNotifier = nullptr;
    QTimer helperDeadline;
};
