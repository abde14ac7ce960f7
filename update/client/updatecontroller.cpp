/*
 * Drives the in-application update cycle. A signed manifest is fetched from the update servers and
 * compared with the installed one. The missing files are then planned on a worker thread and
 * downloaded blob by blob into the state folder, and finally the installed updater is handed the
 * release, directly or through an elevation helper, before the application closes. Each step runs
 * under an operation lock file, so only one process checks or downloads per installation, while
 * busy, ready, reply and saveFile carry state between the asynchronous callbacks. Failures end in
 * reportFailure, and every stop passes through finishOperation, which frees the lock and restores
 * the buttons.
 */
#include "updatecontroller.h"

#include "updatedialogui.h"

#include "platform/os/process.h"
#include "update/core/updatecore.h"
#include "update/core/updatefiles.h"
#include "update/core/updateplaces.h"
#include "wholefilewriter.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <signal.h>

namespace {

// Byte cap for latest.zyrupdate; the readyRead handler aborts the reply once the buffer grows past
// it.
constexpr qint64 kManifestReplyLimit = 4194304;
// Size cap handed to readFileLimited for manifests, result files and other state files.
constexpr std::uint64_t kStateFileLimit = 4194304;
// Inactivity limit per request, set as Qt's transfer timeout in makeUpdateRequest.
constexpr int kTransferTimeoutMs = 30000;
// The inactivity limit alone lets a server that drips a byte now and then hold the operation
// lock for ever, so every request also ends by a deadline that grows with its size cap.
constexpr qint64 kRequestDeadlineBaseMs = 60000;
constexpr qint64 kMinimumTransferRate = 16384; // bytes per second
// The first automatic check comes ten seconds after construction and the timer then fires hourly,
// but onAutomaticCheckTimer checks only once a day has passed since lastCheck.
constexpr int kFirstCheckDelayMs = 10000;
constexpr int kCheckIntervalMs = 3600000;
constexpr qint64 kCheckPeriodSeconds = 86400;
// Covers the elevation prompt and the launcher, which exits once it has started the worker.
constexpr qint64 kElevationAnswerMs = 600000;

#ifdef ZYR_TESTING_HOOKS
// Testing builds read overrides from the environment; other builds return empty text, so every
// caller keeps its built-in value.
QString testOverride(const char *name)
{
    return qEnvironmentVariable(name);
}
#else
QString testOverride(const char *)
{
    return {};
}
#endif

// A positive whole number from a testing hook, else the fallback.
qint64 testNumber(const char *name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = testOverride(name).toLongLong(&ok);
    // Zero, negative or unparsable text gives the fallback, so "-5" or "abc" both yield fallback.
    return ok && value > 0 ? value : fallback;
}

int requestDeadlineMs(std::uint64_t sizeCap)
{
    const auto base = static_cast<std::uint64_t>(testNumber("ZYR_TEST_REQUEST_DEADLINE_BASE_MS", kRequestDeadlineBaseMs));
    const auto rate = static_cast<std::uint64_t>(testNumber("ZYR_TEST_MINIMUM_TRANSFER_RATE", kMinimumTransferRate));
    // Base time plus the time to move sizeCap at the minimum rate, split into quotient and
    // remainder so sizeCap * 1000 cannot overflow. For example, the 4194304-byte manifest cap at
    // 16384 B/s gives 60000 + 256000 = 316000 ms.
    const std::uint64_t ms = base + sizeCap / rate * 1000 + sizeCap % rate * 1000 / rate;
    // QTimer takes an int, so at the default rate a cap above about 35 GB saturates at INT_MAX.
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// The design's local application data folder is the XDG data home as Qt finds it. Qt takes a
// relative XDG_DATA_HOME or HOME as it stands (below the working directory) and an unset HOME
// as "/"; neither is a place for update state, so they give an empty result. Symbolic links
// on the way to the folder (a home on another disk, a linked data folder) are resolved here
// once, so that the rule against links applies only below it.
QString localDataDirectory()
{
    const QString xdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is refused outright, whatever HOME holds.
    if (!xdgDataHome.isEmpty() && !QDir::isAbsolutePath(xdgDataHome))
        return {};
    // HOME must be absolute when XDG_DATA_HOME is unset, and also in Qt's test mode.
    if ((xdgDataHome.isEmpty() || QStandardPaths::isTestModeEnabled())
        && !QDir::isAbsolutePath(qEnvironmentVariable("HOME")))
        return {};
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!QDir::isAbsolutePath(location))
        return {};
    std::error_code error;
    // weakly_canonical resolves links in the existing leading part and keeps a not yet existing
    // tail as written, so a data folder that is still missing does not make this fail.
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::path(QFile::encodeName(location).toStdString()), error);
    if (error || !resolved.is_absolute())
        return {};
    return QFile::decodeName(QByteArray::fromStdString(resolved.string()));
}

QStringList updateHosts()
{
    // A comma-separated list replaces both built-in servers; empty items are dropped, so "a,,b"
    // gives two hosts.
    const QString hosts = testOverride("ZYR_TEST_UPDATE_SERVERS");
    if (!hosts.isEmpty())
        return hosts.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return {QStringLiteral(ZYR_UPDATE_SERVER_PRIMARY), QStringLiteral(ZYR_UPDATE_SERVER_FALLBACK)};
}

QString applicationDirectory()
{
    const QString dir = testOverride("ZYR_TEST_APPLICATION_DIR");
    // The override is passed through fromNativeSeparators so later joins with '/' form one style
    // of path.
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : QDir::fromNativeSeparators(dir);
}

std::filesystem::path toPath(const QString &text)
{
    return std::filesystem::path(text.toStdWString());
}

// Why path may not be used for update state (a link on the way to it); empty when it may.
QString linkRefusal(const QString &path)
{
    // checkUpdatePath signals a refusal by throwing; its message becomes the text shown to the
    // user.
    try {
        zyr::update::checkUpdatePath(toPath(path));
        return QString();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace

UpdateController::UpdateController(QWidget *mainWindow_, QAction *updatesAction, std::function<bool()> canInstall_)
    : QObject(mainWindow_)
    , mainWindow(mainWindow_)
    , dialog(new QDialog(mainWindow_))
    , ui(new UpdateDialogUi)
    , settings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRUpdater"))
    , canInstall(std::move(canInstall_))
{
    Q_ASSERT(canInstall);
    buildUpdateDialog(ui, dialog);
    dialog->installEventFilter(this);

    appDir = applicationDirectory();
    // The id keys both the state folder and the settings group, so each installation directory
    // keeps its own state.
    const QString id = installationId(appDir);
    const QString dataDir = localDataDirectory();
    if (!dataDir.isEmpty()) {
        stateDir = QDir(dataDir).filePath(QStringLiteral("ZYRRacing/ZYRUpdater/") + id);
        // Never made through a link: every later step refuses the folder then, and nothing
        // may have been written elsewhere by that time.
        const QString blobs = stateDir + QLatin1Char('/') + QLatin1String(zyr::update::kBlobsDirName);
        if (linkRefusal(blobs).isEmpty())
            QDir().mkpath(blobs);
    }

    // Every later settings key lives in this installation's group; both checkboxes default to on.
    settings.beginGroup(id);
    ui->automaticCheck->setChecked(settings.value(QStringLiteral("automaticCheck"), true).toBool());
    ui->automaticDownload->setChecked(settings.value(QStringLiteral("automaticDownload"), true).toBool());

    ui->progress->hide();
    ui->install->setEnabled(false);
    ui->download->setEnabled(false);

    if (updatesAction != nullptr)
        connect(updatesAction, &QAction::triggered, this, &UpdateController::showDialog);
    connect(ui->check, &QPushButton::clicked, this, [this] { checkForUpdates(true); });
    connect(ui->download, &QPushButton::clicked, this, &UpdateController::download);
    connect(ui->install, &QPushButton::clicked, this, &UpdateController::installAndRestart);
    connect(ui->later, &QPushButton::clicked, dialog, &QDialog::hide);
    connect(ui->automaticCheck, &QCheckBox::toggled, this,
            [this](bool on) { settings.setValue(QStringLiteral("automaticCheck"), on); });
    connect(ui->automaticDownload, &QCheckBox::toggled, this,
            [this](bool on) { settings.setValue(QStringLiteral("automaticDownload"), on); });

    // When the deadline fires it aborts whichever reply is current; the finished handler then sees
    // the abort as an error and treats it as a failing server.
    requestDeadline.setSingleShot(true);
    connect(&requestDeadline, &QTimer::timeout, this, [this] {
        if (QNetworkReply *overdue = reply.data(); overdue != nullptr)
            overdue->abort();
    });
    helperDeadline.setSingleShot(true);
    connect(&helperDeadline, &QTimer::timeout, this, &UpdateController::onElevationHelperDeadline);

    // configured becomes true only when a state folder exists and the installed manifest verifies;
    // otherwise the Check button stays disabled and every check returns early.
    try {
        if (stateDir.isEmpty())
            throw std::runtime_error("No local data folder");
        installed = zyr::update::verifySignedManifest(
            zyr::update::readFileLimited(toPath(appDir) / zyr::update::kInstalledManifest, kStateFileLimit), false);
        // Any product other than the suite uses the viewer channel; each host gives one base URL,
        // tried in list order through mirrorIndex.
        const QString channel = installed.product == zyr::update::kSuiteProduct ? QStringLiteral("suite")
                                                                                 : QStringLiteral("viewer");
        for (const QString &host : updateHosts())
            baseUrls.append(QStringLiteral("https://") + host + QStringLiteral("/updates/windows/") + channel
                            + QLatin1Char('/'));
        configured = true;
    } catch (const std::exception &) {
        ui->status->setText(tr("Automatic updates are not configured for this build. Install a signed release to enable them."));
        ui->check->setEnabled(false);
    }

    // The single delayed call and the hourly timer both go through the same daily gate in
    // onAutomaticCheckTimer.
    QTimer::singleShot(kFirstCheckDelayMs, this, &UpdateController::onAutomaticCheckTimer);
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &UpdateController::onAutomaticCheckTimer);
    timer->start(kCheckIntervalMs);

    const QStringList arguments = QCoreApplication::arguments();
    // A token must follow --zyr-update-result and pass isValidUpdateToken; otherwise nothing is
    // shown. The result waits until the event loop runs.
    const qsizetype at = arguments.indexOf(QStringLiteral("--zyr-update-result"));
    if (at >= 0 && at + 1 < arguments.size() && zyr::update::isValidUpdateToken(arguments.at(at + 1).toStdWString())) {
        const QString token = arguments.at(at + 1);
        QTimer::singleShot(0, this, [this, token] { showUpdateResult(token); });
    }
}

UpdateController::~UpdateController()
{
    if (QNetworkReply *inFlight = reply.data(); inFlight != nullptr) {
        // Disconnecting first keeps the abort's finished signal from reaching handlers of a
        // controller that is being destroyed.
        inFlight->disconnect(this);
        inFlight->abort();
    }
    // Nobody is left to start the restart watcher: an unanswered elevation prompt goes too.
    if (helper)
        ::kill(helper->pid(), SIGTERM);
    saveFile.reset();
    delete lock;
    delete ui;
}

QString UpdateController::installationId(const QString &applicationDirectory)
{
    // Case is folded before hashing, so the same folder spelt with other case gives one id. The
    // first 24 hex digits of the SHA-256 form the id.
    const QByteArray digest = QCryptographicHash::hash(applicationDirectory.toLower().toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(24));
}

bool UpdateController::eventFilter(QObject *watched, QEvent *event)
{
    // The dialog's texts are rebuilt on a language switch, and the event still goes on to the
    // default filter.
    if (watched == dialog && event->type() == QEvent::LanguageChange)
        retranslateUpdateDialog(ui, dialog);
    return QObject::eventFilter(watched, event);
}

void UpdateController::showDialog()
{
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void UpdateController::takeOperationLock()
{
    // An earlier lock object is dropped first, so a second take never leaves two.
    delete lock;
    lock = nullptr;
    const QString path = stateDir + QStringLiteral("/operation.lock");
    if (const QString refusal = linkRefusal(path); !refusal.isEmpty()) {
        reportFailure(refusal);
        return;
    }
    lock = new QLockFile(path);
    // Age alone never makes this lock stale, so a long download keeps it.
    lock->setStaleLockTime(0);
    // tryLock(0) fails at once instead of waiting. reportFailure then also drops the lock object,
    // as it does on a link refusal, so callers see operationLocked() false.
    if (!lock->tryLock(0))
        reportFailure(tr("The other application is already checking or downloading an update."));
}

bool UpdateController::operationLocked() const
{
    // Callers test this right after takeOperationLock to learn whether they may go on.
    return lock != nullptr && lock->isLocked();
}

QNetworkRequest UpdateController::makeUpdateRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // Redirects may stay on the same origin only, so a redirect cannot move a request to another
    // host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setRawHeader("User-Agent", "ZYRUpdater/1");
    const QString testCa = testOverride("ZYR_TEST_UPDATE_CA");
    if (!testCa.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        // A testing build may add a PEM CA file to the trusted set; the system CAs stay trusted
        // too.
        ssl.addCaCertificates(testCa, QSsl::Pem);
        request.setSslConfiguration(ssl);
    }
    return request;
}

QString UpdateController::baseUrl() const
{
    // mirrorIndex must be below baseUrls.size(); each caller that advances it checks this before
    // fetching again.
    return baseUrls.at(mirrorIndex);
}

void UpdateController::setButtonsBusy()
{
    ui->check->setEnabled(false);
    ui->download->setEnabled(false);
    ui->install->setEnabled(false);
}

void UpdateController::checkForUpdates(bool interactive_)
{
    // Returns quietly when updates are unconfigured or another operation runs, without touching
    // the lock.
    if (!configured || busy)
        return;
    // interactive decides whether failures and "latest version" results open the dialog.
    interactive = interactive_;
    takeOperationLock();
    if (!operationLocked())
        return;
    busy = true;
    ready = false;
    // The previous offer is cleared, and the check starts again at the first server.
    available = zyr::update::Manifest();
    mirrorIndex = 0;
    setButtonsBusy();
    ui->status->setText(tr("Checking for updates..."));
    fetchLatest();
}

void UpdateController::fetchLatest()
{
    QNetworkReply *r = network.get(makeUpdateRequest(QUrl(baseUrl() + QStringLiteral("latest.zyrupdate"))));
    reply = r;
    // By default the manifest request gets 316000 ms before it is aborted.
    requestDeadline.start(requestDeadlineMs(static_cast<std::uint64_t>(kManifestReplyLimit)));
    auto buffer = std::make_shared<QByteArray>();
    // Each chunk goes into a buffer shared with the finished lambda, so the data lives as long as
    // either connection needs it.
    connect(r, &QNetworkReply::readyRead, this, [r, buffer] {
        buffer->append(r->readAll());
        if (buffer->size() > kManifestReplyLimit)
            r->abort();
    });
    connect(r, &QNetworkReply::finished, this, [this, r, buffer] { onManifestReply(r, *buffer); });
}

void UpdateController::onManifestReply(QNetworkReply *finished, const QByteArray &received)
{
    requestDeadline.stop();
    QByteArray buffer = received;
    // Bytes still unread at finish are appended; an aborted reply is closed, so isOpen skips the
    // read.
    if (finished->isOpen())
        buffer.append(finished->readAll());
    // deleteLater keeps the reply usable for the rest of this handler.
    finished->deleteLater();
    try {
        // A network error, including an abort for size or deadline, a non-200 status or an
        // oversized body counts as this server failing.
        if (finished->error() != QNetworkReply::NoError
            || finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200
            || buffer.size() > kManifestReplyLimit)
            throw std::runtime_error("Update server is unavailable");
        const zyr::update::Manifest m = zyr::update::verifySignedManifest(buffer.toStdString(), true);
        // A release for another product, or with an older suite or viewer version, is refused like
        // a failed server, which moves the check on to the next one.
        if (m.product != installed.product || zyr::update::compareVersions(m.version, installed.version) < 0
            || zyr::update::compareVersions(m.viewerVersion, installed.viewerVersion) < 0)
            throw std::runtime_error("Release does not match the installed product");
        // lastCheck is saved only after a verified, matching manifest, so a failed check is tried
        // again at the next hourly tick.
        settings.setValue(QStringLiteral("lastCheck"), QDateTime::currentSecsSinceEpoch());
        // The sequence, not the version, decides whether the release is new: an equal or lower
        // sequence means up to date.
        if (m.sequence <= installed.sequence) {
            ui->status->setText(tr("You have the latest version."));
            finishOperation();
            return;
        }
        available = m;
        // The exact text is kept; onPlanFinished caches it, and installSteps compares the cache
        // with it byte for byte.
        manifestText = QString::fromUtf8(buffer);
        ui->notes->setPlainText(QString::fromStdString(m.notes));
        if (m.product == zyr::update::kViewerProduct)
            ui->status->setText(tr("Available: ZYRLogViewer %1").arg(QString::fromStdString(m.viewerVersion)));
        else
            ui->status->setText(tr("Available: Quarvel %1, ZYRLogViewer %2")
                                    .arg(QString::fromStdString(m.version), QString::fromStdString(m.viewerVersion)));
        // finishOperation frees the lock and clears busy first, since download returns early while
        // busy and takes the lock again itself.
        finishOperation();
        if (ui->automaticDownload->isChecked()) {
            download();
        } else if (interactive
                   || settings.value(QStringLiteral("notifiedSequence")).toULongLong() != m.sequence
                   || !settings.contains(QStringLiteral("notifiedSequence"))) {
            settings.setValue(QStringLiteral("notifiedSequence"), QVariant::fromValue<qulonglong>(m.sequence));
            showDialog();
        }
    } catch (const std::exception &error) {
        // A failure moves on to the next server and fetches again; after the last server, that
        // server's error is reported.
        ++mirrorIndex;
        if (mirrorIndex >= baseUrls.size())
            reportFailure(QString::fromUtf8(error.what()));
        else
            fetchLatest();
    }
}

void UpdateController::download()
{
    // Nothing is done without an offered release, and busy keeps a second download from starting.
    if (busy || available.files.empty())
        return;
    takeOperationLock();
    if (!operationLocked())
        return;
    busy = true;
    ready = false;
    nextFileIndex = 0;
    doneBytes = 0;
    totalBytes = 0;
    // Only a check resets the server; after every server failed, start over at the first.
    if (mirrorIndex >= baseUrls.size())
        mirrorIndex = 0;
    setButtonsBusy();
    ui->status->setText(tr("Preparing download..."));
    // A 0..0 range shows the bar as busy while planning runs.
    ui->progress->setRange(0, 0);
    ui->progress->show();

    auto *watcher = new QFutureWatcher<PlanResult>(this);
    connect(watcher, &QFutureWatcher<PlanResult>::finished, this, [this, watcher] {
        PlanResult result = watcher->result();
        watcher->deleteLater();
        onPlanFinished(std::move(result));
    });
    // planDownload is static and receives copies of the manifest and the paths, so the worker
    // thread touches no controller state.
    watcher->setFuture(QtConcurrent::run(&UpdateController::planDownload, available, appDir.toStdWString(),
                                         stateDir.toStdWString()));
}

UpdateController::PlanResult UpdateController::planDownload(zyr::update::Manifest manifest, std::wstring appDirectory,
                                                            std::wstring stateDirectory)
{
    try {
        const std::filesystem::path app(appDirectory);
        const std::filesystem::path blobs = std::filesystem::path(stateDirectory) / zyr::update::kBlobsDirName;
        std::vector<zyr::update::File> list;
        for (const zyr::update::File &file : manifest.files) {
            // The runtime installer is skipped when the installed runtime is at least as new as
            // the release's.
            if (file.path == zyr::update::kRuntimeInstallerPath
                && zyr::update::compareVersions(zyr::update::installedVcRuntimeVersion(), manifest.runtime) >= 0)
                continue;
            // Files already installed, or already kept as a matching blob, are not fetched again,
            // so a resumed download fetches only what is missing.
            if (zyr::update::fileMatches(app / file.path, file))
                continue;
            if (zyr::update::fileMatches(blobs / (file.sha256 + ".bin"), file))
                continue;
            list.push_back(file);
        }
        // A PlanResult holds either the list and an empty error, or an empty list and the error
        // text.
        return {std::move(list), std::string()};
    } catch (const std::exception &error) {
        return {{}, error.what()};
    }
}

void UpdateController::onPlanFinished(PlanResult result)
{
    if (!result.second.empty()) {
        reportFailure(QString::fromStdString(result.second));
        return;
    }
    pending = std::move(result.first);
    // totalBytes counts only files still to fetch, so the bar runs from 0 to 100 over this
    // download alone.
    for (const zyr::update::File &file : pending)
        totalBytes += static_cast<std::int64_t>(file.size);
    try {
        // The release manifest is cached before any blob, so installSteps and showUpdateResult can
        // later read the release these blobs belong to.
        zyr::update::writeStateFile(toPath(stateDir) / zyr::update::kReleaseManifest, manifestText.toUtf8().toStdString());
    } catch (const std::exception &error) {
        reportFailure(QString::fromUtf8(error.what()));
        return;
    }
    ui->progress->setRange(0, 100);
    downloadNextBlob();
}

void UpdateController::downloadNextBlob()
{
    // Reached after the last blob, or at once when planning found nothing to fetch.
    if (nextFileIndex == pending.size()) {
        ready = true;
        ui->status->setText(tr("The update is ready. Restart to install it."));
        ui->progress->setValue(100);
        finishOperation();
        // Same rule as for the offer: an interactive run or a new readySequence opens the dialog,
        // and contains covers sequence 0.
        if (interactive || settings.value(QStringLiteral("readySequence")).toULongLong() != available.sequence
            || !settings.contains(QStringLiteral("readySequence"))) {
            settings.setValue(QStringLiteral("readySequence"), QVariant::fromValue<qulonglong>(available.sequence));
            showDialog();
        }
        // Unattended runs of a testing build press "Update and restart" for the user.
        if (const qint64 delay = testNumber("ZYR_TEST_PRESS_UPDATE_AND_RESTART_MS", 0); delay > 0)
            QTimer::singleShot(static_cast<int>(std::min<qint64>(delay, INT_MAX)), ui->install, &QPushButton::click);
        return;
    }
    const zyr::update::File file = pending.at(nextFileIndex);
    // blobReceived counts this blob only, while doneBytes holds the finished blobs for the
    // progress bar.
    blobReceived = 0;
    const QString blob = stateDir + QLatin1Char('/') + QLatin1String(zyr::update::kBlobsDirName) + QLatin1Char('/')
        + QString::fromStdString(file.sha256) + QStringLiteral(".bin");
    // The check after the download would refuse a link too, but only once the blob was
    // written wherever the link leads.
    if (const QString refusal = linkRefusal(blob); !refusal.isEmpty()) {
        reportFailure(refusal);
        return;
    }
    // A new writer is made for each attempt, so a retry on another server replaces the one that
    // failed.
    saveFile = std::make_unique<zyr::platform::WholeFileWriter>(blob);
    if (!saveFile->open()) {
        reportFailure(saveFile->errorString());
        return;
    }
    ui->status->setText(tr("Downloading update (%1 of %2)...")
                            .arg(QString::number(nextFileIndex + 1), QString::number(pending.size())));
    QNetworkReply *r = network.get(makeUpdateRequest(
        QUrl(baseUrl() + QStringLiteral("blobs/") + QString::fromStdString(file.sha256) + QStringLiteral(".bin"))));
    reply = r;
    // The deadline grows with the blob's size; for example, 1048576 bytes give 60000 + 64000 ms.
    requestDeadline.start(requestDeadlineMs(file.size));
    // Both lambdas copy file, so the handlers keep the expected size and hash whatever happens to
    // pending.
    connect(r, &QNetworkReply::readyRead, this, [this, file] { onBlobReadyRead(file); });
    connect(r, &QNetworkReply::finished, this, [this, file] { onBlobFinished(file); });
}

bool UpdateController::onBlobReadyRead(const zyr::update::File &file)
{
    // Runs from readyRead and again from onBlobFinished; it does nothing once the reply or the
    // writer is gone, or the reply is closed.
    if (!reply || saveFile == nullptr || !reply->isOpen())
        return false;
    // An error page is not part of the blob; the reply fails on its status when it finishes.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
        reply->readAll();
        return true;
    }
    const QByteArray bytes = reply->readAll();
    if (bytes.isEmpty())
        return true;
    blobReceived += bytes.size();
    // More bytes than the manifest size, or a failed write, aborts the reply; onBlobFinished then
    // sees the abort error.
    if (static_cast<std::uint64_t>(blobReceived) > file.size || !saveFile->write(bytes)) {
        reply->abort();
        return false;
    }
    // Progress covers the finished blobs plus this one; for example, 3 MB done of 12 MB in total
    // gives 25.
    ui->progress->setValue(totalBytes == 0 ? 0 : static_cast<int>((doneBytes + blobReceived) * 100 / totalBytes));
    return true;
}

void UpdateController::onBlobFinished(const zyr::update::File &file)
{
    // The current reply pointer is used rather than a captured one, so a finish arriving after
    // finishOperation has cleared reply does nothing.
    QNetworkReply *finished = reply;
    if (finished == nullptr || saveFile == nullptr)
        return;
    requestDeadline.stop();
    // Drains bytes that arrived with the finish before the size and status checks below.
    onBlobReadyRead(file);
    finished->deleteLater();
    // An abort, a non-200 status, or a byte count short of or beyond the manifest size all count
    // as the server's fault.
    const bool failed = finished->error() != QNetworkReply::NoError
        || finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200
        || static_cast<std::uint64_t>(blobReceived) != file.size;
    // The disk, not the server, refused the blob: another server would meet the same refusal.
    if (saveFile->failed()) {
        reportFailure(saveFile->errorString());
        return;
    }
    // The same blob is tried again on the next server, and earlier blobs stay done.
    if (failed) {
        saveFile.reset();
        ++mirrorIndex;
        if (mirrorIndex < baseUrls.size())
            downloadNextBlob();
        else
            reportFailure(tr("The download was interrupted. You can retry later."));
        return;
    }
    // Only a completely received blob is committed; its content is then checked again on disk
    // against the manifest entry.
    if (!saveFile->commit()) {
        reportFailure(saveFile->errorString());
        return;
    }
    bool matches = false;
    try {
        matches = zyr::update::fileMatches(toPath(saveFile->fileName()), file);
    } catch (const std::exception &error) {
        reportFailure(QString::fromUtf8(error.what()));
        return;
    }
    if (!matches) {
        reportFailure(QStringLiteral("Downloaded file failed SHA-256 verification"));
        return;
    }
    saveFile.reset();
    // The next pending file is fetched from the same server that delivered this one.
    doneBytes += static_cast<std::int64_t>(file.size);
    ++nextFileIndex;
    downloadNextBlob();
}

void UpdateController::onAutomaticCheckTimer()
{
    const qint64 lastCheck = settings.value(QStringLiteral("lastCheck"), 0).toLongLong();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!configured || !ui->automaticCheck->isChecked())
        return;
    // A check runs when a day has passed since lastCheck, or when the clock now lies before it. A
    // missing lastCheck reads as 0, so the first tick checks at once.
    if (now - lastCheck >= kCheckPeriodSeconds || now < lastCheck)
        checkForUpdates(false);
}

void UpdateController::reportFailure(const QString &message)
{
    // A failure always leaves nothing ready to install, and the dialog opens only for interactive
    // operations.
    ready = false;
    ui->status->setText(tr("Update failed: %1").arg(message));
    ui->progress->hide();
    finishOperation();
    if (interactive)
        showDialog();
}

void UpdateController::finishOperation()
{
    busy = false;
    // reply is only forgotten here, not deleted; each finished handler schedules its own
    // deleteLater.
    reply = nullptr;
    requestDeadline.stop();
    saveFile.reset();
    delete lock;
    lock = nullptr;
    enableButtons();
}

void UpdateController::enableButtons()
{
    ui->check->setEnabled(configured);
    // Download stays enabled while an offer exists but is not ready; Install is enabled only once
    // every blob has verified.
    ui->download->setEnabled(!available.files.empty() && !ready);
    ui->install->setEnabled(ready);
}

void UpdateController::showUpdateResult(const QString &token)
{
    // The release handed over under this id, as installSteps recorded it; without that record
    // the cached release, which is what was handed over unless a later download replaced it.
    std::string handedOver;
    if (settings.value(QStringLiteral("handOverId")).toString() == token) {
        handedOver = settings.value(QStringLiteral("handOverRelease")).toString().toStdString();
    } else if (!stateDir.isEmpty()) {
        try {
            handedOver = zyr::update::sha256Bytes(
                zyr::update::readFileLimited(toPath(stateDir) / zyr::update::kReleaseManifest, kStateFileLimit));
        } catch (const std::exception &) {
        }
    }
    // readUpdateResult weighs the token's result against the handed-over release hash, which stays
    // empty when neither source could be read.
    const zyr::update::UpdateResult result = zyr::update::readUpdateResult(toPath(appDir), token.toStdString(), handedOver);
    const QString text = QString::fromUtf8(result.text.data(), static_cast<qsizetype>(result.text.size()));
    switch (result.outcome) {
    // A clean install shows nothing; every other outcome sets a status text and opens the dialog.
    case zyr::update::UpdateOutcome::Installed:
        return;
    case zyr::update::UpdateOutcome::InstalledWithWarning:
        ui->status->setText(tr("The update was installed, but a later step failed.\n%1").arg(text));
        break;
    case zyr::update::UpdateOutcome::InstalledWithoutResult:
        ui->status->setText(tr("The update was installed, but the updater was interrupted before it finished."));
        break;
    case zyr::update::UpdateOutcome::NotInstalled:
        ui->status->setText(tr("The update could not be installed. Your previous version was preserved.\n%1").arg(text));
        break;
    case zyr::update::UpdateOutcome::Interrupted:
        ui->status->setText(tr("The update was interrupted. The previous installation has been restored."));
        break;
    case zyr::update::UpdateOutcome::Unknown:
        if (text.isEmpty())
            ui->status->setText(tr("The update was interrupted, and whether it was installed cannot be told."));
        else
            ui->status->setText(
                tr("The updater reported a failure, but whether the update was installed cannot be told.\n%1").arg(text));
        break;
    }
    showDialog();
}

void UpdateController::installAndRestart()
{
    if (!ready || busy)
        return;
    // Asked before any lock is taken, so a refusal leaves no state behind.
    if (!canInstall()) {
        QMessageBox::information(dialog, tr("Application updates"),
                                 tr("Finish device operations and disconnect devices before updating the applications."),
                                 QMessageBox::Ok);
        return;
    }
    takeOperationLock();
    if (!operationLocked())
        return;
    try {
        installSteps();
    } catch (const std::exception &error) {
        reportFailure(QString::fromUtf8(error.what()));
    }
}

void UpdateController::installSteps()
{
    // The cached manifest must still verify and must equal, byte for byte, the text this session
    // fetched; a cache replaced since then is refused.
    const std::string text = zyr::update::readFileLimited(toPath(stateDir) / zyr::update::kReleaseManifest, kStateFileLimit);
    zyr::update::verifySignedManifest(text, true);
    if (text != manifestText.toUtf8().toStdString())
        throw std::runtime_error("The cached release changed. Check for updates again.");

    const QString updater = appDir + QLatin1Char('/') + QLatin1String(zyr::update::kUpdaterExe);
    const zyr::update::File *entry = nullptr;
    for (const zyr::update::File &file : installed.files) {
        if (file.path == zyr::update::kUpdaterExe) {
            entry = &file;
            break;
        }
    }
    // The updater that will run must match its entry in the installed manifest, or nothing is
    // started.
    if (entry == nullptr || !zyr::update::fileMatches(toPath(updater), *entry))
        throw std::runtime_error("Installed updater failed verification");

    // Id128 gives 32 hex digits without braces; the id names the watcher copy and the probe file
    // and goes into the hand-over arguments.
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    const QString watcher = stateDir + QStringLiteral("/watch-") + id + QStringLiteral(".exe");
    // The copy in the state folder is checked again before it is used as the restart watcher.
    if (!QFile::copy(updater, watcher) || !zyr::update::fileMatches(toPath(watcher), *entry))
        throw std::runtime_error("Cannot prepare restart watcher");
    handOverId = id;
    watcherPath = watcher;

    const QString releaseHash = QString::fromStdString(zyr::update::sha256Bytes(text));
    // The parameters take the form --apply "<state folder>" <id> <release hash>, with only the
    // folder quoted.
    const std::wstring parameters = L"--apply " + zyr::update::quoteArgument(stateDir.toStdWString()) + L" "
        + id.toStdWString() + L" " + releaseHash.toStdWString();
    // Kept for the restarted application: when the updater leaves no result, the installed
    // manifest tells whether this release went in.
    settings.setValue(QStringLiteral("handOverId"), id);
    settings.setValue(QStringLiteral("handOverRelease"), releaseHash);
    // sync puts the hand-over record on disk before any process starts, since this process may end
    // soon after.
    settings.sync();

    QFile probe(appDir + QStringLiteral("/.write-probe-") + id);
    bool elevate = true;
    // NewOnly refuses an existing file, and any failure to create the probe means the updater
    // needs elevation.
    if (probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        probe.close();
        probe.remove();
        elevate = false;
    }

    zyr::platform::os::Process started;
    try {
        const std::filesystem::path workingDir = std::filesystem::current_path();
        if (elevate)
            started = zyr::platform::os::startProcess(
                zyr::update::elevationHelper(), zyr::update::quoteArgument(updater.toStdWString()) + L" " + parameters,
                workingDir, false);
        else
            started = zyr::platform::os::startProcess(toPath(updater), parameters, workingDir, false);
    } catch (const std::exception &) {
        // A failure to start means nothing was handed over; the operation lock is freed through
        // reportFailure.
        reportFailure(tr("Update installation was cancelled or could not be started."));
        return;
    }
    if (elevate)
        waitForElevationHelper(std::move(started));
    else
        startWatcherAndClose();
}

// The elevation helper runs the updater itself and reports a refused authorisation, or the
// launcher's failure, through its exit code, known only once it ends: the window stays live
// meanwhile and only 0 counts as started.
void UpdateController::waitForElevationHelper(zyr::platform::os::Process process)
{
    // busy and the disabled buttons keep new operations out while the prompt is open, and the
    // operation lock stays held.
    helper = std::make_unique<zyr::platform::os::Process>(std::move(process));
    busy = true;
    setButtonsBusy();
    ui->status->setText(tr("Waiting for permission to install the update..."));
    ui->progress->setRange(0, 0);
    ui->progress->show();
    // A read notifier on the helper's descriptor calls onElevationHelperFinished, which confirms
    // with wait(0) that the helper really ended.
    helperNotifier = new QSocketNotifier(static_cast<qintptr>(helper->descriptor()), QSocketNotifier::Read, this);
    connect(helperNotifier, &QSocketNotifier::activated, this, &UpdateController::onElevationHelperFinished);
    // By default ten minutes are allowed for the prompt and the launcher.
    helperDeadline.start(static_cast<int>(testNumber("ZYR_TEST_ELEVATION_ANSWER_MS", kElevationAnswerMs)));
}

void UpdateController::onElevationHelperFinished()
{
    // A wake-up before the helper has ended, or one after the deadline dropped helper, changes
    // nothing.
    if (!helper || !helper->wait(0))
        return;
    // The exit code is read before endElevationWait resets helper.
    const int code = helper->exitCode();
    endElevationWait();
    if (code != 0) {
        reportFailure(elevationFailure(code));
        return;
    }
    // On success busy is cleared and the buttons restored before the watcher starts and the window
    // closes; a throw there is reported instead.
    busy = false;
    ui->progress->hide();
    enableButtons();
    try {
        startWatcherAndClose();
    } catch (const std::exception &error) {
        reportFailure(QString::fromUtf8(error.what()));
    }
}

void UpdateController::onElevationHelperDeadline()
{
    if (helper) {
        // Still our unreaped child, so the id cannot belong to another process yet.
        ::kill(helper->pid(), SIGTERM);
        // Reaped once it has gone, so that it leaves no zombie behind for the application's life.
        auto ending = std::make_shared<zyr::platform::os::Process>(std::move(*helper));
        // This notifier and its lambda keep the ending process alive until wait(0) succeeds, then
        // disable and delete themselves.
        auto *notifier = new QSocketNotifier(static_cast<qintptr>(ending->descriptor()), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [notifier, ending] {
            if (!ending->wait(0))
                return;
            notifier->setEnabled(false);
            notifier->deleteLater();
        });
    }
    endElevationWait();
    // The deadline counts as a cancelled installation, which also frees the operation lock.
    reportFailure(tr("Update installation was cancelled or could not be started."));
}

void UpdateController::endElevationWait()
{
    helperDeadline.stop();
    // Deleting the notifier before helper.reset() keeps it from watching a descriptor that is no
    // longer owned.
    delete helperNotifier;
    helperNotifier = nullptr;
    helper.reset();
}

// The launcher writes why it failed before starting the worker into the result file of the
// update id when it can; otherwise only the exit code tells.
QString UpdateController::elevationFailure(int exitCode) const
{
    try {
        const std::string text = zyr::update::readFileLimited(
            zyr::update::resultFilePath(toPath(appDir), handOverId.toStdString()), kStateFileLimit);
        if (!text.empty())
            return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const std::exception &) {
    }
    // Exit codes 126 and 127, the usual codes for a command that cannot run or is not found, get
    // the cancelled text; any other code is shown as a number.
    if (exitCode == 126 || exitCode == 127)
        return tr("Update installation was cancelled or could not be started.");
    return tr("The updater ended with exit code %1 before the installation started.").arg(exitCode);
}

void UpdateController::startWatcherAndClose()
{
    // The watcher gets the installation folder, the hand-over id and this executable's file name,
    // and runs with the state folder as its working directory.
    const QStringList watcherArguments{QStringLiteral("--watch"), appDir, handOverId,
                                       QFileInfo(QCoreApplication::applicationFilePath()).fileName()};
    if (!QProcess::startDetached(watcherPath, watcherArguments, stateDir))
        throw std::runtime_error("Cannot start restart watcher");

    dialog->hide();
    // The main window may refuse to close; the application is quit only when the window actually
    // went away.
    mainWindow->close();
    if (!mainWindow->isVisible())
        QCoreApplication::quit();
}
