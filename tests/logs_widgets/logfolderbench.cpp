// What saving logs costs against the number of archives already in the log folder: single
// saves into an empty folder and into a full one, "Read All Logs" of many sessions through the
// reading page into a full folder, and the page's look at what the folder already holds.
// Usage: logfolderbench [--archives N] [--saves N] [--read-all-archives N] [--read-all N]
// Run by hand from a Release build, not by ctest.
#include "loggerwidget.h"
#include "logfiles.h"
#include "logtestutil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

const QString kDevice = QStringLiteral("Bench");
// A short session: the fixed cost of a save, which the folder could add to, is what shows.
constexpr std::uint32_t kRecords = 50;

QByteArray sessionBytes(std::uint32_t number)
{
    return voltageSession(number, kRecords);
}

LogSession session(std::uint32_t number)
{
    LogSession s;
    s.fullSessionSize = static_cast<std::uint64_t>(sessionBytes(number).size());
    s.appendData(sessionBytes(number));
    s.sessionName = kDevice;
    s.setDeviceName(kDevice);
    return s;
}

// A folder as years of racing leave it: archives of this device (sessions from 100000 up, clear
// of the ones saved below) and of two other devices, every tenth one unfinished.
void fill(const QString& folder, int archives)
{
    QDir().mkpath(folder);
    QTemporaryDir scratch;
    QFile model(saveLogArchive(scratch.path(), session(1)));
    model.open(QIODevice::ReadOnly);
    const QByteArray bytes = model.readAll();
    // Plain writes: QFile::copy syncs every copy to the disk, which only makes the set-up slow.
    for (int i = 0; i < archives; ++i) {
        const QString device = i % 3 == 0 ? kDevice : QStringLiteral("Other%1").arg(i % 3);
        const QString name = QStringLiteral("%1_(GB-1234)_14.12.2024_10.30_%2%3.zyrlog")
                                 .arg(device)
                                 .arg(100000 + i)
                                 .arg(i % 10 == 9 ? QStringLiteral("x") : QString());
        QFile file(folder + u'/' + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

// Milliseconds per save of `count` sessions, numbered from `first`.
double perSave(const QString& folder, std::uint32_t first, int count)
{
    QList<LogSession> sessions;
    for (int i = 0; i < count; ++i)
        sessions.append(session(first + static_cast<std::uint32_t>(i)));
    const auto start = Clock::now();
    for (const LogSession& s : sessions)
        saveLogArchive(folder, s);
    return msSince(start) / count;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Answers each read request of the page at once, as a fast device would.
void answerRequests(LoggerWidget& page)
{
    QObject::connect(&page, &LoggerWidget::readLog, &page, [&page](uint32_t number) {
        QTimer::singleShot(0, &page, [&page, number] {
            const QByteArray bytes = sessionBytes(number);
            s_LogReadStatus status{};
            status.sessionNumber = number;
            status.sessionSize = static_cast<std::uint32_t>(bytes.size());
            status.phase = 1;
            page.logStatus(status);
            page.logDataReceived(bytes);
            status.crc32 = crc32Of(bytes);
            status.phase = 3;
            page.logStatus(status);
        });
    });
}

bool finished(const LoggerWidget& page)
{
    return !page.findChildren<QMessageBox*>(QStringLiteral("finishedBox")).isEmpty();
}

void waitUntilFinished(LoggerWidget& page)
{
    while (!finished(page))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    for (QMessageBox* box : page.findChildren<QMessageBox*>(QStringLiteral("finishedBox")))
        delete box;
}

void press(LoggerWidget& page, const char* button)
{
    page.findChild<QPushButton*>(QLatin1String(button))->click();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // The offscreen platform's note on every message box shown is no figure.
        if (type != QtDebugMsg && type != QtInfoMsg && !text.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    int archives = 5000;
    int saves = 450;
    int readAllArchives = 2000;
    int readAll = 1005;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const int value = args[i + 1].toInt();
        if (args[i] == QLatin1String("--archives"))
            archives = value;
        else if (args[i] == QLatin1String("--saves"))
            saves = value;
        else if (args[i] == QLatin1String("--read-all-archives"))
            readAllArchives = value;
        else if (args[i] == QLatin1String("--read-all"))
            readAll = value;
    }

    QTemporaryDir root;
    const QString empty = root.path() + QStringLiteral("/empty");
    const QString full = root.path() + QStringLiteral("/full");
    QDir().mkpath(empty);
    fill(full, archives);

    // Rounds taken in turn from both folders, so that a passing load on the machine falls on both.
    constexpr int kRounds = 9;
    const int perRound = std::max(1, saves / kRounds);
    std::printf("logfolderbench: sessions of %u records, %d rounds of %d saves in each folder\n", kRecords, kRounds,
                perRound);
    perSave(empty, 90000, perRound);
    perSave(full, 90000, perRound);
    QList<double> emptyRounds;
    QList<double> fullRounds;
    for (int round = 0; round < kRounds; ++round) {
        const auto first = static_cast<std::uint32_t>(1 + round * perRound);
        emptyRounds.append(perSave(empty, first, perRound));
        fullRounds.append(perSave(full, first, perRound));
    }
    const double inEmpty = median(emptyRounds);
    const double inFull = median(fullRounds);
    std::printf("save into an empty folder          %8.3f ms per save (median of the rounds)\n", inEmpty);
    std::printf("save into a folder of %5d        %8.3f ms per save (median; %.2f x the empty folder's)\n", archives,
                inFull, inFull / inEmpty);
    std::fflush(stdout);

    // The reading page over a folder of readAllArchives archives, the device holding readAll sessions.
    const QString pageFolder = root.path() + QStringLiteral("/page");
    fill(pageFolder, readAllArchives);
    {
        QSettings store(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
        store.setValue(QStringLiteral("logs_dir"), pageFolder);
        store.setValue(QStringLiteral("csv_export"), false);
    }
    LoggerWidget page;
    page.sessionName = kDevice;
    auto start = Clock::now();
    page.connectedToLimiter(kDevice);
    std::printf("list a folder of %5d              %8.1f ms (%d archives of this device listed)\n", readAllArchives,
                msSince(start), page.findChild<QListWidget*>(QStringLiteral("lwReadLogs"))->count());
    answerRequests(page);
    s_LogSessionNum range{};
    range.first = 1;
    range.last = static_cast<std::uint32_t>(readAll);
    page.logSessionNumberReceived(range);

    start = Clock::now();
    press(page, "pbReadAllLogs");
    waitUntilFinished(page);
    const double all = msSince(start);
    std::printf("Read All Logs of %4d sessions, folder of %5d: %8.1f ms (%.3f ms per session)\n", readAll,
                readAllArchives, all, all / readAll);

    // Everything is held now: "Read New Logs" only looks at the folder and lists it again.
    start = Clock::now();
    press(page, "pbReadNewLogs");
    waitUntilFinished(page);
    std::printf("Read New Logs, all %4d held, folder of %5d: %8.1f ms\n", readAll, readAllArchives + readAll,
                msSince(start));
    return 0;
}
