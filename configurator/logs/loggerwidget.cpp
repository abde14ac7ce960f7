/*
 * Drives the logger page: it lists the sessions on the device and the archives in the log
 * directory, reads sessions from the device one at a time, and saves each one as an archive with
 * an optional CSV twin. Requests go out through the readLog signal, and answers come back through
 * logSessionNumberReceived, logStatus and logDataReceived. A read moves m_state from Idle to
 * Requested to Streaming and back to Idle in endRead, while a single-shot silence timer, restarted
 * on each word from the device, ends a read that goes quiet. The queue lives in the device list
 * itself as kQueuedRole data, and readNextLogInQueue starts the first queued item after each read
 * ends.
 */
#include "loggerwidget.h"
#include "ui_loggerwidget.h"

#include "logfiles.h"

#include <QColor>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>

namespace {

// The CSV choice and the log directory are both stored under this organization and application
// pair.
constexpr auto kOrganization = "ZYRRacing";
constexpr auto kApplication = "ZYRLimiter";
constexpr auto kLogsDirKey = "logs_dir";
constexpr auto kCsvExportKey = "csv_export";

// A device stores far fewer sessions; a wider range is garbage that would freeze the page.
constexpr std::uint32_t kMaxListedSessions = 65536;

// Only the low byte of a status's phase is compared with these values; a status with any other
// value is dropped.
enum class Phase : std::uint32_t { Start = 1, Progress = 2, Done = 3 };

// A device streams a session in a steady flow of notifications and starts within a second or
// two of the request; this long without a word from it means the read is dead.
constexpr int kSilenceTimeoutMs = 15000;
// Requests in all for a session that the device keeps answering with another one.
constexpr int kMaxReadAttempts = 3;

// In builds with test hooks, a positive value in the environment variable replaces the 15 s
// time-out.
int silenceTimeoutMs()
{
#ifdef ZYR_TESTING_HOOKS
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("ZYR_TEST_LOG_READ_TIMEOUT_MS", &ok);
    if (ok && ms > 0)
        return ms;
#endif
    return kSilenceTimeoutMs;
}

// Session 0 cannot be read: a request for it is the request for the session range.
bool readableSession(const QListWidgetItem* item, std::uint32_t* number = nullptr)
{
    // Accepts only text that is exactly a decimal number other than 0, e.g. "12" passes, while
    // "012", the placeholder text and "0" fail.
    bool ok = false;
    const std::uint32_t n = item->text().toUInt(&ok, 10);
    if (number)
        *number = n;
    return ok && n != 0 && item->text() == QString::number(n);
}

QSettings logSettings()
{
    return QSettings(QLatin1String(kOrganization), QLatin1String(kApplication));
}

int clampedInt(std::uint64_t value)
{
    // Values above INT_MAX become INT_MAX, so the progress bar never receives a negative value
    // from a wrapped cast.
    return static_cast<int>(std::min<std::uint64_t>(value, INT_MAX));
}

QString hexText(std::uint32_t value)
{
    return QString::number(value, 16);
}

} // namespace

// Compares the numbers before the first space, so "10 (not complete race)" sorts after "9"; when
// either text has no leading number, plain text order decides.
bool NumericSortWidgetItem::operator<(const QListWidgetItem& other) const
{
    bool ok = false;
    bool otherOk = false;
    const double mine = text().section(u' ', 0, 0).toDouble(&ok);
    const double theirs = other.text().section(u' ', 0, 0).toDouble(&otherOk);
    if (ok && otherOk)
        return mine < theirs;
    return QListWidgetItem::operator<(other);
}

LoggerWidget::LoggerWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LoggerWidget>())
{
    ui->setupUi(this);
    // Added here, not in the form, so that retranslating the form never touches session numbers.
    ui->lwDeviceLogs->addItem(placeholderText());

    connect(ui->pbReadLogCount, &QPushButton::clicked, this, &LoggerWidget::readLogNumber);
    connect(ui->pbReadAllLogs, &QPushButton::clicked, this, &LoggerWidget::readAllLogs);
    connect(ui->pbReadNewLogs, &QPushButton::clicked, this, &LoggerWidget::readNewLogs);
    connect(ui->pbClearLogs, &QPushButton::clicked, this, &LoggerWidget::clearLogs);
    connect(ui->pbSelectDirectory, &QPushButton::clicked, this, &LoggerWidget::selectLogDirectory);
    connect(ui->pbReadSelected, &QPushButton::clicked, this, &LoggerWidget::readSelected);
    connect(ui->lwReadLogs, &QListWidget::itemSelectionChanged, this, &LoggerWidget::logSelected);
    connect(ui->lwReadLogs, &QListWidget::itemDoubleClicked, this, &LoggerWidget::openLog);
    // The timer fires once per silence and is restarted by each request, status and data chunk of
    // the session being read.
    m_silence.setSingleShot(true);
    m_silence.setInterval(silenceTimeoutMs());
    connect(&m_silence, &QTimer::timeout, this, &LoggerWidget::readTimedOut);

    qDebug().nospace() << "Size of s_CommonLogData = " << sizeof(s_CommonLogData);

    QSettings settings = logSettings();
    // The CSV choice is read here and written back in the destructor; the directory is written
    // only when the user picks a new one.
    ui->cbCSVExport->setChecked(settings.value(QLatin1String(kCsvExportKey), false).toBool());
    logDirectory = settings.value(QLatin1String(kLogsDirKey)).toString();
    if (logDirectory.isEmpty())
        logDirectory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/ZYRLogger/logs");
    ui->leLogDir->setText(QDir::toNativeSeparators(logDirectory));
    // The progress bar stays hidden until a Start status arrives for the session requested.
    ui->pbLoading->hide();
}

LoggerWidget::~LoggerWidget()
{
    logSettings().setValue(QLatin1String(kCsvExportKey), ui->cbCSVExport->isChecked());
}

QString LoggerWidget::placeholderText()
{
    return tr("Click \"Read what's on the device\"");
}

void LoggerWidget::connectedToLimiter(QString name)
{
    // The directory is listed again, because the listing depends on the device name.
    deviceName = name;
    readLogDirectory(logDirectory);
}

void LoggerWidget::readLogDirectory(QString directory)
{
    ui->lwReadLogs->clear();
    const QDir dir(directory);
    // A missing directory leaves the list empty.
    if (!dir.exists())
        return;
    // Hidden too: earlier writers kept a leading dot of the device name, which hides the file.
    const QStringList files = dir.entryList({QStringLiteral("*") + QLatin1String(kLogArchiveExtension)},
                                            QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files) {
        // File names that do not parse for this device name are skipped.
        const std::optional<LogFileName> name = parseLogFileName(file, deviceName);
        if (!name)
            continue;
        // Device names that differ only in characters made safe give the same file names; the
        // archive itself says whose it is. One that cannot be read or names no device is listed
        // by its file name.
        if (!deviceName.isEmpty()) {
            try {
                const QString owner = loadLogArchiveHeader(dir.filePath(file)).deviceName();
                // A file is dropped only when its archive names another device; an empty owner or
                // kLogNoDeviceName keeps it, and a read error is swallowed so the file stays
                // listed.
                if (owner != deviceName && !owner.isEmpty() && owner != QLatin1String(kLogNoDeviceName))
                    continue;
            } catch (const std::exception&) {
            }
        }
        // Shown text, e.g. "42 (not complete race) (2)"; the copy suffix appears only from the
        // second copy on.
        QString text = QString::number(name->session);
        if (name->unfinished)
            text += tr(" (not complete race)");
        if (name->copy > 1)
            text += QStringLiteral(" (%1)").arg(name->copy);
        auto* item = new NumericSortWidgetItem(text);
        // The file name is kept under kFileNameRole; selectedArchivePath and readNewLogs use it,
        // never the shown text.
        item->setData(kFileNameRole, file);
        ui->lwReadLogs->addItem(item);
    }
    // Descending numeric order puts the newest session first.
    ui->lwReadLogs->sortItems(Qt::DescendingOrder);
}

void LoggerWidget::logSessionNumberReceived(s_LogSessionNum sessionNumber)
{
    qDebug().nospace() << "session number: " << sessionNumber.last << " " << sessionNumber.first;
    // Any answer replaces the list and clears the placeholder state, even one with an empty range.
    ui->lwDeviceLogs->clear();
    m_devicePlaceholder = false;
    // A last below first means the device holds no sessions, and the list stays empty.
    if (sessionNumber.last < sessionNumber.first)
        return;
    // E.g. first 0 and last 100000 differ by 100000 ≥ 65536, so first becomes 100000 − 65535 =
    // 34465 and exactly 65536 items are listed.
    if (sessionNumber.last - sessionNumber.first >= kMaxListedSessions) {
        qWarning().nospace() << "Session range " << sessionNumber.first << " to " << sessionNumber.last
                             << " is too wide; only the newest " << kMaxListedSessions << " are listed";
        sessionNumber.first = sessionNumber.last - (kMaxListedSessions - 1);
    }
    // Counting down to first inclusive; the loop must not step below a first of 0.
    for (std::uint32_t n = sessionNumber.last;; --n) {
        ui->lwDeviceLogs->addItem(QString::number(n));
        if (n == sessionNumber.first)
            break;
    }
}

void LoggerWidget::setQueued(QListWidgetItem* item, bool queued)
{
    // The value 1 is what readNextLogInQueue and readTimedOut look for; the background shows the
    // mark to the user.
    item->setData(kQueuedRole, queued ? 1 : 0);
    item->setBackground(queued ? QColor(Qt::yellow) : QColor(Qt::white));
}

void LoggerWidget::setReadControlsEnabled(bool enabled)
{
    // Clearing logs and picking a directory stay available during a read.
    for (QPushButton* button : {ui->pbReadLogCount, ui->pbReadAllLogs, ui->pbReadNewLogs, ui->pbReadSelected})
        button->setEnabled(enabled);
}

QListWidgetItem* LoggerWidget::deviceItem(std::uint32_t session) const
{
    // Matches the whole text, so "1" never finds "12"; the first match is taken.
    const QList<QListWidgetItem*> found = ui->lwDeviceLogs->findItems(QString::number(session), Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.constFirst();
}

// Whether a new read may start now; the read buttons are disabled during a read, so a refusal
// here only meets callers that bypass them.
bool LoggerWidget::readingAllowed()
{
    if (m_state != ReadState::Idle) {
        qWarning().nospace() << "Log " << m_requested << " is being read; no other read starts before it ends";
        return false;
    }
    // m_devicePlaceholder is cleared by logSessionNumberReceived, so reads need one answer to the
    // session count request first.
    if (m_devicePlaceholder) {
        showMessage(QStringLiteral("hintBox"),
                    tr("No logs of the device are listed yet. Click \"Read what's on the device\" first."), false);
        return false;
    }
    return true;
}

void LoggerWidget::readAllLogs()
{
    if (!readingAllowed())
        return;
    // Every item is rewritten, unreadable ones as not queued, so marks left from an earlier read
    // never carry over.
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        setQueued(item, readableSession(item));
    }
    readNextLogInQueue();
}

void LoggerWidget::readNewLogs()
{
    if (!readingAllowed())
        return;
    // Sessions with a finished archive; an unfinished one ("x") is read again.
    QSet<std::uint32_t> inDirectory;
    // Works from the directory list as last shown, which holds only archives kept for this device.
    for (int i = 0; i < ui->lwReadLogs->count(); ++i) {
        const auto name = parseLogFileName(ui->lwReadLogs->item(i)->data(kFileNameRole).toString(), deviceName);
        if (name && !name->unfinished)
            inDirectory.insert(name->session);
    }
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        std::uint32_t number = 0;
        // E.g. the device lists 5, 4 and 3 while the directory holds a finished 4 and an
        // unfinished 3: sessions 5 and 3 are queued.
        setQueued(item, readableSession(item, &number) && !inDirectory.contains(number));
    }
    readNextLogInQueue();
}

void LoggerWidget::readSelected()
{
    if (!readingAllowed())
        return;
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        // Only selected, readable items are queued; all others are unqueued.
        setQueued(item, item->isSelected() && readableSession(item));
    }
    readNextLogInQueue();
}

void LoggerWidget::readLogs(int session)
{
    // Starts one read outside the queue and without the placeholder check; ignored while a read
    // runs or for a session of 0 or less.
    if (session > 0 && m_state == ReadState::Idle)
        startReading(static_cast<std::uint32_t>(session));
}

void LoggerWidget::readNextLogInQueue()
{
    // Scans from the top, so with the newest-first list the newest queued session is read next.
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        std::uint32_t number = 0;
        if (item->data(kQueuedRole).toInt() == 1 && readableSession(item, &number)) {
            // Dark yellow marks the session being read until endRead turns it green or white.
            item->setBackground(QColor(Qt::darkYellow));
            startReading(number);
            return;
        }
    }
    showMessage(QStringLiteral("finishedBox"), tr("Finish reading logs"), false);
    readLogDirectory(logDirectory);
}

void LoggerWidget::startReading(std::uint32_t session)
{
    m_requested = session;
    m_attempt = 1;
    // One new session is appended per read, so sessions.last() is always the one being filled.
    sessions.append(LogSession());
    setReadControlsEnabled(false);
    requestSession();
}

void LoggerWidget::requestSession()
{
    // Each request, retries included, starts from an empty session, so data from an earlier
    // attempt never mixes in.
    sessions.last() = LogSession();
    m_state = ReadState::Requested;
    // The silence is counted from the request, so a device that never starts also times out.
    m_silence.start();
    emit readLog(m_requested);
}

void LoggerWidget::logDataReceived(QByteArray chunk)
{
    // Chunks outside Streaming (before Start, or after Done or a time-out) are logged and dropped.
    if (m_state != ReadState::Streaming) {
        qWarning().noquote() << "Unexpected log record" << chunk.toHex(':');
        return;
    }
    m_silence.start();
    // The bar advances by the chunk size, clamped like the maximum set at Start.
    ui->pbLoading->setValue(clampedInt(static_cast<std::uint64_t>(ui->pbLoading->value()) + static_cast<std::uint64_t>(chunk.size())));
    sessions.last().appendData(chunk);
}

void LoggerWidget::logStatus(s_LogReadStatus status)
{
    // E.g. a phase of 0x0102 reads as 2, Progress.
    const std::uint32_t phaseByte = status.phase & 0xFF;
    const auto phase = static_cast<Phase>(phaseByte);
    if (phase != Phase::Start && phase != Phase::Progress && phase != Phase::Done)
        return;
    // After a time-out during streaming, a Start for that session clears the mark and is then
    // handled as usual, while a Done carrying the recorded size is swallowed so that it cannot
    // finish a later read of the same session.
    if (m_givenUp && status.sessionNumber == m_givenUp->session) {
        if (phase == Phase::Start) {
            // The device starts the session afresh: the stream given up will not end now.
            m_givenUp.reset();
        } else if (phase == Phase::Done && status.sessionSize == m_givenUp->size) {
            m_givenUp.reset();
            qWarning().nospace() << "Log read status of phase " << phaseByte << " for session " << status.sessionNumber
                                 << " ends the read given up earlier; ignored";
            return;
        }
    }
    if (m_state == ReadState::Idle) {
        qWarning().nospace() << "Log read status of phase " << phaseByte << " for session " << status.sessionNumber
                             << " while no log is being read; ignored";
        return;
    }
    // A Start for another session may trigger a new request; any other phase for another session
    // is ignored.
    if (status.sessionNumber != m_requested) {
        if (phase == Phase::Start) {
            otherSessionStarted(status.sessionNumber);
        } else {
            qWarning().nospace() << "Log read status of phase " << phaseByte << " for session " << status.sessionNumber
                                 << " while session " << m_requested << " is being read; ignored";
        }
        return;
    }
    // Only statuses of the session requested count as a word from the device.
    m_silence.start();
    switch (phase) {
    case Phase::Start:
        // A second Start for the same session drops what has arrived so far, since the stream
        // begins again.
        if (m_state == ReadState::Streaming) {
            qWarning().nospace() << "The device started session " << m_requested << " again; what arrived so far is dropped";
            sessions.last() = LogSession();
        }
        m_state = ReadState::Streaming;
        // The bar's maximum is the announced session size, clamped to INT_MAX.
        ui->pbLoading->setMaximum(clampedInt(status.sessionSize));
        ui->pbLoading->setValue(0);
        ui->pbLoading->show();
        ui->lblReadSpeed->setText(tr("Log read speed: 0 kbit/s"));
        ui->lblReadSpeed->show();
        // Kept so that readTimedOut can record the size a late Done must carry.
        sessions.last().fullSessionSize = status.sessionSize;
        qDebug() << "fullSessionSize =" << status.sessionSize;
        break;
    case Phase::Progress:
        // The reported speed divided by 1024, e.g. 51200 shows as 50.
        ui->lblReadSpeed->setText(
            tr("Log read speed: %1 kbit/s").arg(static_cast<double>(static_cast<float>(status.readSpeed) / 1024.0f), 0, 'g', 6));
        break;
    case Phase::Done:
        finishSession(status);
        break;
    }
}

// The device started another session than the one asked for: whatever it sends for it is not
// the log asked for. Ask again, a bounded number of times.
void LoggerWidget::otherSessionStarted(std::uint32_t other)
{
    qWarning().nospace() << "The device started session " << other << " while session " << m_requested
                         << " was requested (attempt " << m_attempt << " of " << kMaxReadAttempts << ")";
    // With three attempts in all, the first and second wrong Starts each bring a new request, and
    // the third ends the read.
    if (m_attempt < kMaxReadAttempts) {
        ++m_attempt;
        requestSession();
        return;
    }
    // The timer is stopped before endRead so that it cannot fire after the read ended; the queue
    // then goes on.
    m_silence.stop();
    showMessage(QStringLiteral("logErrorBox"),
                tr("Log %1 was not read: the device sent log %2 instead.").arg(m_requested).arg(other), true);
    endRead(false);
    readNextLogInQueue();
}

void LoggerWidget::finishSession(const s_LogReadStatus& status)
{
    m_silence.stop();
    LogSession& session = sessions.last();
    // The session and device names are set just before saving, because the archive's name and
    // contents use them.
    session.sessionName = sessionName;
    session.setDeviceName(deviceName);

    qDebug().noquote() << "final m_crc32 =" << hexText(session.crc32());
    qDebug().noquote() << "received final m_crc32 =" << hexText(status.crc32);
    qDebug() << (session.crc32() == status.crc32 ? "Session CRC true!!!" : "Session CRC fail!!!");

    bool good = false;
    // With no data nothing is saved; only the error is shown.
    if (session.bytesRead() == 0) {
        showMessage(QStringLiteral("logErrorBox"), tr("Log %1: the device sent no data.").arg(status.sessionNumber), true);
    } else {
        // A complete log is saved as it is; anything else is saved as incomplete, and the reason
        // is shown only when that save worked, since saveSession reports its own failures.
        const LogIntegrity integrity = session.checkIntegrity(status.crc32);
        if (integrity == LogIntegrity::Complete) {
            good = saveSession(session);
        } else if (saveIncomplete(session, status.sessionNumber)) {
            const QString reason = integrity == LogIntegrity::CrcMismatch
                                       ? tr("the data received does not match the device's checksum")
                                       : tr("part of the data was lost");
            showMessage(QStringLiteral("logErrorBox"),
                        tr("Log %1 was not read correctly: %2. It was saved as an incomplete log; read it again.")
                            .arg(status.sessionNumber)
                            .arg(reason),
                        true);
        }
    }
    // The item turns green only when the complete log was saved; incomplete logs and failed saves
    // leave it white.
    endRead(good);
    readNextLogInQueue();
}

void LoggerWidget::readTimedOut()
{
    const std::uint32_t number = m_requested;
    qWarning().nospace() << "Log " << number << ": no word from the device for " << m_silence.interval() << " ms; reading stopped";
    LogSession& session = sessions.last();
    // A device that only paused may still finish this stream; its rest and its "done" then
    // come before its answer to the next request.
    if (m_state == ReadState::Streaming)
        m_givenUp = GivenUpStream{number, static_cast<std::uint32_t>(session.fullSessionSize)};
    session.sessionName = sessionName;
    session.setDeviceName(deviceName);
    // With no data nothing is saved; when saving fails, saveSession has already shown its own
    // message.
    const bool saved = session.bytesRead() > 0 && saveIncomplete(session, number);
    if (saved) {
        showMessage(QStringLiteral("logErrorBox"),
                    tr("Log %1 was not read correctly: %2. It was saved as an incomplete log; read it again.")
                            .arg(number)
                            .arg(tr("the device stopped sending"))
                        + u'\n' + tr("Reading was stopped."),
                    true);
    } else if (session.bytesRead() == 0) {
        showMessage(QStringLiteral("logErrorBox"),
                    tr("Log %1: the device did not answer.").arg(number) + u'\n' + tr("Reading was stopped."), true);
    }
    endRead(false);
    // The device went quiet: what is still queued waits for the user rather than for more time-outs.
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        if (item->data(kQueuedRole).toInt() == 1)
            setQueued(item, false);
    }
    readLogDirectory(logDirectory);
}

void LoggerWidget::endRead(bool good)
{
    // The state is set to Idle before the controls come back; when the list was replaced during
    // the read, deviceItem returns null and no item is marked.
    m_state = ReadState::Idle;
    ui->pbLoading->hide();
    ui->lblReadSpeed->hide();
    if (QListWidgetItem* item = deviceItem(m_requested)) {
        item->setData(kQueuedRole, 0);
        item->setBackground(good ? QColor(Qt::green) : QColor(Qt::white));
    }
    setReadControlsEnabled(true);
}

bool LoggerWidget::saveIncomplete(const LogSession& session, std::uint32_t number)
{
    // Named and marked as an unfinished log so that it is never taken for a good one and
    // "Read New Logs" reads it again.
    LogSession marked = session;
    LogHeader header = marked.header();
    header.dotsCount = kLogDotsNotComplete;
    // With fewer bytes than a header, the header's session number cannot be relied on, so the
    // number requested is used and the file gets that session's name.
    if (session.bytesRead() < kLogHeaderSize)
        header.sessionNumber = number;
    marked.setHeader(header);
    return saveSession(marked);
}

bool LoggerWidget::saveSession(const LogSession& session)
{
    const std::uint32_t number = session.header().sessionNumber;
    QString failure;
    QString archive;
    try {
        // A failed archive is only remembered here; the CSV is still attempted below.
        archive = saveLogArchive(logDirectory, session);
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    bool csvWritten = true;
    if (ui->cbCSVExport->isChecked()) {
        // Beside the archive just written, under its (copy) name; without one, the export
        // looks for the name itself.
        const qsizetype extension = static_cast<qsizetype>(std::strlen(kLogArchiveExtension));
        // chopped drops the length of ".zyrlog" (7), so the CSV file gets the archive's name with
        // ".csv" in its place.
        csvWritten = archive.isEmpty() ? exportLogCsv(logDirectory, session)
                                       : writeLogCsvFile(archive.chopped(extension) + QLatin1String(kLogCsvExtension), session);
    }
    // The result reflects the archive alone; a missing CSV only adds a warning.
    if (failure.isEmpty()) {
        if (!csvWritten) {
            // The log itself is kept; only its CSV twin is missing.
            qWarning().noquote() << QStringLiteral("Log %1 saved as %2 without its CSV file").arg(number).arg(archive);
            showMessage(QStringLiteral("logErrorBox"),
                        tr("Log %1 was saved as %2, but its CSV file could not be written.")
                            .arg(number)
                            .arg(QFileInfo(archive).fileName()),
                        true);
        }
        return true;
    }
    qWarning().noquote() << QStringLiteral("Log %1 not saved: %2").arg(number).arg(failure);
    showMessage(QStringLiteral("logErrorBox"),
                tr("Log %1 could not be saved: %2\nIt is still on the device.").arg(number).arg(failure), true);
    return false;
}

void LoggerWidget::showMessage(const QString& objectName, const QString& text, bool warning)
{
    // Not modal: the queue goes on while the box is open.
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, QString(), text,
                                QMessageBox::Ok, this);
    // The object name sets the boxes apart, e.g. "hintBox", "finishedBox" and "logErrorBox".
    box->setObjectName(objectName);
    // Each box deletes itself when closed, so boxes left open never pile up in memory.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void LoggerWidget::selectLogDirectory()
{
    const QString directory =
        QFileDialog::getExistingDirectory(this, tr("Select logs directory"), logDirectory, QFileDialog::ShowDirsOnly);
    // A cancelled dialog returns an empty string, and the directory stays as it was.
    if (directory.isEmpty())
        return;
    logDirectory = directory;
    ui->leLogDir->setText(QDir::toNativeSeparators(logDirectory));
    logSettings().setValue(QLatin1String(kLogsDirKey), logDirectory);
    readLogDirectory(logDirectory);
}

QString LoggerWidget::selectedArchivePath() const
{
    const QList<QListWidgetItem*> selected = ui->lwReadLogs->selectedItems();
    if (selected.isEmpty())
        return {};
    // Only the first selected item counts; its path is the directory plus the stored file name.
    return logDirectory + QDir::separator() + selected.constFirst()->data(kFileNameRole).toString();
}

void LoggerWidget::logSelected()
{
    const QString path = selectedArchivePath();
    if (path.isEmpty()) {
        // With nothing selected, the header view is blanked rather than left showing the last log.
        for (QLineEdit* edit : ui->wLogHeader->findChildren<QLineEdit*>())
            edit->clear();
        return;
    }
    try {
        // Only the archive's metadata entry is read, not the log data.
        ui->wLogHeader->setHeader(loadLogArchiveHeader(path).header());
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Cannot read the header of %1: %2").arg(path, QString::fromStdString(e.what()));
        ui->wLogHeader->showError();
    }
}

void LoggerWidget::openLog()
{
    const QString path = selectedArchivePath();
    if (!path.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void LoggerWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // The speed text goes back to 0 in the new language; the next Progress status writes the
        // actual speed again.
        ui->lblReadSpeed->setText(tr("Log read speed: 0 kbit/s"));
        // The placeholder is retranslated only while it is still the single item, so session
        // numbers are never overwritten.
        if (m_devicePlaceholder && ui->lwDeviceLogs->count() == 1)
            ui->lwDeviceLogs->item(0)->setText(placeholderText());
    }
    QWidget::changeEvent(event);
}
