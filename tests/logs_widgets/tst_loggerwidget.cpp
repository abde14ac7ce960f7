// The log reading page driven through its slots the way the device link drives it, with a
// scripted device answering each read request.

#include "loggerwidget.h"

#include "filesizelimit.h"
#include "logfiles.h"
#include "logtestutil.h"
#include "platform/zip/ziparchive.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstddef>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace {

// How long QTRY waits for a finished read: far above the page's own read time-out, so a slow
// machine does not fail a test that would pass.
constexpr int kTimeout = 20000;
// The page's read time-out used in these tests. main puts it in the environment, and
// silentDeviceTimesOut puts it back after building its page with a shorter one.
constexpr char kReadTimeoutMs[] = "10000";
const QString kDevice = QStringLiteral("Dev12");
// One record of a voltage session. ScriptedDevice sends records three to a chunk, and the tests
// use it to cut sessions at record bounds.
constexpr std::size_t kDotSize = kVoltageDotSize;

// The file name an archive of these test sessions gets. The registration and date part is fixed,
// as writeArchive checks against the real name. The number is padded to three digits (5 becomes
// "005"), and an unfinished log has "x" before the extension.
QString archiveName(std::uint32_t number, bool unfinished = false, const QString& device = kDevice)
{
    return QStringLiteral("%1_(GB-1234)_14.12.2024_10.30_%2%3.zyrlog")
        .arg(device)
        .arg(number, 3, 10, QLatin1Char('0'))
        .arg(unfinished ? QStringLiteral("x") : QString());
}

// The same settings store the page reads its log folder and CSV choice from.
QSettings sharedStore()
{
    return QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
}

// Answers the page's read requests the way a device does: start, data, progress, done; each
// notification a step of its own, the first one after the request has returned.
class ScriptedDevice : public QObject
{
    Q_OBJECT
public:
    // WrongCrc flips the lowest bit of the final CRC. NoData sends only a "done" with size and CRC
    // 0 and no start.
    enum class Fault { None, WrongCrc, NoData };

    // The device listens to the page's read requests. Qt drops the connection when either object
    // is destroyed.
    explicit ScriptedDevice(LoggerWidget* page)
        : m_page(page)
    {
        connect(page, &LoggerWidget::readLog, this, &ScriptedDevice::request);
    }

    // Stored bytes per session number. A number with no entry is streamed as an empty session: a
    // start and a "done" of size 0.
    QMap<std::uint32_t, QByteArray> sessions;
    // Bytes the device sends for a session in place of its stored ones (CRC over what is sent).
    QMap<std::uint32_t, QByteArray> sent;
    // Per session number; a missing entry is Fault::None.
    QMap<std::uint32_t, Fault> faults;
    // Asked for the key, the device streams the other session instead, this many times (-1: always).
    QMap<std::uint32_t, QPair<std::uint32_t, int>> answerWith;
    // After this many data bytes of a session the device falls silent for good (0: it never starts).
    QMap<std::uint32_t, qsizetype> stallAfter;
    // After this many data bytes of a session the device waits for resume().
    QMap<std::uint32_t, qsizetype> pauseAfter;
    // Every "done" comes once more, with another CRC: before the answer to the next request, or
    // on its own when none comes.
    bool repeatDone = false;
    // Every number the page asked for, in order, repeats included. The tests compare it with the
    // expected order of the queue.
    QList<std::uint32_t> requests;
    // How many extra "done" notifications have gone out, from either path that sends them.
    int repeatsSent = 0;

    // True once the step queued at the pauseAfter point has run. Tests wait on it to act while the
    // read is halfway.
    bool paused() const { return m_paused; }
    // Steps left in the list run on the next turn of the event loop, not inside resume.
    void resume()
    {
        m_paused = false;
        QTimer::singleShot(0, this, &ScriptedDevice::run);
    }

private:
    // Takes one read request and queues the whole answer as steps.
    void request(uint32_t asked)
    {
        requests.append(asked);
        // A repeat waiting from the last read goes into the list ahead of this answer's start.
        // This is the "before the answer to the next request" case of repeatDone.
        if (m_repeat) {
            const s_LogReadStatus repeat = *m_repeat;
            m_repeat.reset();
            m_steps.append([this, repeat] { sendRepeat(repeat); });
        }
        std::uint32_t session = asked;
        // The count goes down once per wrong answer. A count of 1 gives one wrong answer and then
        // the right one. A count of -1 only grows more negative, so it never reaches 0 and the
        // device answers wrongly every time.
        if (answerWith.contains(asked) && answerWith[asked].second != 0) {
            session = answerWith[asked].first;
            --answerWith[asked].second;
        }
        addStream(session);
        // The device answers later, never from inside the request.
        QTimer::singleShot(0, this, &ScriptedDevice::run);
    }

    // Takes the steps in order. Each step is one page call, and the page may request its next
    // session from within that call. That request appends to m_steps, so this same loop goes on
    // into the next answer, and the timer the request set finds nothing left.
    void run()
    {
        while (!m_paused && !m_steps.isEmpty())
            m_steps.takeFirst()();
    }

    // Counts before sending, so the count also covers a repeat the page ignores.
    void sendRepeat(s_LogReadStatus status)
    {
        ++repeatsSent;
        m_page->logStatus(status);
    }

    // Queues one status for the page. Phase 1 starts a session, 2 reports progress and 3 ends it;
    // the size field is the announced size and is the same in every phase.
    void status(std::uint32_t session, std::uint32_t size, std::uint32_t speed, std::uint32_t crc, std::uint32_t phase)
    {
        s_LogReadStatus st{};
        st.sessionNumber = session;
        st.sessionSize = size;
        st.readSpeed = speed;
        st.crc32 = crc;
        st.phase = phase;
        m_steps.append([this, st] { m_page->logStatus(st); });
    }

    // The chunk is copied into the step, so later changes to `sent` do not reach data already
    // queued.
    void data(const QByteArray& chunk)
    {
        m_steps.append([this, chunk] { m_page->logDataReceived(chunk); });
    }

    // Builds the whole answer at once. Pause and stall points are found from byte counts as the
    // chunks are laid out.
    void addStream(std::uint32_t session)
    {
        const Fault fault = faults.value(session, Fault::None);
        if (fault == Fault::NoData) {
            status(session, 0, 0, 0, 3);
            return;
        }
        const qsizetype stall = stallAfter.value(session, -1);
        // A stall at 0 queues nothing at all. The page hears nothing after its request and must
        // time out.
        if (stall == 0)
            return;
        // A `sent` entry replaces the stored bytes, so a test can send less than it announces.
        const QByteArray bytes = sent.value(session, sessions.value(session));
        // The size the device announces is that of its stored session, whatever reaches us.
        const auto size = static_cast<std::uint32_t>(sessions.value(session).size());
        status(session, size, 0, 0, 1);
        // The header in pieces, then three whole records a piece, as a device aligns them.
        const qsizetype pause = pauseAfter.value(session, -1);
        // The chunk ends go 350, 700, and so on up to kLogHeaderSize, then grow by three records
        // at a time. mid clips the last chunk to what is left, so a chopped session ends on a
        // short chunk.
        for (qsizetype pos = 0; pos < bytes.size();) {
            const qsizetype start = pos;
            pos = start < qsizetype(kLogHeaderSize) ? std::min(start + 350, qsizetype(kLogHeaderSize))
                                                    : start + 3 * qsizetype(kDotSize);
            data(bytes.mid(start, pos - start));
            // The stream stops after the chunk that reaches the stall point, with no progress or
            // "done". At 700 that is after the second header piece.
            if (stall > 0 && pos >= stall)
                return;
            // Only the chunk that crosses the pause point queues the pause (start < pause), so the
            // device pauses once per stream.
            if (pause > 0 && start < pause && pos >= pause)
                m_steps.append([this] { m_paused = true; });
            // Progress comes only once record data has been sent, never for header pieces.
            if (pos > qsizetype(kLogHeaderSize))
                status(session, size, 20480, 0, 2);
        }
        s_LogReadStatus done{};
        done.sessionNumber = session;
        done.sessionSize = size;
        // The CRC covers what is actually sent, so a short `sent` still gets a correct CRC.
        // WrongCrc flips the lowest bit.
        done.crc32 = crc32Of(bytes) ^ (fault == Fault::WrongCrc ? 1u : 0u);
        done.phase = 3;
        m_steps.append([this, done] {
            // The copy kept for repeating has a different CRC, so a page that took the repeat as
            // real would find the check fail.
            if (repeatDone) {
                m_repeat = done;
                m_repeat->crc32 ^= 0x5A5A5A5Au;
            }
            m_page->logStatus(done);
            // No request came: the repeat follows on its own.
            QTimer::singleShot(0, this, [this] {
                if (m_repeat) {
                    const s_LogReadStatus repeat = *m_repeat;
                    m_repeat.reset();
                    sendRepeat(repeat);
                }
            });
        });
    }

    // Not owned. The tests declare the page before the device, so the page outlives it.
    LoggerWidget* m_page;
    // Page calls not yet made; run takes them from the front.
    QList<std::function<void()>> m_steps;
    bool m_paused = false;
    // The repeat "done" not yet sent; request and the timer in addStream each take it at most
    // once.
    std::optional<s_LogReadStatus> m_repeat;
};

// Receives the addresses that the page hands to the desktop services.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

// Item texts from the top row down, for comparing whole lists.
QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

// The device list row with exactly this text, or null.
QListWidgetItem* deviceItem(const LoggerWidget& page, const QString& text)
{
    const auto found = page.findChild<QListWidget*>(QStringLiteral("lwDeviceLogs"))->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.constFirst();
}

// Message boxes the page made, found by their object name. The tests use finishedBox for the end
// of a queue, hintBox for the reminder to list first, and logErrorBox for each failed log.
QList<QMessageBox*> boxes(const LoggerWidget& page, const QString& name)
{
    return page.findChildren<QMessageBox*>(name);
}

// Reads "data.json" of an archive with the ZIP kit.
nlohmann::json archiveData(const QString& path)
{
    // The tests compare the size of the parsed data.json with the number of records sent, one
    // entry per record.
    zyr::platform::ZipArchive zip;
    zip.open(path.toStdString());
    return nlohmann::json::parse(zip.readEntry("data.json"));
}

} // namespace

class TestLoggerWidget : public QObject
{
    Q_OBJECT

private:
    // Replaced in init before every test function, so each test gets a fresh folder and the last
    // test's folder is removed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path: nothing here creates the folder. statusAndDataWithoutARequestAreDropped relies
    // on that when it checks that the page made none.
    QString m_logs;

    QListWidget* list(LoggerWidget& page, const char* name) { return page.findChild<QListWidget*>(QLatin1String(name)); }

    // A real mouse click: on a disabled button it does nothing. secondReadDuringAReadIsRefused
    // relies on that.
    void click(LoggerWidget& page, const char* button)
    {
        QTest::mouseClick(page.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }

    // What the device link hands the page when the device answers the session count request.
    static void listSessions(LoggerWidget& page, std::uint32_t first, std::uint32_t last)
    {
        s_LogSessionNum range{};
        range.first = first;
        range.last = last;
        page.logSessionNumberReceived(range);
    }

    // A page bound to device "Dev12" over the test's log directory.
    std::unique_ptr<LoggerWidget> makePage(bool csv = false, const QString& device = kDevice)
    {
        QSettings store = sharedStore();
        store.setValue(QStringLiteral("logs_dir"), m_logs);
        store.setValue(QStringLiteral("csv_export"), csv);
        store.sync();
        auto page = std::make_unique<LoggerWidget>();
        page->connectedToLimiter(device);
        page->sessionName = device;
        return page;
    }

    // Saves session `number` of `device` into the log folder; an unfinished one is the same
    // session as the device holds it, read before it was complete.
    QString saveSession(std::uint32_t number, bool unfinished, const QString& device = kDevice) const
    {
        // The unfinished form keeps only the header and marks its record count as not complete.
        // saveLogArchive then gives it the "x" name, as writeArchive checks.
        LogSession s;
        QByteArray bytes = voltageSession(number, 2);
        if (unfinished) {
            bytes.truncate(static_cast<qsizetype>(kLogHeaderSize));
            const std::uint32_t notComplete = kLogDotsNotComplete;
            bytes.replace(offsetof(LogHeader, dotsCount), sizeof notComplete, reinterpret_cast<const char*>(&notComplete), sizeof notComplete);
        }
        s.appendData(bytes);
        s.sessionName = device;
        s.setDeviceName(device);
        return saveLogArchive(m_logs, s);
    }

    // The comparison makes sure the real file name matches archiveName, so later checks can build
    // names with archiveName alone.
    void writeArchive(std::uint32_t number, bool unfinished)
    {
        QCOMPARE(QFileInfo(saveSession(number, unfinished)).fileName(), archiveName(number, unfinished));
    }

    // The page shows this box when a queue of reads has ended.
    static bool finished(const LoggerWidget& page)
    {
        return !boxes(page, QStringLiteral("finishedBox")).isEmpty();
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_logs = m_dir->path() + QStringLiteral("/logs");
    }

    // With both keys gone, the folder falls back to the documents location. QStandardPaths test
    // mode is on from main, so that location is a test one. The CSV choice falls back to off.
    void startsFromTheSharedStore()
    {
        {
            QSettings store = sharedStore();
            store.remove(QStringLiteral("logs_dir"));
            store.remove(QStringLiteral("csv_export"));
        }
        LoggerWidget page;
        const QString fallback = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/ZYRLogger/logs");
        QCOMPARE(page.findChild<QLineEdit*>(QStringLiteral("leLogDir"))->text(), QDir::toNativeSeparators(fallback));
        QVERIFY(!page.findChild<QCheckBox*>(QStringLiteral("cbCSVExport"))->isChecked());
        QVERIFY(page.findChild<QProgressBar*>(QStringLiteral("pbLoading"))->isHidden());
        QVERIFY(!page.findChild<QPushButton*>(QStringLiteral("pbClearLogs"))->isEnabled());
        QCOMPARE(texts(list(page, "lwDeviceLogs")), QStringList{QStringLiteral("Click \"Read what's on the device\"")});
        // The default is used, not stored.
        QVERIFY(!sharedStore().contains(QStringLiteral("logs_dir")));
    }

    // Each round starts the page with the opposite choice stored and lets the user tick the box. A
    // page made afterwards must see what was ticked, so the choice is stored when it changes or
    // when the page goes.
    void csvChoiceOutlivesThePage()
    {
        for (const bool checked : {false, true, false}) {
            {
                auto page = makePage(!checked);
                page->findChild<QCheckBox*>(QStringLiteral("cbCSVExport"))->setChecked(checked);
            }
            LoggerWidget next;
            QCOMPARE(next.findChild<QCheckBox*>(QStringLiteral("cbCSVExport"))->isChecked(), checked);
        }
    }

    // The newest session comes first. A range whose end is below its start lists nothing, and the
    // top of the 32-bit range lists without overflowing.
    void deviceList_data()
    {
        QTest::addColumn<uint>("first");
        QTest::addColumn<uint>("last");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("1 to 3") << 1u << 3u << QStringList{"3", "2", "1"};
        QTest::newRow("down to 0") << 0u << 2u << QStringList{"2", "1", "0"};
        QTest::newRow("one session") << 7u << 7u << QStringList{"7"};
        QTest::newRow("last before first") << 5u << 4u << QStringList{};
        QTest::newRow("top of the range") << 4294967294u << 4294967295u << QStringList{"4294967295", "4294967294"};
    }

    void deviceList()
    {
        QFETCH(uint, first);
        QFETCH(uint, last);
        QFETCH(QStringList, expected);
        auto page = makePage();
        // An earlier answer is listed first, so each row also proves that a new answer replaces
        // the old list.
        listSessions(*page, 9, 10);
        listSessions(*page, first, last);
        QCOMPARE(texts(list(*page, "lwDeviceLogs")), expected);
    }

    // A range of all 2^32 numbers is cut to 65536 rows from the top down: 4294967295 to 4294901760
    // (4294967295 - 65535), with a warning.
    void implausibleSessionRangeIsCut()
    {
        auto page = makePage();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("too wide")));
        listSessions(*page, 0, 4294967295u);
        QListWidget* sessions = list(*page, "lwDeviceLogs");
        QCOMPARE(sessions->count(), 65536);
        QCOMPARE(sessions->item(0)->text(), QStringLiteral("4294967295"));
        QCOMPARE(sessions->item(65535)->text(), QStringLiteral("4294901760"));
    }

    void archiveListShowsThisDevicesLogsNumerically()
    {
        // A directory with an archive's name is not listed.
        QVERIFY(QDir().mkpath(m_logs + QStringLiteral("/") + archiveName(6)));
        for (const QString& name : {archiveName(2), archiveName(3, true), archiveName(10), archiveName(9),
                                    archiveName(7, true), QStringLiteral("Dev12_abc.zyrlog"),
                                    archiveName(4, false, QStringLiteral("Other")), QStringLiteral("Dev12_005.csv"),
                                    archiveName(8, false, QStringLiteral("dev12"))}) {
            QFile f(m_logs + QStringLiteral("/") + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        auto page = makePage();
        QListWidget* archives = list(*page, "lwReadLogs");
        // Sorted by number, not by text (10 above 9), and unfinished logs are marked. Left out
        // are: the directory, a name with no number, another device, a CSV file, and "dev12",
        // which differs only in case from this device's name.
        QCOMPARE(texts(archives), (QStringList{"10", "9", "7 (not complete race)", "3 (not complete race)", "2"}));
        // Each row keeps its file name under kFileNameRole; the shown text is only the number.
        QCOMPARE(archives->item(0)->data(LoggerWidget::kFileNameRole).toString(), archiveName(10));
        QCOMPARE(archives->item(2)->data(LoggerWidget::kFileNameRole).toString(), archiveName(7, true));

        // Without a device name every archive is listed.
        page->connectedToLimiter(QString());
        // With no device name the page lists the archives of every device. Only names that fit the
        // archive pattern count, so the name without a number and the CSV file stay out.
        QCOMPARE(texts(archives), (QStringList{"10", "9", "8", "7 (not complete race)", "4", "3 (not complete race)", "2"}));

        // A directory that does not exist lists nothing.
        QVERIFY(QDir(m_logs).removeRecursively());
        page->connectedToLimiter(kDevice);
        QCOMPARE(archives->count(), 0);
    }

    void readNewLogsSkipsWhatIsInTheDirectory_data()
    {
        QTest::addColumn<bool>("csv");
        QTest::newRow("archives only") << false;
        QTest::newRow("with CSV twins") << true;
    }

    // Session 2 has a finished archive and is skipped. Session 3 has only an unfinished one and is
    // read again, with or without CSV export.
    void readNewLogsSkipsWhatIsInTheDirectory()
    {
        QFETCH(bool, csv);
        writeArchive(2, false);
        writeArchive(3, true);
        auto page = makePage(csv);
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {1u, 2u, 3u})
            device.sessions[n] = voltageSession(n, 4 + n);
        listSessions(*page, 1, 3);

        // 3 is read again: its archive is unfinished.
        click(*page, "pbReadNewLogs");
        // Checked right after the click, before any step of the device has run. Dark yellow marks
        // the session being read, yellow the ones queued, and white one that will not be read. The
        // highest number goes first.
        QCOMPARE(deviceItem(*page, "3")->background().color(), QColor(Qt::darkYellow));
        QCOMPARE(deviceItem(*page, "1")->background().color(), QColor(Qt::yellow));
        QCOMPARE(deviceItem(*page, "2")->background().color(), QColor(Qt::white));
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // Highest first, and 2 is never asked for.
        QCOMPARE(device.requests, (QList<std::uint32_t>{3, 1}));
        for (const char* n : {"1", "3"}) {
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::green));
            // A read that ended well turns the row green and clears its queued mark.
            QCOMPARE(deviceItem(*page, n)->data(LoggerWidget::kQueuedRole).toInt(), 0);
        }
        QVERIFY(page->findChild<QProgressBar*>(QStringLiteral("pbLoading"))->isHidden());
        QVERIFY(page->findChild<QLabel*>(QStringLiteral("lblReadSpeed"))->isHidden());

        // The finished archive replaced the unfinished one; the list was read again.
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"3", "2", "1"}));
        QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(3, true)));
        for (std::uint32_t n : {1u, 3u}) {
            const QString path = m_logs + QStringLiteral("/") + archiveName(n);
            const LogSession back = loadLogArchiveHeader(path);
            QCOMPARE(back.header().sessionNumber, n);
            QCOMPARE(back.header().dotsCount, 4 + n);
            QCOMPARE(back.deviceName(), kDevice);
            QCOMPARE(archiveData(path).size(), std::size_t{4 + n});

            // The CSV twin has the archive's name with ".csv" in place of ".zyrlog".
            const QString csvPath = m_logs + QStringLiteral("/") + archiveName(n).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"));
            QCOMPARE(QFile::exists(csvPath), csv);
            if (csv) {
                // logPeerMismatch gives an empty string when the session bytes, the archive and
                // the CSV agree.
                QCOMPARE(logPeerMismatch(device.sessions[n], kDevice, kDevice, path, csvPath), QString());
                // One value byte of the last record changed: the peer no longer agrees.
                QByteArray tampered = device.sessions[n];
                // One bit of the second-to-last byte is flipped; the check must now point at
                // data.json.
                tampered[tampered.size() - 2] = char(tampered.at(tampered.size() - 2) ^ 0x40);
                QVERIFY(logPeerMismatch(tampered, kDevice, kDevice, path, csvPath).startsWith(QStringLiteral("MISMATCH: data.json")));
            }
        }
    }

    // Read selected with nothing selected ends at once, with nothing asked for. Read selected with
    // one row reads only that row. Read All then reads every session, 5 again included, from the
    // top down.
    void readAllAndReadSelected()
    {
        auto page = makePage();
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {4u, 5u, 6u})
            device.sessions[n] = voltageSession(n, 3);
        listSessions(*page, 4, 6);

        // Nothing selected: nothing is read.
        click(*page, "pbReadSelected");
        QVERIFY(finished(*page));
        QVERIFY(device.requests.isEmpty());
        // The box is closed, and QTRY waits until it has gone from the page's children, so the
        // next finished() starts from no box.
        boxes(*page, QStringLiteral("finishedBox")).constFirst()->close();
        QTRY_VERIFY(!finished(*page));

        deviceItem(*page, "5")->setSelected(true);
        click(*page, "pbReadSelected");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, QList<std::uint32_t>{5});
        QCOMPARE(deviceItem(*page, "4")->background().color(), QColor(Qt::white));
        boxes(*page, QStringLiteral("finishedBox")).constFirst()->close();
        QTRY_VERIFY(!finished(*page));

        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, (QList<std::uint32_t>{5, 6, 5, 4}));
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"6", "5", "4"}));
    }

    // Before listing, the device list holds one hint row. Each button must treat it as no session,
    // whether pressed before listing or with the hint selected.
    void onlySessionsAreRead_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("selectHint");
        QTest::newRow("Read All Logs before listing") << "pbReadAllLogs" << false;
        QTest::newRow("Read New Logs before listing") << "pbReadNewLogs" << false;
        QTest::newRow("Read selected with the hint selected") << "pbReadSelected" << true;
    }

    void onlySessionsAreRead()
    {
        QFETCH(QString, button);
        QFETCH(bool, selectHint);
        auto page = makePage();
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {1u, 2u})
            device.sessions[n] = voltageSession(n, 2);
        // A read button pressed before listing must not ask the device for its session count
        // either.
        QSignalSpy listRequests(page.get(), &LoggerWidget::readLogNumber);
        if (selectHint)
            list(*page, "lwDeviceLogs")->item(0)->setSelected(true);

        // The hint row is no session: nothing is asked for, the page says what to do.
        click(*page, button.toLatin1().constData());
        QVERIFY(device.requests.isEmpty());
        QCOMPARE(boxes(*page, QStringLiteral("hintBox")).size(), 1);
        QVERIFY(boxes(*page, QStringLiteral("hintBox")).constFirst()->text().contains(QStringLiteral("Read what's on the device")));
        QVERIFY(!finished(*page));
        QCOMPARE(listRequests.size(), 0);
        // The button stays usable, so the user can list and then press it again.
        QVERIFY(page->findChild<QPushButton*>(button)->isEnabled());

        // A device that numbers from 0 lists it, but a request for 0 asks for the range: never read.
        listSessions(*page, 0, 2);
        for (int i = 0; i < list(*page, "lwDeviceLogs")->count(); ++i)
            list(*page, "lwDeviceLogs")->item(i)->setSelected(true);
        // After the switch to MultiSelection every row is selected at once, 0 included, for the
        // read selected row; the rows before the switch do the same for the other buttons.
        list(*page, "lwDeviceLogs")->setSelectionMode(QAbstractItemView::MultiSelection);
        for (int i = 0; i < list(*page, "lwDeviceLogs")->count(); ++i)
            list(*page, "lwDeviceLogs")->item(i)->setSelected(true);
        click(*page, button.toLatin1().constData());
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // Session 0 is listed and selected but never asked for. Its row ends with no queued mark.
        QCOMPARE(device.requests, (QList<std::uint32_t>{2, 1}));
        QCOMPARE(deviceItem(*page, "0")->data(LoggerWidget::kQueuedRole).toInt(), 0);
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"2", "1"}));
    }

    // Each row: the page's device, the archives written before as "<device name>/<session>", the
    // list at start, the requests of Read New Logs with the device holding 4 and 5, and the list
    // after.
    void logsOfThisDeviceOnly_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("written"); // "<device name>/<session>", archived beforehand
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QList<std::uint32_t>>("requests"); // of "Read New Logs", the device holding 4 to 5
        QTest::addColumn<QStringList>("listedAfter");

        QTest::newRow("another device sharing the name's start")
            << "Dev1" << QStringList{"Dev1/4", "Dev12/5"} << QStringList{"4"} << QList<std::uint32_t>{5} << QStringList{"5", "4"};
        QTest::newRow("name made safe in file names")
            << "Lim:7" << QStringList{"Lim:7/5"} << QStringList{"5"} << QList<std::uint32_t>{4} << QStringList{"5", "4"};
        // Both names give "Lim_7_(...)"; the later log of the same number is kept beside the other.
        QTest::newRow("two names made safe alike")
            << "Lim:7" << QStringList{"Lim/7/5", "Lim:7/4"} << QStringList{"4"} << QList<std::uint32_t>{5}
            << QStringList{"5 (2)", "4"};
    }

    void logsOfThisDeviceOnly()
    {
        QFETCH(QString, device);
        QFETCH(QStringList, written);
        QFETCH(QStringList, listed);
        QFETCH(QList<std::uint32_t>, requests);
        QFETCH(QStringList, listedAfter);
        for (const QString& entry : written) {
            LogSession s;
            // The number follows the last '/'. Everything before it is the device name, so
            // "Lim/7/5" is device "Lim/7", session 5.
            const std::uint32_t number = entry.section(u'/', -1).toUInt();
            s.appendData(voltageSession(number, 2));
            s.sessionName = entry.section(u'/', 0, -2);
            s.setDeviceName(s.sessionName);
            saveLogArchive(m_logs, s);
        }
        auto page = makePage(false, device);
        QCOMPARE(texts(list(*page, "lwReadLogs")), listed);

        ScriptedDevice scripted(page.get());
        for (std::uint32_t n : {4u, 5u})
            scripted.sessions[n] = voltageSession(n, 2);
        listSessions(*page, 4, 5);
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(scripted.requests, requests);
        QCOMPARE(texts(list(*page, "lwReadLogs")), listedAfter);
        // Every archive listed is this device's, and none of another device was replaced.
        for (int i = 0; i < list(*page, "lwReadLogs")->count(); ++i) {
            const QString file = list(*page, "lwReadLogs")->item(i)->data(LoggerWidget::kFileNameRole).toString();
            QCOMPARE(loadLogArchiveHeader(m_logs + u'/' + file).deviceName(), device);
        }
        // Every read made a new file, so no archive of another device was replaced.
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files).size(), written.size() + requests.size());
    }

    // Earlier writers kept a leading dot of the device name (a hidden file) and long names whole.
    // Such logs are listed, so "Read New Logs" does not read them again; an unfinished one is
    // read again and then goes.
    void logsUnderEarlierNamesAreFound_data()
    {
        // Each row: the device name, the device part of the earlier file name, whether session 5's
        // earlier log was unfinished, the list at start, and the requests of Read New Logs.
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("earlierPart"); // the device part of the earlier names
        QTest::addColumn<bool>("unfinished");     // session 5's earlier log
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QList<std::uint32_t>>("requests"); // of "Read New Logs", the device holding 4 to 5
        const QString longName(120, u'L');
        QTest::newRow("dot-led name, hidden file")
            << ".hidden" << ".hidden" << false << QStringList{"5"} << QList<std::uint32_t>{4};
        QTest::newRow("dot-led name, unfinished hidden file")
            << ".hidden" << ".hidden" << true << QStringList{"5 (not complete race)"} << QList<std::uint32_t>{5, 4};
        QTest::newRow("dots only") << ".." << ".." << false << QStringList{"5"} << QList<std::uint32_t>{4};
        QTest::newRow("long name, uncut") << longName << longName << false << QStringList{"5"} << QList<std::uint32_t>{4};
        QTest::newRow("long name, unfinished and uncut")
            << longName << longName << true << QStringList{"5 (not complete race)"} << QList<std::uint32_t>{5, 4};
    }

    void logsUnderEarlierNamesAreFound()
    {
        QFETCH(QString, device);
        QFETCH(QString, earlierPart);
        QFETCH(bool, unfinished);
        QFETCH(QStringList, listed);
        QFETCH(QList<std::uint32_t>, requests);
        // Session 5 as the earlier writer left it: written, then under the device name as it was.
        const QString written = saveSession(5, unfinished, device);
        const QString part = logFileDeviceName(device);
        const QString earlier = earlierPart + QFileInfo(written).fileName().mid(part.size());
        // Checks that the rest of the name has the expected form, so the rename really gives an
        // earlier-style name.
        QCOMPARE(earlier, earlierPart + QStringLiteral("_(GB-1234)_14.12.2024_10.30_005%1.zyrlog")
                                            .arg(unfinished ? QStringLiteral("x") : QString()));
        QVERIFY(QFile::rename(written, m_logs + u'/' + earlier));

        auto page = makePage(false, device);
        QCOMPARE(texts(list(*page, "lwReadLogs")), listed);
        ScriptedDevice scripted(page.get());
        for (std::uint32_t n : {4u, 5u})
            scripted.sessions[n] = voltageSession(n, 2);
        listSessions(*page, 4, 5);
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // A finished earlier log is taken as held. An unfinished one is read again before 4.
        QCOMPARE(scripted.requests, requests);
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"5", "4"}));

        // What the read wrote is named as now; the earlier log stays unless it was unfinished.
        QStringList expected{archiveName(4, false, part)};
        expected.append(unfinished ? archiveName(5, false, part) : earlier);
        expected.sort();
        // QDir::Hidden is needed here, or the dot-led names would not be listed at all.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    }

    // Two different races that both get the same file name: the later one is saved beside the
    // first as " (2)", not over it.
    void sessionsTakingOneNameAreBothKept()
    {
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        // Without a date two races of the same number take the same name.
        QByteArray first = voltageSession(7, 2);
        QByteArray second = voltageSession(7, 3);
        for (QByteArray* bytes : {&first, &second}) {
            // A zero date gives the file name "NoDate", so two sessions 7 get the same name
            // whatever their times.
            const std::uint32_t noDate = 0;
            bytes->replace(offsetof(LogHeader, date), sizeof noDate, reinterpret_cast<const char*>(&noDate), sizeof noDate);
        }
        // The second race gets a different time field, so its header differs from the first while
        // the name does not.
        const std::uint32_t laterRace = 0x11000000;
        second.replace(offsetof(LogHeader, time), sizeof laterRace, reinterpret_cast<const char*>(&laterRace), sizeof laterRace);
        device.sessions[7] = first;
        listSessions(*page, 7, 7);
        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        boxes(*page, QStringLiteral("finishedBox")).constFirst()->close();
        QTRY_VERIFY(!finished(*page));

        // The device's logs were cleared and a new race became session 7 again.
        device.sessions[7] = second;
        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QVERIFY(boxes(*page, QStringLiteral("logErrorBox")).isEmpty());
        // The copy " (2)" is listed above the first archive.
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"7 (2)", "7"}));
        // Each pair of files holds its own race; the peer knows no copy names, so the kept copy
        // is checked under the plain name in a directory of its own.
        const QString stem = QStringLiteral("Dev12_(GB-1234)_NoDate_007");
        QTemporaryDir apart;
        for (const QString& extension : {QStringLiteral(".zyrlog"), QStringLiteral(".csv")})
            QVERIFY(QFile::copy(m_logs + u'/' + stem + QStringLiteral(" (2)") + extension, apart.filePath(stem + extension)));
        QCOMPARE(logPeerMismatch(first, kDevice, kDevice, m_logs + u'/' + stem + QStringLiteral(".zyrlog"),
                                m_logs + u'/' + stem + QStringLiteral(".csv")),
                 QString());
        QCOMPARE(logPeerMismatch(second, kDevice, kDevice, apart.filePath(stem + QStringLiteral(".zyrlog")),
                                apart.filePath(stem + QStringLiteral(".csv"))),
                 QString());
        // Read All reads session 7 again and turns it green, even though its plain name was
        // already taken.
        QCOMPARE(deviceItem(*page, "7")->background().color(), QColor(Qt::green));
    }

    // Session 5 pauses after its header and three records. While it pauses, every read button is
    // off, a click on them starts nothing, and a direct call to the slot is refused with a
    // warning.
    void secondReadDuringAReadIsRefused()
    {
        auto page = makePage();
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {4u, 5u})
            device.sessions[n] = voltageSession(n, 6);
        // The pause point is the end of the first record chunk, so it comes right after the first
        // progress step.
        device.pauseAfter[5] = static_cast<qsizetype>(kLogHeaderSize + 3 * kDotSize);
        listSessions(*page, 4, 5);
        deviceItem(*page, "5")->setSelected(true);
        click(*page, "pbReadSelected");
        QTRY_VERIFY_WITH_TIMEOUT(device.paused(), kTimeout);

        // Mid-stream: the read controls are off, and a read started past them is refused.
        for (const char* name : {"pbReadLogCount", "pbReadAllLogs", "pbReadNewLogs", "pbReadSelected"})
            QVERIFY2(!page->findChild<QPushButton*>(QLatin1String(name))->isEnabled(), name);
        deviceItem(*page, "4")->setSelected(true);
        click(*page, "pbReadSelected");
        click(*page, "pbReadAllLogs");
        QTest::ignoreMessage(QtWarningMsg, "Log 5 is being read; no other read starts before it ends");
        QVERIFY(QMetaObject::invokeMethod(page.get(), "readSelected"));
        // Still only 5: neither the clicks nor the direct call asked for 4.
        QCOMPARE(device.requests, QList<std::uint32_t>{5});

        device.resume();
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, QList<std::uint32_t>{5});
        QVERIFY(boxes(*page, QStringLiteral("logErrorBox")).isEmpty());
        // The refused read left nothing. Session 5 was saved whole, and the buttons come back on
        // once it ends.
        QCOMPARE(archiveData(m_logs + u'/' + archiveName(5)).size(), std::size_t{6});
        QCOMPARE(QDir(m_logs).entryList(QDir::Files), QStringList{archiveName(5)});
        QCOMPARE(deviceItem(*page, "5")->background().color(), QColor(Qt::green));
        for (const char* name : {"pbReadLogCount", "pbReadAllLogs", "pbReadNewLogs", "pbReadSelected"})
            QVERIFY2(page->findChild<QPushButton*>(QLatin1String(name))->isEnabled(), name);
    }

    // The device answers a request for 5 with session 6, once or every time. The columns give the
    // requests expected and whether 5 is read in the end.
    void answerForAnotherSession_data()
    {
        QTest::addColumn<int>("wrongAnswers"); // for session 5, which the device answers with 6; -1: always
        QTest::addColumn<QList<std::uint32_t>>("requests");
        QTest::addColumn<bool>("fiveRead");
        // With one wrong answer Read All asks 6, 5 (answered with 6), 5 again (right), then 4.
        // Each wrong answer logs one warning, so the three-try row expects three warnings.
        QTest::newRow("once, then right") << 1 << QList<std::uint32_t>{6, 5, 5, 4} << true;
        // After three wrong answers, 5 is given up with an error box, and the queue goes on to 4.
        QTest::newRow("always: three tries") << -1 << QList<std::uint32_t>{6, 5, 5, 5, 4} << false;
    }

    void answerForAnotherSession()
    {
        QFETCH(int, wrongAnswers);
        QFETCH(QList<std::uint32_t>, requests);
        QFETCH(bool, fiveRead);
        auto page = makePage();
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {4u, 5u, 6u})
            device.sessions[n] = voltageSession(n, 3);
        device.answerWith[5] = {6, wrongAnswers};
        listSessions(*page, 4, 6);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("started session 6 while session 5 was requested")));
        if (!fiveRead) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("started session 6 while session 5 was requested")));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("started session 6 while session 5 was requested")));
        }
        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, requests);
        QCOMPARE(deviceItem(*page, "5")->background().color(), fiveRead ? QColor(Qt::green) : QColor(Qt::white));
        for (const char* n : {"4", "6"})
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::green));
        const auto errors = boxes(*page, QStringLiteral("logErrorBox"));
        QCOMPARE(errors.size(), fiveRead ? 0 : 1);
        if (!fiveRead)
            QCOMPARE(errors.constFirst()->text(), QStringLiteral("Log 5 was not read: the device sent log 6 instead."));
        // Each archive holds the session of its name; nothing unfinished was left.
        QStringList expected{archiveName(4), archiveName(6)};
        if (fiveRead)
            expected.insert(1, archiveName(5));
        // A wrong answer makes no archive of its own and does not replace 6's. Each archive's
        // header holds the number in its name, read from "005.zyrlog" and the like.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files, QDir::Name), expected);
        for (const QString& file : expected)
            QCOMPARE(loadLogArchiveHeader(m_logs + u'/' + file).header().sessionNumber, file.section(u'_', -1).left(3).toUInt());
    }

    // After each "done" the device sends a second one with another CRC. It comes either after the
    // last read or while the next session is being read.
    void repeatedDoneIsIgnored_data()
    {
        QTest::addColumn<bool>("nextRead");
        QTest::newRow("after the last read") << false;
        QTest::newRow("while the next one is read") << true;
    }

    void repeatedDoneIsIgnored()
    {
        QFETCH(bool, nextRead);
        auto page = makePage();
        ScriptedDevice device(page.get());
        device.repeatDone = true;
        for (std::uint32_t n : {2u, 3u})
            device.sessions[n] = voltageSession(n, 3);
        listSessions(*page, 2, 3);
        // In the Read All row, 3 is read first, so its repeat arrives while 2 is being read. The
        // repeat of 2 arrives after the queue has ended.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("phase 3 for session 3 while .*; ignored")));
        if (nextRead) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("phase 3 for session 2 while .*; ignored")));
            click(*page, "pbReadAllLogs");
        } else {
            deviceItem(*page, "3")->setSelected(true);
            click(*page, "pbReadSelected");
        }
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // QTRY because the last repeat comes on a timer after the finished box may already be
        // shown.
        QTRY_COMPARE_WITH_TIMEOUT(device.repeatsSent, nextRead ? 2 : 1, kTimeout);
        QVERIFY(boxes(*page, QStringLiteral("logErrorBox")).isEmpty());
        QCOMPARE(deviceItem(*page, "3")->background().color(), QColor(Qt::green));
        QStringList expected{archiveName(3)};
        if (nextRead)
            expected.prepend(archiveName(2));
        QCOMPARE(QDir(m_logs).entryList(QDir::Files, QDir::Name), expected);
        // The repeat did not change the saved log; it still holds all three records.
        QCOMPARE(archiveData(m_logs + u'/' + archiveName(3)).size(), std::size_t{3});
    }

    // Each row: where session 5 goes silent, the unfinished archive left (if any), and the error
    // text.
    void silentDeviceTimesOut_data()
    {
        QTest::addColumn<int>("stallAfter"); // data bytes of session 5; 0: it never starts
        QTest::addColumn<QString>("kept");   // the unfinished archive kept, if any
        QTest::addColumn<QString>("message");
        // After 700 bytes the header is incomplete, so the kept name has no date and registration,
        // only the device's session number.
        QTest::newRow("after the start and 700 bytes")
            << 700 << "Dev12_(-0)_NoDate_005x.zyrlog"
            << "Log 5 was not read correctly: the device stopped sending. It was saved as an incomplete log; read it again.\nReading was stopped.";
        QTest::newRow("after three records")
            << int(kLogHeaderSize + 3 * kDotSize) << archiveName(5, true)
            << "Log 5 was not read correctly: the device stopped sending. It was saved as an incomplete log; read it again.\nReading was stopped.";
        // A device that never starts leaves no file at all and gives a shorter message.
        QTest::newRow("without an answer") << 0 << QString() << "Log 5: the device did not answer.\nReading was stopped.";
    }

    void silentDeviceTimesOut()
    {
        QFETCH(int, stallAfter);
        QFETCH(QString, kept);
        QFETCH(QString, message);
        // The page reads the time-out when it is made, so 300 ms is set just for this page. The
        // value is put back so later pages get the long one.
        qputenv("ZYR_TEST_LOG_READ_TIMEOUT_MS", "300");
        auto page = makePage();
        qputenv("ZYR_TEST_LOG_READ_TIMEOUT_MS", kReadTimeoutMs);
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {4u, 5u})
            device.sessions[n] = voltageSession(n, 6);
        device.stallAfter[5] = stallAfter;
        listSessions(*page, 4, 5);
        QTest::ignoreMessage(QtWarningMsg, "Log 5: no word from the device for 300 ms; reading stopped");
        click(*page, "pbReadAllLogs");
        QTRY_COMPARE_WITH_TIMEOUT(boxes(*page, QStringLiteral("logErrorBox")).size(), 1, kTimeout);
        QCOMPARE(boxes(*page, QStringLiteral("logErrorBox")).constFirst()->text(), message);
        QCOMPARE(device.requests, QList<std::uint32_t>{5});
        // The queue stopped at the silent session: 4 was never asked for and no finished box came.
        QVERIFY(!finished(*page));

        // Nothing half-written under a good name; the queue stopped; the user can go on.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files), kept.isEmpty() ? QStringList() : QStringList{kept});
        for (const char* n : {"4", "5"}) {
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::white));
            QCOMPARE(deviceItem(*page, n)->data(LoggerWidget::kQueuedRole).toInt(), 0);
        }
        QVERIFY(page->findChild<QProgressBar*>(QStringLiteral("pbLoading"))->isHidden());
        QVERIFY(page->findChild<QPushButton*>(QStringLiteral("pbReadNewLogs"))->isEnabled());
        if (!kept.isEmpty())
            QCOMPARE(texts(list(*page, "lwReadLogs")), QStringList{"5 (not complete race)"});

        // With the stall gone, Read New Logs takes 5 again, because its archive is unfinished or
        // missing, then 4. The partial file goes once the whole log is saved.
        device.stallAfter.clear();
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, (QList<std::uint32_t>{5, 5, 4}));
        QCOMPARE(archiveData(m_logs + u'/' + archiveName(5)).size(), std::size_t{6});
        QCOMPARE(deviceItem(*page, "5")->background().color(), QColor(Qt::green));
        // What was kept at the time-out went once the whole log was saved.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files), (QStringList{archiveName(4), archiveName(5)}));
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"5", "4"}));
    }

    // The header's date and time fall into the hour the time zone set in main skips. The file
    // name, the CSV race date and the header view must all give 02:00.
    void raceInTheSummerTimeGap()
    {
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        QByteArray bytes = voltageSession(7, 3);
        const std::uint32_t date = kGapDate;
        const std::uint32_t time = kGapTime;
        bytes.replace(offsetof(LogHeader, date), sizeof date, reinterpret_cast<const char*>(&date), sizeof date);
        bytes.replace(offsetof(LogHeader, time), sizeof time, reinterpret_cast<const char*>(&time), sizeof time);
        device.sessions[7] = bytes;
        listSessions(*page, 7, 7);
        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);

        // 01:30 did not exist that night in London: everywhere the race starts at 02:00.
        const QString base = m_logs + QStringLiteral("/Dev12_(GB-1234)_31.03.2024_02.00_007");
        QVERIFY(QFile::exists(base + QStringLiteral(".zyrlog")));
        QCOMPARE(logPeerMismatch(bytes, kDevice, kDevice, base + QStringLiteral(".zyrlog"), base + QStringLiteral(".csv")), QString());
        QFile csv(base + QStringLiteral(".csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QVERIFY(csv.readAll().contains("\n# Race date: Sun Mar 31 02:00:00 2024\n"));
        // Selecting the archive shows its header, and the time there agrees with the file name.
        list(*page, "lwReadLogs")->item(0)->setSelected(true);
        QCOMPARE(page->findChild<QLineEdit*>(QStringLiteral("leCreatedAt"))->text(), QStringLiteral("Sun Mar 31 02:00:00 2024"));
    }

    // sentRecords: -1 sends all bytes, a positive count sends the header and that many records, 0
    // drops the last byte, and -2 sends only the first 700 bytes. archived says whether an
    // unfinished archive is kept.
    void faultyReadIsReportedAndNotSavedAsGood_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("sentRecords"); // of the 6 the header announces; -1: all
        QTest::addColumn<bool>("archived");
        QTest::newRow("CRC mismatch") << int(ScriptedDevice::Fault::WrongCrc) << -1 << true;
        QTest::newRow("records missing") << int(ScriptedDevice::Fault::None) << 4 << true;
        QTest::newRow("record cut short") << int(ScriptedDevice::Fault::None) << 0 << true;
        QTest::newRow("header only half sent") << int(ScriptedDevice::Fault::None) << -2 << true;
        QTest::newRow("no data at all") << int(ScriptedDevice::Fault::NoData) << -1 << false;
    }

    void faultyReadIsReportedAndNotSavedAsGood()
    {
        QFETCH(int, fault);
        QFETCH(int, sentRecords);
        QFETCH(bool, archived);
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        device.sessions[7] = voltageSession(7, 6);
        device.sessions[8] = voltageSession(8, 6);
        device.faults[8] = static_cast<ScriptedDevice::Fault>(fault);
        if (sentRecords == -2)
            device.sent[8] = device.sessions[8].left(700);
        else if (sentRecords == 0)
            device.sent[8] = device.sessions[8].chopped(1);
        else if (sentRecords > 0)
            device.sent[8] = device.sessions[8].left(static_cast<qsizetype>(kLogHeaderSize + kDotSize * static_cast<std::size_t>(sentRecords)));
        listSessions(*page, 7, 8);

        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // The queue went on past the faulty session.
        QCOMPARE(device.requests, (QList<std::uint32_t>{8, 7}));
        QCOMPARE(boxes(*page, QStringLiteral("logErrorBox")).size(), 1);
        QVERIFY(boxes(*page, QStringLiteral("logErrorBox")).constFirst()->text().contains(QStringLiteral("Log 8")));
        QCOMPARE(deviceItem(*page, "8")->background().color(), QColor(Qt::white));
        QCOMPARE(deviceItem(*page, "8")->data(LoggerWidget::kQueuedRole).toInt(), 0);
        QCOMPARE(deviceItem(*page, "7")->background().color(), QColor(Qt::green));

        // A faulty read never takes the good name.
        QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(8)));
        // Without a whole header the name has no date or registration; the number is the device's.
        const QStringList marked = QDir(m_logs).entryList({QStringLiteral("Dev12_*_008x.zyrlog")}, QDir::Files);
        QCOMPARE(marked.size(), archived ? 1 : 0);
        QVERIFY(QFile::exists(m_logs + QStringLiteral("/") + archiveName(7)));
        if (archived) {
            const LogSession back = loadLogArchiveHeader(m_logs + QStringLiteral("/") + marked.constFirst());
            // The kept archive is marked not complete and still holds the device's session number
            // 8.
            QCOMPARE(back.header().dotsCount, kLogDotsNotComplete);
            QCOMPARE(back.header().sessionNumber, 8u);
            QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"8 (not complete race)", "7"}));
        }

        // "Read New Logs" takes the faulty one again.
        device.faults.clear();
        device.sent.clear();
        device.requests.clear();
        boxes(*page, QStringLiteral("finishedBox")).constFirst()->close();
        QTRY_VERIFY(!finished(*page));
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, QList<std::uint32_t>{8});
        QVERIFY(QFile::exists(m_logs + QStringLiteral("/") + archiveName(8)));
        // The unfinished archive went with the whole log; the list shows only good logs.
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files), (QStringList{archiveName(7), archiveName(8)}));
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"8", "7"}));
        QCOMPARE(deviceItem(*page, "8")->background().color(), QColor(Qt::green));
    }

    // Each session's save fails with its own warning box, the queue still asks for both, and no
    // row turns green.
    void writeFailureIsReportedAndTheQueueGoesOn()
    {
        // The log directory cannot be made: a file stands where its parent should be.
        QFile blocker(m_dir->path() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Reassigned before makePage, so the page works with the blocked path. init resets it for
        // the next test.
        m_logs = blocker.fileName() + QStringLiteral("/logs");
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        device.sessions[1] = voltageSession(1, 3);
        device.sessions[2] = voltageSession(2, 3);
        listSessions(*page, 1, 2);

        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, (QList<std::uint32_t>{2, 1}));
        const auto errors = boxes(*page, QStringLiteral("logErrorBox"));
        QCOMPARE(errors.size(), 2);
        QVERIFY(errors.constFirst()->text().contains(QStringLiteral("could not be saved")));
        QCOMPARE(errors.constFirst()->icon(), QMessageBox::Warning);
        for (const char* n : {"1", "2"}) {
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::white));
            QCOMPARE(deviceItem(*page, n)->data(LoggerWidget::kQueuedRole).toInt(), 0);
        }
        QCOMPARE(list(*page, "lwReadLogs")->count(), 0);
    }

    // The disk fills up after the archive: the log is kept, only its CSV twin is missing.
    void onlyTheCsvCannotBeWritten()
    {
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        // Session 1 is large, so its CSV is clearly bigger than its archive. Session 2 is small
        // enough that both its files fit under the limit.
        device.sessions[1] = voltageSession(1, 3000);
        device.sessions[2] = voltageSession(2, 3);
        // How large the two files of session 1 are.
        qint64 archiveSize = 0;
        qint64 csvSize = 0;
        {
            QTemporaryDir scratch;
            LogSession s;
            s.fullSessionSize = static_cast<std::uint64_t>(device.sessions[1].size());
            s.appendData(device.sessions[1]);
            s.sessionName = kDevice;
            s.setDeviceName(kDevice);
            archiveSize = QFileInfo(saveLogArchive(scratch.path(), s)).size();
            QVERIFY(exportLogCsv(scratch.path(), s));
            csvSize = QFileInfo(scratch.filePath(archiveName(1).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv")))).size();
        }
        // Only if the archive is smaller than the CSV does a limit midway between them let the
        // archive through and stop the CSV.
        QVERIFY2(archiveSize > 0 && archiveSize < csvSize, qPrintable(QStringLiteral("%1 %2").arg(archiveSize).arg(csvSize)));
        listSessions(*page, 1, 2);
        {
            // Held for this scope only, so the checks and the clean-up after it are not limited.
            const FileSizeLimit full(static_cast<rlim_t>((archiveSize + csvSize) / 2));
            click(*page, "pbReadAllLogs");
            QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        }
        const auto errors = boxes(*page, QStringLiteral("logErrorBox"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst()->text(),
                 QStringLiteral("Log 1 was saved as %1, but its CSV file could not be written.").arg(archiveName(1)));
        QCOMPARE(errors.constFirst()->icon(), QMessageBox::Warning);
        QCOMPARE(device.requests, (QList<std::uint32_t>{2, 1}));
        for (const char* n : {"1", "2"})
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::green));
        QCOMPARE(archiveData(m_logs + u'/' + archiveName(1)).size(), std::size_t{3000});
        const QString csv2 = QString(archiveName(2)).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"));
        // No CSV of session 1 is left, not even a partial one, while session 2 has both files.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files), (QStringList{archiveName(1), csv2, archiveName(2)}));
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"2", "1"}));
    }

    // The speed field divided by 1024, shown to six significant digits: 1536 gives 1.5, and
    // 123456789 gives 120563.27, shown as 120563.
    void readSpeed_data()
    {
        QTest::addColumn<uint>("session");
        QTest::addColumn<uint>("phase");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("2 kbit/s") << 3u << 2u << 2048u << "Log read speed: 2 kbit/s";
        QTest::newRow("fraction") << 3u << 2u << 1536u << "Log read speed: 1.5 kbit/s";
        QTest::newRow("six digits") << 3u << 2u << 123456789u << "Log read speed: 120563 kbit/s";
        // Only the low byte of the phase counts, so 0x0102 is taken as phase 2.
        QTest::newRow("high bytes of the phase ignored") << 3u << 0x0102u << 1024u << "Log read speed: 1 kbit/s";
        // An unknown phase and a status for another session both leave the label at the 0 it had
        // after the start.
        QTest::newRow("unknown phase ignored") << 3u << 4u << 1024u << "Log read speed: 0 kbit/s";
        QTest::newRow("another session ignored") << 2u << 2u << 1024u << "Log read speed: 0 kbit/s";
    }

    void readSpeed()
    {
        QFETCH(uint, session);
        QFETCH(uint, phase);
        QFETCH(uint, speed);
        QFETCH(QString, expected);
        auto page = makePage();
        listSessions(*page, 3, 3);
        // No device is attached; the statuses are fed by hand after the click has started session
        // 3.
        click(*page, "pbReadAllLogs");
        s_LogReadStatus st{};
        st.sessionNumber = 3;
        st.sessionSize = 2000;
        st.phase = 1;
        page->logStatus(st);
        st.sessionNumber = session;
        st.phase = phase;
        st.readSpeed = speed;
        if (session != 3)
            QTest::ignoreMessage(QtWarningMsg, "Log read status of phase 2 for session 2 while session 3 is being read; ignored");
        page->logStatus(st);
        QCOMPARE(page->findChild<QLabel*>(QStringLiteral("lblReadSpeed"))->text(), expected);
    }

    void progressFollowsTheData()
    {
        auto page = makePage();
        QList<std::uint32_t> requests;
        // A lambda that only records requests, so the test feeds the start and data itself.
        connect(page.get(), &LoggerWidget::readLog, page.get(), [&requests](uint32_t n) { requests.append(n); });
        listSessions(*page, 3, 3);
        click(*page, "pbReadAllLogs");
        QCOMPARE(requests, QList<std::uint32_t>{3});
        const QByteArray data = voltageSession(3, 2);
        s_LogReadStatus st{};
        st.sessionNumber = 3;
        st.sessionSize = static_cast<std::uint32_t>(data.size());
        st.phase = 1;
        page->logStatus(st);
        auto* bar = page->findChild<QProgressBar*>(QStringLiteral("pbLoading"));
        QVERIFY(!bar->isHidden());
        // The bar's maximum is the announced size, and its value is the bytes received so far.
        QCOMPARE(bar->maximum(), data.size());
        page->logDataReceived(data.left(1000));
        QCOMPARE(bar->value(), 1000);
        page->logDataReceived(data.mid(1000));
        QCOMPARE(bar->value(), data.size());
    }

    // Data and statuses that come with no read asked for are dropped with warnings. No folder is
    // made, no box shown, and the row is never coloured.
    void statusAndDataWithoutARequestAreDropped()
    {
        auto page = makePage();
        listSessions(*page, 1, 1);
        QTest::ignoreMessage(QtWarningMsg, "Unexpected log record 01:ab");
        // The dropped data is named in the warning byte by byte, in hex, separated by colons.
        page->logDataReceived(QByteArray::fromHex("01ab"));
        QTest::ignoreMessage(QtWarningMsg, "Log read status of phase 1 for session 1 while no log is being read; ignored");
        QTest::ignoreMessage(QtWarningMsg, "Log read status of phase 3 for session 1 while no log is being read; ignored");
        s_LogReadStatus st{};
        st.sessionNumber = 1;
        st.phase = 1;
        page->logStatus(st);
        st.phase = 3;
        page->logStatus(st);
        QVERIFY(!finished(*page));
        QVERIFY(!QDir(m_logs).exists());
        QCOMPARE(deviceItem(*page, "1")->background().style(), Qt::NoBrush);
    }

    // A language change keeps the hint row before listing, keeps the listed numbers after, and
    // keeps an empty list empty rather than putting the hint back.
    void languageChangeKeepsTheSessionNumbers()
    {
        auto page = makePage();
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(page.get(), &change);
        QCOMPARE(texts(list(*page, "lwDeviceLogs")), QStringList{QStringLiteral("Click \"Read what's on the device\"")});
        listSessions(*page, 1, 1);
        QApplication::sendEvent(page.get(), &change);
        QCOMPARE(texts(list(*page, "lwDeviceLogs")), QStringList{"1"});
        QCOMPARE(page->findChild<QLineEdit*>(QStringLiteral("leLogDir"))->text(), QDir::toNativeSeparators(m_logs));
        // An empty list stays empty too.
        listSessions(*page, 2, 1);
        QApplication::sendEvent(page.get(), &change);
        QCOMPARE(list(*page, "lwDeviceLogs")->count(), 0);
    }

    // A broken archive shows the error text and empties the other fields. Clearing the selection
    // empties every field of the header view.
    void selectingAnArchiveShowsItsHeader()
    {
        writeArchive(2, false);
        QVERIFY(QDir().mkpath(m_logs));
        {
            QFile broken(m_logs + QStringLiteral("/") + archiveName(5));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("not a zip file");
        }
        auto page = makePage();
        QListWidget* archives = list(*page, "lwReadLogs");
        auto* created = page->findChild<QLineEdit*>(QStringLiteral("leCreatedAt"));
        auto* user = page->findChild<QLineEdit*>(QStringLiteral("leUser"));

        archives->findItems(QStringLiteral("2"), Qt::MatchExactly).constFirst()->setSelected(true);
        QCOMPARE(user->text(), QStringLiteral("Racer1 [GB-1234]"));
        QVERIFY(created->text().contains(QStringLiteral("2024")));

        archives->findItems(QStringLiteral("5"), Qt::MatchExactly).constFirst()->setSelected(true);
        QCOMPARE(created->text(), QStringLiteral("Error reading log file"));
        QVERIFY(user->text().isEmpty());

        archives->findItems(QStringLiteral("2"), Qt::MatchExactly).constFirst()->setSelected(true);
        archives->clearSelection();
        for (QLineEdit* edit : page->findChild<QWidget*>(QStringLiteral("wLogHeader"))->findChildren<QLineEdit*>())
            QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
    }

    // A non-finite coordinate in a saved archive: metadata.json stores it as null, the view shows
    // "Unknown", and the map button opens nothing.
    void nonFiniteCoordinatesInAFile_data()
    {
        QTest::addColumn<float>("latitude");
        QTest::addColumn<float>("longitude");
        QTest::newRow("latitude not a number") << std::numeric_limits<float>::quiet_NaN() << 12.5f;
        QTest::newRow("infinite longitude") << 45.0f << std::numeric_limits<float>::infinity();
    }

    void nonFiniteCoordinatesInAFile()
    {
        QFETCH(float, latitude);
        QFETCH(float, longitude);
        QByteArray bytes = voltageSession(2, 1);
        bytes.replace(offsetof(LogHeader, latitude), sizeof latitude, reinterpret_cast<const char*>(&latitude), sizeof latitude);
        bytes.replace(offsetof(LogHeader, longitude), sizeof longitude, reinterpret_cast<const char*>(&longitude),
                      sizeof longitude);
        LogSession s;
        s.fullSessionSize = static_cast<std::uint64_t>(bytes.size());
        s.appendData(bytes);
        s.sessionName = kDevice;
        s.setDeviceName(kDevice);
        const QString path = saveLogArchive(m_logs, s);
        {
            zyr::platform::ZipArchive zip;
            zip.open(path.toStdString());
            const auto metadata = nlohmann::json::parse(zip.readEntry("metadata.json"));
            // Looks at whichever coordinate the row made non-finite.
            QVERIFY(metadata.at(std::isfinite(latitude) ? "longitude" : "latitude").is_null());
        }

        auto page = makePage();
        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        list(*page, "lwReadLogs")->item(0)->setSelected(true);
        QCOMPARE(page->findChild<QLineEdit*>(QStringLiteral("leCoordinates"))->text(), QStringLiteral("Unknown"));
        auto* map = page->findChild<QPushButton*>(QStringLiteral("pbOpenMap"));
        QVERIFY(!map->isEnabled());
        QTest::mouseClick(map, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QVERIFY(sink.urls.isEmpty());
    }

    // A double click opens the archive through its file address.
    void doubleClickOpensTheArchive()
    {
        writeArchive(2, false);
        auto page = makePage();
        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        QListWidget* archives = list(*page, "lwReadLogs");
        QListWidgetItem* item = archives->item(0);
        item->setSelected(true);
        // The signal is emitted directly rather than by a mouse double click.
        emit archives->itemDoubleClicked(item);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(sink.urls.size(), 1);
        QVERIFY(sink.urls.constFirst().isLocalFile());
        // Canonical paths, because the temporary folder may be reached through a symbolic link.
        QCOMPARE(QFileInfo(sink.urls.constFirst().toLocalFile()).canonicalFilePath(),
                 QFileInfo(m_logs + QStringLiteral("/") + archiveName(2)).canonicalFilePath());
    }
};

int main(int argc, char** argv)
{
    // Nothing of the test reaches the user's own settings or documents.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // HOME and the XDG folders point into the temporary folder before anything reads them.
    // Settings and documents then stay there and go with it.
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    // Scripted devices answer at once; a test that wants a time-out asks for a short one.
    qputenv("ZYR_TEST_LOG_READ_TIMEOUT_MS", kReadTimeoutMs);
    // Sets the time zone that raceInTheSummerTimeGap relies on, before the application and any
    // page exist.
    useZoneWithSummerTimeGap();
    QApplication app(argc, argv);
    TestLoggerWidget test;
    // Runs every private slot of the test class, with init before each one.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loggerwidget.moc"
