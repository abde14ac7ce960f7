// The log reading page reading a virtual limiter's logs through the real device link and Qt's
// BlueZ backend, against the fake BlueZ peer.

#include "fakebluezfixture.h"
#include "limiterdevice.h"
#include "loggerwidget.h"

#include "logfiles.h"
#include "logtestutil.h"

#include <QApplication>
#include <QBluetoothAddress>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

using zyr::test::FakeBluez;

namespace {

// Drives the log reading page end to end. Each test adds a virtual limiter to the fake BlueZ peer,
// connects a real LimiterDevice to it and builds a LoggerWidget wired to that link. It then
// presses the page's buttons by object name and checks the lists, message boxes and files in a
// per-test temporary log directory. The peer is started once for the run and records every
// operation, so a test clears that record after listing sessions and then reads back only the read
// requests the link wrote. Faults set on the peer make a device stall, hold, answer for another
// session or send another CRC. The tests check that the page reports these, keeps partial data
// only under unfinished names and refuses overlapping reads.
constexpr int kTimeout = 60000;
const QString kName = QStringLiteral("ZYR-LIM");
// Header in whole chunks and 10 records of 17 bytes in the last one: the pieces stay aligned.
constexpr int kRecords = 10;
// With kRecords at 10, the records take 10 × 17 = 170 bytes, which fit in one 192-byte chunk; the
// faulty-read test uses 180-byte chunks instead.
constexpr int kAlignedChunk = 192;

// Builds the file name the page is expected to give an archive of this device: the number is
// padded to three digits and an unfinished archive gets an x before the extension, so session 4
// gives ..._004.zyrlog or ..._004x.zyrlog.
QString archiveName(std::uint32_t number, bool unfinished = false)
{
    return QStringLiteral("%1_(RUS-12)_14.12.2024_10.30_%2%3.zyrlog")
        .arg(kName)
        .arg(number, 3, 10, QLatin1Char('0'))
        .arg(unfinished ? QStringLiteral("x") : QString());
}

// Item texts in row order; the page lists sessions newest first, so a device holding sessions 1 to
// 3 gives 3, 2, 1.
QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

} // namespace

class TestLoggerWidgetPeer : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase and shared by every test; devices added to it stay for the
    // whole run, which is why each one needs its own address.
    FakeBluez m_bluez;
    // Counts the devices added so far; the last octet of each address is this counter in two
    // upper-case hex digits, so the tenth device ends in 0A.
    int m_next = 0;
    // Replaced in init before every test; dropping the previous one removes its directory and
    // every log written there.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The log directory inside m_dir; init only sets its path and does not create it.
    QString m_logs;

    QString addDevice(const QJsonObject& options)
    {
        const QString address = QStringLiteral("C0:10:66:00:00:%1").arg(++m_next, 2, 16, QLatin1Char('0')).toUpper();
        // A failed add aborts the whole run through qFatal, not only the current test.
        if (m_bluez.addDevice(QStringLiteral("limiter"), address, options).isEmpty())
            qFatal("cannot add a device: %s", qPrintable(m_bluez.lastError()));
        return address;
    }

    // The scanner hands the name it hears; the lists would turn down names without the
    // maker's prefix, which a page must still handle.
    static std::unique_ptr<LimiterDevice> connectDevice(const QString& address, const QString& name = kName)
    {
        // Built by hand as a scan result would be, with a zero class of device and flagged as Low
        // Energy.
        QBluetoothDeviceInfo info(QBluetoothAddress(address), name, 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        auto device = std::make_unique<LimiterDevice>(info);
        // The spy is made before connecting, so an emission during connectDevice itself is
        // recorded; wait then looks only for a further emission, hence the isEmpty check before
        // giving up.
        QSignalSpy ready(device.get(), &LimiterDevice::loggerServiceDiscovered);
        device->connectDevice();
        if (!ready.wait(kTimeout) && ready.isEmpty())
            return {};
        return device;
    }

    // A page over the test's log directory, wired to the link as the device tab wires it.
    std::unique_ptr<LoggerWidget> makePage(LimiterDevice& device, bool csv)
    {
        // The page's settings store, written and synced before the page exists so it already names
        // this test's directory and CSV choice; main has moved the config location into a
        // temporary home.
        QSettings store(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
        store.setValue(QStringLiteral("logs_dir"), m_logs);
        store.setValue(QStringLiteral("csv_export"), csv);
        store.sync();
        auto page = std::make_unique<LoggerWidget>();
        // Three requests go from the page to the link and three answers come back; a test that
        // later connects its own slot to logDataReceived runs after the page's, since Qt calls
        // slots in connection order.
        connect(page.get(), &LoggerWidget::readLogNumber, &device, &LimiterDevice::requestLogSessionNumbers);
        connect(page.get(), &LoggerWidget::readLog, &device, &LimiterDevice::requestLog);
        connect(page.get(), &LoggerWidget::clearLogs, &device, &LimiterDevice::requestClearLogs);
        connect(&device, &LimiterDevice::logDataReceived, page.get(), &LoggerWidget::logDataReceived);
        connect(&device, &LimiterDevice::logReadStatusReceived, page.get(), &LoggerWidget::logStatus);
        connect(&device, &LimiterDevice::logSessionNumberReceived, page.get(), &LoggerWidget::logSessionNumberReceived);
        // Both calls pass the name the scanner heard, which the awkward-name test varies.
        page->connectedToLimiter(device.name());
        page->sessionName = device.name();
        return page;
    }

    // A device holding sessions 4 and 5 that stops sending as `faults` say, and a page over it
    // that gives up after 3 s without a word, with the device's sessions listed. No page when
    // any of it failed.
    struct SlowDevice {
        // Address of the device added for the listing, kept so the caller can read its requests
        // and call the peer.
        QString address;
        std::unique_ptr<LimiterDevice> device;
        std::unique_ptr<LoggerWidget> page;
    };
    SlowDevice listSlowDevice(const QJsonObject& faults)
    {
        SlowDevice slow;
        slow.address = addDevice({{QStringLiteral("sessions"), QJsonArray{4, 5}},
                                  {QStringLiteral("records"), kRecords},
                                  {QStringLiteral("chunk"), kAlignedChunk}});
        // Faults are set before connecting, so the device misbehaves from its first read; each
        // failure returns an empty SlowDevice whose null page the caller checks.
        if (!m_bluez.setFaults(slow.address, faults))
            return {};
        slow.device = connectDevice(slow.address);
        if (!slow.device)
            return {};
        // Set only while the page is built and removed right after, so this page alone gives up
        // after 3000 ms and later pages keep the normal limit.
        qputenv("ZYR_TEST_LOG_READ_TIMEOUT_MS", "3000");
        slow.page = makePage(*slow.device, true);
        qunsetenv("ZYR_TEST_LOG_READ_TIMEOUT_MS");
        click(*slow.page, "pbReadLogCount");
        // Listing must show sessions 5 and 4 before the faults matter; the operations recorded so
        // far are then cleared so readRequests counts only reads.
        if (!QTest::qWaitFor([&] { return texts(list(*slow.page, "lwDeviceLogs")) == QStringList{"5", "4"}; }, kTimeout))
            return {};
        m_bluez.clearOperations(slow.address);
        return slow;
    }

    // Takes the archive name by value, so replacing its extension leaves the caller's string
    // alone; archiveName(5) becomes the matching .csv path in m_logs.
    QString csvOf(QString archive) const
    {
        return m_logs + u'/' + archive.replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"));
    }

    // Looks a child of the page up by object name, so these tests depend on the names the page
    // gives its widgets.
    static QListWidget* list(LoggerWidget& page, const char* name)
    {
        return page.findChild<QListWidget*>(QLatin1String(name));
    }

    static void click(LoggerWidget& page, const char* button)
    {
        // A real mouse click, so a disabled button does not emit clicked and the click has no
        // effect.
        QTest::mouseClick(page.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }

    static bool finished(const LoggerWidget& page)
    {
        // A read counts as finished as soon as any message box named finishedBox is a child of the
        // page; closing that box is what makes this false again.
        return !page.findChildren<QMessageBox*>(QStringLiteral("finishedBox")).isEmpty();
    }

    // Session numbers that the link asked the device for, oldest first.
    QList<quint32> readRequests(const QString& address)
    {
        QList<quint32> out;
        const QJsonArray writes =
            FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), QStringLiteral("04920001-645d-51bc-4c47-68ef788d22fb"));
        for (const auto& op : writes) {
            const QByteArray value = FakeBluez::valueOf(op);
            // Only 12-byte writes count, and of those only the ones with a zero byte at offset 8;
            // the first four bytes give the session number in host byte order, so a request for
            // session 5 adds 5.
            if (value.size() == 12) {
                quint32 n = 0;
                std::memcpy(&n, value.constData(), sizeof n);
                if (value.at(8) == 0)
                    out.append(n);
            }
        }
        return out;
    }

    QByteArray peerSession(const QString& address, std::uint32_t number)
    {
        // The peer reports every stored session as JSON keyed by its decimal number, with the
        // bytes hex encoded; a number it lacks yields an empty array, since each missing step
        // returns an empty value.
        const QJsonObject sessions = m_bluez.call(address, QStringLiteral("sessions")).toObject();
        return QByteArray::fromHex(sessions[QString::number(number)].toObject()[QStringLiteral("data")].toString().toLatin1());
    }

private slots:
    void initTestCase()
    {
        // Without the peer every test would fail, so the whole case stops here with the peer's
        // error.
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    }

    void init()
    {
        // A new temporary directory per test, so the log lists of one test never see another
        // test's archives.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_logs = m_dir->path() + QStringLiteral("/logs");
    }

    void readsNewSessionsIntoArchives()
    {
        // The two session numbers give the first and last session the device holds: sessions 1 to
        // 3 here, as the listed 3, 2, 1 show.
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{1, 3}},
                                           {QStringLiteral("records"), kRecords},
                                           {QStringLiteral("chunk"), kAlignedChunk}});
        auto device = connectDevice(address);
        QVERIFY(device);

        // Session 2 is already in the directory.
        {
            // Session 2 is saved straight from the peer's bytes, with the full size set to their
            // length before appending, so the archive is complete and named as the page would name
            // it.
            LogSession two;
            two.fullSessionSize = static_cast<std::uint64_t>(peerSession(address, 2).size());
            two.appendData(peerSession(address, 2));
            two.sessionName = kName;
            QCOMPARE(QFileInfo(saveLogArchive(m_logs, two)).fileName(), archiveName(2));
        }
        auto page = makePage(*device, true);
        // The page lists what is already in the directory as soon as it is built, before any
        // device list is read.
        QCOMPARE(texts(list(*page, "lwReadLogs")), QStringList{"2"});

        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), (QStringList{"3", "2", "1"}), kTimeout);

        // Clearing the record here leaves only the reads in it, so readRequests shows that session
        // 2 was skipped and the others were asked newest first.
        m_bluez.clearOperations(address);
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(readRequests(address), (QList<quint32>{3, 1}));
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"3", "2", "1"}));
        QVERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());

        for (std::uint32_t n : {1u, 3u}) {
            const QString path = m_logs + QStringLiteral("/") + archiveName(n);
            const LogSession back = loadLogArchiveHeader(path);
            QCOMPARE(back.header().sessionNumber, n);
            QCOMPARE(back.header().dotsCount, std::uint32_t{kRecords});
            QCOMPARE(logText(back.header().userName), QByteArray("Jane Racer"));
            QCOMPARE(back.deviceName(), kName);

            // The archive and its CSV twin hold what the device stored, as the Python peer reads it.
            QCOMPARE(logPeerMismatch(peerSession(address, n), kName, kName, path,
                                     QString(path).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"))),
                     QString());
        }
        // Session 2 was not read through the page, so no CSV was written for it even with CSV
        // export on.
        QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(2).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"))));
        device->disconnectDevice();
    }

    void faultyReadsAreReportedAndMarked_data()
    {
        // Each row makes the read of session 4 fail one way; the page must report it once and keep
        // the data only as unfinished.
        QTest::addColumn<bool>("corruptCrc");
        QTest::addColumn<bool>("misaligned");
        QTest::newRow("device CRC differs") << true << false;
        // Pieces that cut records apart are dropped by the decoder: the CRC matches, records are missing.
        QTest::newRow("record data dropped") << false << true;
    }

    void faultyReadsAreReportedAndMarked()
    {
        QFETCH(bool, corruptCrc);
        QFETCH(bool, misaligned);
        // The misaligned option is on only in the second row; in the first, only the CRC fault set
        // below applies.
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{4, 5}},
                                           {QStringLiteral("records"), kRecords},
                                           {QStringLiteral("chunk"), 180},
                                           {QStringLiteral("misaligned"), misaligned}});
        if (corruptCrc)
            QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("corrupt_crc"), true}}));
        auto device = connectDevice(address);
        QVERIFY(device);
        // CSV export is off, so the checks below cover the archive alone.
        auto page = makePage(*device, false);
        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), (QStringList{"5", "4"}), kTimeout);

        // Row 1 holds session 4, since the list is newest first.
        list(*page, "lwDeviceLogs")->item(1)->setSelected(true);
        click(*page, "pbReadSelected");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        const auto errors = page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox"));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.constFirst()->text().contains(QStringLiteral("Log 4")));
        QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(4)));
        QVERIFY(QFile::exists(m_logs + QStringLiteral("/") + archiveName(4, true)));
        // The unfinished archive is marked by its record count field holding kLogDotsNotComplete
        // rather than a real count.
        QCOMPARE(loadLogArchiveHeader(m_logs + QStringLiteral("/") + archiveName(4, true)).header().dotsCount,
                 kLogDotsNotComplete);
        QCOMPARE(texts(list(*page, "lwReadLogs")), QStringList{"4 (not complete race)"});
        // White means not read: a failed read leaves the session unmarked, where a good one turns
        // green.
        QCOMPARE(list(*page, "lwDeviceLogs")->item(1)->background().color(), QColor(Qt::white));
        device->disconnectDevice();
    }

    void secondReadDuringAStreamIsRefused()
    {
        // 200 records make session 5 long enough to arrive in many pieces, so the handler below
        // runs while the stream is still open.
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{4, 5}},
                                           {QStringLiteral("records"), 200},
                                           {QStringLiteral("chunk"), kAlignedChunk}});
        auto device = connectDevice(address);
        QVERIFY(device);
        auto page = makePage(*device, true);
        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), (QStringList{"5", "4"}), kTimeout);
        m_bluez.clearOperations(address);

        // As the first piece of session 5 arrives, every way to start another read is tried.
        QStringList enabledMidStream;
        bool firstPiece = true;
        // Connected after makePage's connection, this runs after the page has taken the first
        // piece; it selects session 4 and notes any read button still enabled before clicking it.
        connect(device.get(), &LimiterDevice::logDataReceived, page.get(), [&] {
            if (!firstPiece)
                return;
            firstPiece = false;
            list(*page, "lwDeviceLogs")->item(1)->setSelected(true);
            for (const char* name : {"pbReadSelected", "pbReadAllLogs", "pbReadNewLogs", "pbReadLogCount"}) {
                if (page->findChild<QPushButton*>(QLatin1String(name))->isEnabled())
                    enabledMidStream << QLatin1String(name);
                click(*page, name);
            }
            // Calls the read-all slot by name, which bypasses the disabled button, so the page
            // itself, not only the button state, has to turn it down.
            QMetaObject::invokeMethod(page.get(), "readAllLogs");
        });
        // Row 0 is session 5, the first to be read.
        list(*page, "lwDeviceLogs")->item(0)->setSelected(true);
        QTest::ignoreMessage(QtWarningMsg, "Log 5 is being read; no other read starts before it ends");
        click(*page, "pbReadSelected");

        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QVERIFY(!firstPiece);
        QCOMPARE(enabledMidStream, QStringList());
        // Only one request reached the device, and only one archive exists, matching what the peer
        // holds.
        QCOMPARE(readRequests(address), QList<quint32>{5});
        QVERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files), QStringList{archiveName(5)});
        QCOMPARE(logPeerMismatch(peerSession(address, 5), kName, kName, m_logs + u'/' + archiveName(5), csvOf(archiveName(5))),
                 QString());
        device->disconnectDevice();
    }

    void answerForAnotherSessionIsRetriedThenReported()
    {
        // Sessions 4 to 6, with the peer answering every log request with session 6.
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{4, 6}},
                                           {QStringLiteral("records"), kRecords},
                                           {QStringLiteral("chunk"), kAlignedChunk}});
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("answer_session"), 6}}));
        auto device = connectDevice(address);
        QVERIFY(device);
        auto page = makePage(*device, false);
        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), (QStringList{"6", "5", "4"}), kTimeout);
        m_bluez.clearOperations(address);

        list(*page, "lwDeviceLogs")->item(1)->setSelected(true);
        click(*page, "pbReadSelected");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // The request for session 5 was sent three times before the page gave up and reported it.
        QCOMPARE(readRequests(address), (QList<quint32>{5, 5, 5}));
        const auto errors = page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst()->text(), QStringLiteral("Log 5 was not read: the device sent log 6 instead."));
        // Nothing is written: the data of session 6 is kept under neither number.
        QVERIFY(QDir(m_logs).entryList(QDir::Files).isEmpty());
        // Neither the session asked for nor the one sent instead was read.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(list(*page, "lwDeviceLogs")->item(i)->background().color(), QColor(Qt::white));
        device->disconnectDevice();
    }

    void repeatedDoneIsIgnored()
    {
        // A single session, number 3.
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{3, 3}},
                                           {QStringLiteral("records"), kRecords},
                                           {QStringLiteral("chunk"), kAlignedChunk}});
        auto device = connectDevice(address);
        QVERIFY(device);
        auto page = makePage(*device, false);
        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), QStringList{"3"}, kTimeout);
        click(*page, "pbReadAllLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        const QString path = m_logs + u'/' + archiveName(3);
        QFile archive(path);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        // The archive's bytes are kept to show below that the late status leaves the file as it
        // was.
        const QByteArray written = archive.readAll();
        archive.close();

        // The device says "done" for session 3 once more, with another CRC.
        const QByteArray stored = peerSession(address, 3);
        // Six 32-bit fields fill the 24 bytes exactly, copied in host byte order; two of them
        // carry the stored session's length.
        QByteArray status(24, '\0');
        const quint32 fields[6] = {3, quint32(stored.size()), quint32(stored.size()), 0, 0x12345678, 3};
        std::memcpy(status.data(), fields, sizeof fields);
        // Waiting on the link's signal means the checks below run only after the page has had the
        // status.
        QSignalSpy statuses(device.get(), &LimiterDevice::logReadStatusReceived);
        QTest::ignoreMessage(QtWarningMsg, "Log read status of phase 3 for session 3 while no log is being read; ignored");
        // Sent as a notification from the peer, the way a real status arrives, rather than by
        // calling the page.
        QVERIFY(m_bluez.notify(address, QStringLiteral("04920003-645d-51bc-4c47-68ef788d22fb"), status));
        QVERIFY(statuses.wait(kTimeout));

        QVERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());
        QCOMPARE(QDir(m_logs).entryList(QDir::Files), QStringList{archiveName(3)});
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QCOMPARE(archive.readAll(), written);
        // Session 3 stays green: the ignored status does not undo the finished read.
        QCOMPARE(list(*page, "lwDeviceLogs")->item(0)->background().color(), QColor(Qt::green));
        device->disconnectDevice();
    }

    // The device only paused: after the time-out, the user reads the session again; the
    // device first finishes the stream given up, with its "done", then answers the new request.
    void lateDoneOfAReadGivenUpIsNotTheNextOnes()
    {
        // The device holds its stream after two chunks, 2 × 192 = 384 bytes, until resume_log is
        // called.
        auto [address, device, page] = listSlowDevice({{QStringLiteral("hold_after"), 2 * kAlignedChunk}});
        QVERIFY(page);

        list(*page, "lwDeviceLogs")->item(0)->setSelected(true);
        QTest::ignoreMessage(QtWarningMsg, "Log 5: no word from the device for 3000 ms; reading stopped");
        click(*page, "pbReadSelected");
        QTRY_COMPARE_WITH_TIMEOUT(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).size(), 1, kTimeout);
        // The error box is closed and awaited gone, so the next read starts with no box on the
        // page.
        page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).constFirst()->close();
        QTRY_VERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());

        // The new request waits on the device behind the held stream.
        QTest::ignoreMessage(QtWarningMsg, "Log read status of phase 3 for session 5 ends the read given up earlier; ignored");
        click(*page, "pbReadSelected");
        // The second request has reached the device while the first stream is still held;
        // resume_log then lets the device finish the old stream and answer the new one.
        QTRY_COMPARE_WITH_TIMEOUT(readRequests(address), (QList<quint32>{5, 5}), kTimeout);
        QVERIFY(m_bluez.call(address, QStringLiteral("resume_log")).toBool());

        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QVERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());
        // Only the new read counts: session 5 turns green and one complete archive exists.
        QCOMPARE(list(*page, "lwDeviceLogs")->item(0)->background().color(), QColor(Qt::green));
        QCOMPARE(texts(list(*page, "lwReadLogs")), QStringList{"5"});
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files), QStringList{archiveName(5)});
        QCOMPARE(logPeerMismatch(peerSession(address, 5), kName, kName, m_logs + u'/' + archiveName(5), csvOf(archiveName(5))),
                 QString());
        device->disconnectDevice();
    }

    // Whatever the device is called, its logs are written inside the log directory under a
    // name that the log list finds, so "Read New Logs" does not read them again.
    void awkwardDeviceNamesFindTheirLogs_data()
    {
        // Each row pairs a name with the device part its files must carry: leading dots and
        // slashes become underscores so no file is hidden or placed elsewhere, and a 214-character
        // name is cut to its first 100 characters.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filePart"); // the device part of the file names
        QTest::newRow("leading dot: a hidden file") << ".hidden" << "_hidden";
        QTest::newRow("dots only") << ".." << "__";
        QTest::newRow("parent references") << "../../escape" << "___.._escape";
        QTest::newRow("blanks only") << "   " << "   ";
        QTest::newRow("blanks around") << " ZYR 12 " << " ZYR 12 ";
        QTest::newRow("over 200 characters: too long a file name")
            << QStringLiteral("ZYR-") + QString(210, u'L') << QStringLiteral("ZYR-") + QString(96, u'L');
        QTest::newRow("non-ASCII") << QString::fromUtf8("ZYR-\xc3\x96lfahrer Z\xc3\xbcrich \xf0\x9f\x8f\x81")
                                   << QString::fromUtf8("ZYR-\xc3\x96lfahrer Z\xc3\xbcrich \xf0\x9f\x8f\x81");
    }

    void awkwardDeviceNamesFindTheirLogs()
    {
        QFETCH(QString, name);
        QFETCH(QString, filePart);
        const QString address = addDevice({{QStringLiteral("sessions"), QJsonArray{4, 5}},
                                           {QStringLiteral("records"), kRecords},
                                           {QStringLiteral("chunk"), kAlignedChunk}});
        // The name given here is what the device reports back, so the page names files after it as
        // the scanner heard it.
        auto device = connectDevice(address, name);
        QVERIFY(device);
        QCOMPARE(device->name(), name);
        auto page = makePage(*device, true);
        click(*page, "pbReadLogCount");
        QTRY_COMPARE_WITH_TIMEOUT(texts(list(*page, "lwDeviceLogs")), (QStringList{"5", "4"}), kTimeout);
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QVERIFY(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).isEmpty());
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"5", "4"}));

        // Both files of both logs, visible, in the log directory and nowhere else.
        const QString stem = QStringLiteral("_(RUS-12)_14.12.2024_10.30_%1");
        QStringList expected;
        // Expected names in the order entryList sorts by name: for each session, the CSV before
        // the archive.
        for (const char* n : {"004", "005"}) {
            for (const char* extension : {".csv", ".zyrlog"})
                expected << filePart + stem.arg(QLatin1String(n)) + QLatin1String(extension);
        }
        // QDir::Hidden is needed so that a file still beginning with a dot would appear and fail
        // the comparison.
        QCOMPARE(QDir(m_logs).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        // The parent holds only the logs directory, so no name led a file outside it.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"logs"});
        for (const char* n : {"004", "005"}) {
            const QString base = m_logs + u'/' + filePart + stem.arg(QLatin1String(n));
            // The file part and the device name are passed apart, since they differ for names that
            // had to be changed.
            QCOMPARE(logPeerMismatch(peerSession(address, QString::fromLatin1(n).toUInt()), filePart, name,
                                     base + QStringLiteral(".zyrlog"), base + QStringLiteral(".csv")),
                     QString());
        }

        // Found again: nothing is read twice.
        page->findChildren<QMessageBox*>(QStringLiteral("finishedBox")).constFirst()->close();
        // Waits for the closed box to be gone, so finished below can only become true through the
        // new click.
        QTRY_VERIFY(!finished(*page));
        QSignalSpy requests(page.get(), &LoggerWidget::readLog);
        click(*page, "pbReadNewLogs");
        // No wait: with every listed session already on disk the page finishes at once and emits
        // no readLog.
        QVERIFY(finished(*page));
        QCOMPARE(requests.size(), 0);
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"5", "4"}));
        device->disconnectDevice();
    }

    void silentDeviceTimesOut()
    {
        // The device stops sending after 700 bytes; the page gives up after 3000 ms.
        auto [address, device, page] = listSlowDevice({{QStringLiteral("stall_after"), 700}});
        QVERIFY(page);

        QTest::ignoreMessage(QtWarningMsg, "Log 5: no word from the device for 3000 ms; reading stopped");
        // Read All Logs starts with session 5 and stops the whole queue at the failure, so session
        // 4 is never asked.
        click(*page, "pbReadAllLogs");
        QTRY_COMPARE_WITH_TIMEOUT(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).size(), 1, kTimeout);
        QCOMPARE(page->findChildren<QMessageBox*>(QStringLiteral("logErrorBox")).constFirst()->text(),
                 QStringLiteral("Log 5 was not read correctly: the device stopped sending. It was saved as an incomplete "
                                "log; read it again.\nReading was stopped."));
        QCOMPARE(readRequests(address), QList<quint32>{5});
        // What arrived is kept under an unfinished name only; the queue stopped; the page is free.
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files),
                 QStringList{kName + QStringLiteral("_(-0)_NoDate_005x.zyrlog")});
        // The partial log is listed as not complete, and neither device row is green.
        QCOMPARE(texts(list(*page, "lwReadLogs")), QStringList{"5 (not complete race)"});
        for (int i = 0; i < 2; ++i)
            QCOMPARE(list(*page, "lwDeviceLogs")->item(i)->background().color(), QColor(Qt::white));
        // The page is free again, so reading can be resumed on the same link.
        QVERIFY(page->findChild<QPushButton*>(QStringLiteral("pbReadNewLogs"))->isEnabled());

        // A null value clears the stall, so the device sends whole logs from now on.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("stall_after"), QJsonValue::Null}}));
        click(*page, "pbReadNewLogs");
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        // The operations were not cleared, so the first request stays in the list: session 5 is
        // asked again, since an unfinished archive does not count as read, then session 4.
        QCOMPARE(readRequests(address), (QList<quint32>{5, 5, 4}));
        // The part kept at the time-out went once the whole log was saved; its CSV twin stays.
        QCOMPARE(texts(list(*page, "lwReadLogs")), (QStringList{"5", "4"}));
        // Only the two complete archives are left.
        QCOMPARE(QDir(m_logs).entryList({QStringLiteral("*.zyrlog")}, QDir::Files), (QStringList{archiveName(4), archiveName(5)}));
        for (std::uint32_t n : {4u, 5u})
            QCOMPARE(logPeerMismatch(peerSession(address, n), kName, kName, m_logs + u'/' + archiveName(n), csvOf(archiveName(n))),
                     QString());
        device->disconnectDevice();
    }
};

// main is written out so the environment can be changed before QApplication exists.
int main(int argc, char** argv)
{
    // Nothing of the test reaches the user's own settings or documents.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // HOME and the XDG locations point into the temporary directory, so the settings and standard
    // paths the page uses land there and vanish with it.
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
    // Test mode makes QStandardPaths return test-only locations as well.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    TestLoggerWidgetPeer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loggerwidget_peer.moc"
