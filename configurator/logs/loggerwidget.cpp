#include "loggerwidget.h"
#include "ui_loggerwidget.h"

#include "logfiles.h"

#include <QColor>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <exception>

namespace {

constexpr auto kOrganization = "ZYRRacing";
constexpr auto kApplication = "ZYRLimiter";
constexpr auto kLogsDirKey = "logs_dir";
constexpr auto kCsvExportKey = "csv_export";

// A device stores far fewer sessions; a wider range is garbage that would freeze the page.
constexpr std::uint32_t kMaxListedSessions = 65536;

enum class Phase : std::uint32_t { Start = 1, Progress = 2, Done = 3 };

QSettings logSettings()
{
    return QSettings(QLatin1String(kOrganization), QLatin1String(kApplication));
}

int clampedInt(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, INT_MAX));
}

QString hexText(std::uint32_t value)
{
    return QString::number(value, 16);
}

} // namespace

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

    qDebug().nospace() << "Size of s_CommonLogData = " << sizeof(s_CommonLogData);

    QSettings settings = logSettings();
    ui->cbCSVExport->setChecked(settings.value(QLatin1String(kCsvExportKey), false).toBool());
    logDirectory = settings.value(QLatin1String(kLogsDirKey)).toString();
    if (logDirectory.isEmpty())
        logDirectory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/ZYRLogger/logs");
    ui->leLogDir->setText(QDir::toNativeSeparators(logDirectory));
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
    deviceName = name;
    readLogDirectory(logDirectory);
}

void LoggerWidget::readLogDirectory(QString directory)
{
    ui->lwReadLogs->clear();
    const QDir dir(directory);
    if (!dir.exists())
        return;
    const QStringList files =
        dir.entryList({QStringLiteral("*") + QLatin1String(kLogArchiveExtension)}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        if (!file.startsWith(deviceName))
            continue;
        const QString last = file.split(u'_').constLast().section(u'.', 0, 0);
        bool ok = false;
        const qulonglong number = last.toULongLong(&ok, 10);
        QString text;
        if (ok) {
            text = QString::number(number);
        } else {
            const qulonglong unfinished = last.section(u'x', 0, 0).toULongLong(&ok, 10);
            if (!ok)
                continue;
            text = QString::number(unfinished) + tr(" (not complete race)");
        }
        auto* item = new NumericSortWidgetItem(text);
        item->setData(kFileNameRole, file);
        ui->lwReadLogs->addItem(item);
    }
    ui->lwReadLogs->sortItems(Qt::DescendingOrder);
}

void LoggerWidget::logSessionNumberReceived(s_LogSessionNum sessionNumber)
{
    qDebug().nospace() << "session number: " << sessionNumber.last << " " << sessionNumber.first;
    ui->lwDeviceLogs->clear();
    m_devicePlaceholder = false;
    if (sessionNumber.last < sessionNumber.first)
        return;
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
    item->setData(kQueuedRole, queued ? 1 : 0);
    item->setBackground(queued ? QColor(Qt::yellow) : QColor(Qt::white));
}

void LoggerWidget::readAllLogs()
{
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i)
        setQueued(ui->lwDeviceLogs->item(i), true);
    readNextLogInQueue();
}

void LoggerWidget::readNewLogs()
{
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        const bool inDirectory = !ui->lwReadLogs->findItems(item->text(), Qt::MatchExactly).isEmpty();
        setQueued(item, !inDirectory);
    }
    readNextLogInQueue();
}

void LoggerWidget::readSelected()
{
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        setQueued(item, item->isSelected());
    }
    readNextLogInQueue();
}

void LoggerWidget::startReading(std::uint32_t session)
{
    sessions.append(LogSession());
    emit readLog(session);
}

void LoggerWidget::readLogs(int session)
{
    startReading(static_cast<std::uint32_t>(session));
}

void LoggerWidget::readNextLogInQueue()
{
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        if (item->data(kQueuedRole).toInt() == 1) {
            item->setBackground(QColor(Qt::darkYellow));
            startReading(item->text().toUInt());
            return;
        }
    }
    showMessage(QStringLiteral("finishedBox"), tr("Finish reading logs"), false);
    readLogDirectory(logDirectory);
}

void LoggerWidget::logDataReceived(QByteArray chunk)
{
    if (sessions.isEmpty()) {
        qWarning().noquote() << "Unexpected log record" << chunk.toHex(':');
        return;
    }
    ui->pbLoading->setValue(clampedInt(static_cast<std::uint64_t>(ui->pbLoading->value()) + static_cast<std::uint64_t>(chunk.size())));
    sessions.last().appendData(chunk);
}

void LoggerWidget::logStatus(s_LogReadStatus status)
{
    const auto phase = static_cast<Phase>(status.phase & 0xFF);
    if ((phase == Phase::Start || phase == Phase::Done) && sessions.isEmpty()) {
        qWarning().nospace() << "Log read status of phase " << (status.phase & 0xFF) << " for session "
                             << status.sessionNumber << " without a read request; ignored";
        return;
    }
    switch (phase) {
    case Phase::Start:
        ui->pbLoading->setMaximum(clampedInt(status.sessionSize));
        ui->pbLoading->setValue(0);
        ui->pbLoading->show();
        ui->lblReadSpeed->setText(tr("Log read speed: 0 kbit/s"));
        ui->lblReadSpeed->show();
        sessions.last().fullSessionSize = status.sessionSize;
        qDebug() << "fullSessionSize =" << status.sessionSize;
        break;
    case Phase::Progress:
        ui->lblReadSpeed->setText(
            tr("Log read speed: %1 kbit/s").arg(static_cast<double>(static_cast<float>(status.readSpeed) / 1024.0f), 0, 'g', 6));
        break;
    case Phase::Done:
        finishSession(status);
        break;
    }
}

void LoggerWidget::finishSession(const s_LogReadStatus& status)
{
    LogSession& session = sessions.last();
    session.sessionName = sessionName;
    session.setDeviceName(deviceName);
    ui->pbLoading->hide();
    ui->lblReadSpeed->hide();

    qDebug().noquote() << "final m_crc32 =" << hexText(session.crc32());
    qDebug().noquote() << "received final m_crc32 =" << hexText(status.crc32);
    qDebug() << (session.crc32() == status.crc32 ? "Session CRC true!!!" : "Session CRC fail!!!");

    bool good = false;
    if (session.bytesRead() == 0) {
        showMessage(QStringLiteral("logErrorBox"), tr("Log %1: the device sent no data.").arg(status.sessionNumber), true);
    } else {
        const LogIntegrity integrity = session.checkIntegrity(status.crc32);
        if (integrity == LogIntegrity::Complete) {
            good = saveSession(session);
        } else {
            // Kept, but named and marked as an unfinished log so that it is never taken for a
            // good one and "Read New Logs" reads it again.
            LogSession marked = session;
            LogHeader header = marked.header();
            header.dotsCount = kLogDotsNotComplete;
            if (session.bytesRead() < kLogHeaderSize)
                header.sessionNumber = status.sessionNumber;
            marked.setHeader(header);
            const QString reason = integrity == LogIntegrity::CrcMismatch
                                       ? tr("the data received does not match the device's checksum")
                                       : tr("part of the data was lost");
            if (saveSession(marked)) {
                showMessage(QStringLiteral("logErrorBox"),
                            tr("Log %1 was not read correctly: %2. It was saved as an incomplete log; read it again.")
                                .arg(status.sessionNumber)
                                .arg(reason),
                            true);
            }
        }
    }

    const QString number = QString::number(status.sessionNumber);
    for (int i = 0; i < ui->lwDeviceLogs->count(); ++i) {
        QListWidgetItem* item = ui->lwDeviceLogs->item(i);
        if (item->text().toUInt() != status.sessionNumber)
            continue;
        item->setData(kQueuedRole, 0);
        item->setBackground(good ? QColor(Qt::green) : QColor(Qt::white));
        readNextLogInQueue();
    }
}

bool LoggerWidget::saveSession(const LogSession& session)
{
    QString failure;
    try {
        saveLogArchive(logDirectory, session);
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    if (ui->cbCSVExport->isChecked() && !exportLogCsv(logDirectory, session) && failure.isEmpty())
        failure = tr("the CSV file could not be written");
    if (failure.isEmpty())
        return true;
    qWarning().noquote() << QStringLiteral("Log %1 not saved: %2").arg(session.header().sessionNumber).arg(failure);
    showMessage(QStringLiteral("logErrorBox"),
                tr("Log %1 could not be saved: %2\nIt is still on the device.").arg(session.header().sessionNumber).arg(failure),
                true);
    return false;
}

void LoggerWidget::showMessage(const QString& objectName, const QString& text, bool warning)
{
    // Not modal: the queue goes on while the box is open.
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, QString(), text,
                                QMessageBox::Ok, this);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void LoggerWidget::selectLogDirectory()
{
    const QString directory =
        QFileDialog::getExistingDirectory(this, tr("Select logs directory"), logDirectory, QFileDialog::ShowDirsOnly);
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
    return logDirectory + QDir::separator() + selected.constFirst()->data(kFileNameRole).toString();
}

void LoggerWidget::logSelected()
{
    const QString path = selectedArchivePath();
    if (path.isEmpty()) {
        for (QLineEdit* edit : ui->wLogHeader->findChildren<QLineEdit*>())
            edit->clear();
        return;
    }
    try {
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
        ui->lblReadSpeed->setText(tr("Log read speed: 0 kbit/s"));
        if (m_devicePlaceholder && ui->lwDeviceLogs->count() == 1)
            ui->lwDeviceLogs->item(0)->setText(placeholderText());
    }
    QWidget::changeEvent(event);
}
