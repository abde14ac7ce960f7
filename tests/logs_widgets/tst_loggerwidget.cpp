// The log reading page driven through its slots the way the device link drives it, with a
// scripted device answering each read request.

#include "loggerwidget.h"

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
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <memory>

namespace {

constexpr int kTimeout = 20000;
const QString kDevice = QStringLiteral("Dev12");
constexpr std::size_t kDotSize = 9;

quint32 crc32Of(const QByteArray& data)
{
    return static_cast<quint32>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

// A session as a device sends it: header, then `records` records of time and one float.
QByteArray sessionBytes(std::uint32_t number, std::uint32_t records)
{
    LogHeader h = makeHeader({{"V", 0x51}}, kDotSize);
    h.sessionNumber = number;
    h.dotsCount = records;
    setLogText(h.userName, "Racer1");
    QByteArray out = headerBytes(h);
    for (std::uint32_t i = 0; i < records; ++i) {
        QByteArray value;
        appendLe(value, 7.5f + static_cast<float>(i));
        out += recordBytes(i * 40, value, kDotSize);
    }
    return out;
}

QString archiveName(std::uint32_t number, bool unfinished = false, const QString& device = kDevice)
{
    return QStringLiteral("%1_(GB-1234)_14.12.2024_10.30_%2%3.zyrlog")
        .arg(device)
        .arg(number, 3, 10, QLatin1Char('0'))
        .arg(unfinished ? QStringLiteral("x") : QString());
}

QSettings sharedStore()
{
    return QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
}

// Answers the page's read requests the way a device does: start, data, progress, done.
class ScriptedDevice : public QObject
{
    Q_OBJECT
public:
    enum class Fault { None, WrongCrc, NoData };

    explicit ScriptedDevice(LoggerWidget* page)
        : m_page(page)
    {
        connect(page, &LoggerWidget::readLog, this, &ScriptedDevice::request);
    }

    QMap<std::uint32_t, QByteArray> sessions;
    // Bytes the device sends for a session in place of its stored ones (CRC over what is sent).
    QMap<std::uint32_t, QByteArray> sent;
    QMap<std::uint32_t, Fault> faults;
    QList<std::uint32_t> requests;

private:
    void request(uint32_t session)
    {
        requests.append(session);
        // The device answers later, never from inside the request.
        QTimer::singleShot(0, this, [this, session] { stream(session); });
    }

    void status(std::uint32_t session, std::uint32_t size, std::uint32_t speed, std::uint32_t crc, std::uint32_t phase)
    {
        s_LogReadStatus st{};
        st.sessionNumber = session;
        st.sessionSize = size;
        st.readSpeed = speed;
        st.crc32 = crc;
        st.phase = phase;
        m_page->logStatus(st);
    }

    void stream(std::uint32_t session)
    {
        const Fault fault = faults.value(session, Fault::None);
        if (fault == Fault::NoData) {
            status(session, 0, 0, 0, 3);
            return;
        }
        const QByteArray data = sent.value(session, sessions.value(session));
        // The size the device announces is that of its stored session, whatever reaches us.
        const auto size = static_cast<std::uint32_t>(sessions.value(session).size());
        status(session, size, 0, 0, 1);
        // Header in one piece, then whole records, as the device aligns them.
        m_page->logDataReceived(data.left(static_cast<qsizetype>(kLogHeaderSize)));
        for (qsizetype pos = kLogHeaderSize; pos < data.size(); pos += 3 * static_cast<qsizetype>(kDotSize)) {
            m_page->logDataReceived(data.mid(pos, 3 * static_cast<qsizetype>(kDotSize)));
            status(session, size, 20480, 0, 2);
        }
        const quint32 crc = crc32Of(data) ^ (fault == Fault::WrongCrc ? 1u : 0u);
        status(session, size, 0, crc, 3);
    }

    LoggerWidget* m_page;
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

QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

QListWidgetItem* deviceItem(const LoggerWidget& page, const QString& text)
{
    const auto found = page.findChild<QListWidget*>(QStringLiteral("lwDeviceLogs"))->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.constFirst();
}

QList<QMessageBox*> boxes(const LoggerWidget& page, const QString& name)
{
    return page.findChildren<QMessageBox*>(name);
}

// Reads "data.json" of an archive with the ZIP kit.
nlohmann::json archiveData(const QString& path)
{
    zyr::platform::ZipArchive zip;
    zip.open(path.toStdString());
    return nlohmann::json::parse(zip.readEntry("data.json"));
}

} // namespace

class TestLoggerWidget : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_logs;

    QListWidget* list(LoggerWidget& page, const char* name) { return page.findChild<QListWidget*>(QLatin1String(name)); }

    void click(LoggerWidget& page, const char* button)
    {
        QTest::mouseClick(page.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }

    static void listSessions(LoggerWidget& page, std::uint32_t first, std::uint32_t last)
    {
        s_LogSessionNum range{};
        range.first = first;
        range.last = last;
        page.logSessionNumberReceived(range);
    }

    // A page bound to device "Dev12" over the test's log directory.
    std::unique_ptr<LoggerWidget> makePage(bool csv = false)
    {
        QSettings store = sharedStore();
        store.setValue(QStringLiteral("logs_dir"), m_logs);
        store.setValue(QStringLiteral("csv_export"), csv);
        store.sync();
        auto page = std::make_unique<LoggerWidget>();
        page->connectedToLimiter(kDevice);
        page->sessionName = kDevice;
        return page;
    }

    void writeArchive(std::uint32_t number, bool unfinished)
    {
        LogSession s;
        QByteArray bytes = sessionBytes(number, 2);
        if (unfinished) {
            // The same session as the device holds it, read before it was complete.
            bytes.truncate(static_cast<qsizetype>(kLogHeaderSize));
            const std::uint32_t notComplete = kLogDotsNotComplete;
            bytes.replace(offsetof(LogHeader, dotsCount), sizeof notComplete, reinterpret_cast<const char*>(&notComplete), sizeof notComplete);
        }
        s.appendData(bytes);
        s.sessionName = kDevice;
        s.setDeviceName(kDevice);
        const QString path = saveLogArchive(m_logs, s);
        QCOMPARE(QFileInfo(path).fileName(), archiveName(number, unfinished));
    }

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
        listSessions(*page, 9, 10);
        listSessions(*page, first, last);
        QCOMPARE(texts(list(*page, "lwDeviceLogs")), expected);
    }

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
        QVERIFY(QDir().mkpath(m_logs + QStringLiteral("/") + archiveName(6)));
        for (const QString& name : {archiveName(2), archiveName(3, true), archiveName(10), archiveName(9),
                                    archiveName(7, true), QStringLiteral("Dev12_abc.zyrlog"),
                                    archiveName(4, false, QStringLiteral("Other")), QStringLiteral("Dev12_005.csv"),
                                    QStringLiteral("dev12_008.zyrlog")}) {
            QFile f(m_logs + QStringLiteral("/") + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        auto page = makePage();
        QListWidget* archives = list(*page, "lwReadLogs");
        QCOMPARE(texts(archives), (QStringList{"10", "9", "7 (not complete race)", "3 (not complete race)", "2"}));
        QCOMPARE(archives->item(0)->data(LoggerWidget::kFileNameRole).toString(), archiveName(10));
        QCOMPARE(archives->item(2)->data(LoggerWidget::kFileNameRole).toString(), archiveName(7, true));

        // Without a device name every archive is listed.
        page->connectedToLimiter(QString());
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

    void readNewLogsSkipsWhatIsInTheDirectory()
    {
        QFETCH(bool, csv);
        writeArchive(2, false);
        writeArchive(3, true);
        auto page = makePage(csv);
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {1u, 2u, 3u})
            device.sessions[n] = sessionBytes(n, 4 + n);
        listSessions(*page, 1, 3);

        // 3 is read again: its archive is unfinished.
        click(*page, "pbReadNewLogs");
        QCOMPARE(deviceItem(*page, "3")->background().color(), QColor(Qt::darkYellow));
        QCOMPARE(deviceItem(*page, "1")->background().color(), QColor(Qt::yellow));
        QCOMPARE(deviceItem(*page, "2")->background().color(), QColor(Qt::white));
        QTRY_VERIFY_WITH_TIMEOUT(finished(*page), kTimeout);
        QCOMPARE(device.requests, (QList<std::uint32_t>{3, 1}));
        for (const char* n : {"1", "3"}) {
            QCOMPARE(deviceItem(*page, n)->background().color(), QColor(Qt::green));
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

            const QString csvPath = m_logs + QStringLiteral("/") + archiveName(n).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"));
            QCOMPARE(QFile::exists(csvPath), csv);
            if (csv) {
                LogSession expected;
                expected.appendData(device.sessions[n]);
                std::string body;
                writeLogCsvBody(expected, [&body](std::string_view piece) { body.append(piece); });
                QFile file(csvPath);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray text = file.readAll();
                QCOMPARE(text.mid(text.indexOf('\n') + 1), QByteArray::fromStdString(body));
            }
        }
    }

    void readAllAndReadSelected()
    {
        auto page = makePage();
        ScriptedDevice device(page.get());
        for (std::uint32_t n : {4u, 5u, 6u})
            device.sessions[n] = sessionBytes(n, 3);
        listSessions(*page, 4, 6);

        // Nothing selected: nothing is read.
        click(*page, "pbReadSelected");
        QVERIFY(finished(*page));
        QVERIFY(device.requests.isEmpty());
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

    void readingTheListPlaceholderAsksForSessionZero()
    {
        auto page = makePage();
        QList<std::uint32_t> requests;
        connect(page.get(), &LoggerWidget::readLog, page.get(), [&requests](uint32_t n) { requests.append(n); });
        click(*page, "pbReadAllLogs");
        QCOMPARE(requests, QList<std::uint32_t>{0});
        click(*page, "pbReadNewLogs");
        QCOMPARE(requests, (QList<std::uint32_t>{0, 0}));
    }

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
        device.sessions[7] = sessionBytes(7, 6);
        device.sessions[8] = sessionBytes(8, 6);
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

        QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(8)));
        // Without a whole header the name has no date or registration; the number is the device's.
        const QStringList marked = QDir(m_logs).entryList({QStringLiteral("Dev12_*_008x.zyrlog")}, QDir::Files);
        QCOMPARE(marked.size(), archived ? 1 : 0);
        QVERIFY(QFile::exists(m_logs + QStringLiteral("/") + archiveName(7)));
        if (archived) {
            const LogSession back = loadLogArchiveHeader(m_logs + QStringLiteral("/") + marked.constFirst());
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
        if (sentRecords != -2)
            QVERIFY(!QFile::exists(m_logs + QStringLiteral("/") + archiveName(8, true)));
        QCOMPARE(deviceItem(*page, "8")->background().color(), QColor(Qt::green));
    }

    void writeFailureIsReportedAndTheQueueGoesOn()
    {
        // The log directory cannot be made: a file stands where its parent should be.
        QFile blocker(m_dir->path() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        m_logs = blocker.fileName() + QStringLiteral("/logs");
        auto page = makePage(true);
        ScriptedDevice device(page.get());
        device.sessions[1] = sessionBytes(1, 3);
        device.sessions[2] = sessionBytes(2, 3);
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

    void readSpeed_data()
    {
        QTest::addColumn<uint>("phase");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("2 kbit/s") << 2u << 2048u << "Log read speed: 2 kbit/s";
        QTest::newRow("fraction") << 2u << 1536u << "Log read speed: 1.5 kbit/s";
        QTest::newRow("six digits") << 2u << 123456789u << "Log read speed: 120563 kbit/s";
        QTest::newRow("high bytes of the phase ignored") << 0x0102u << 1024u << "Log read speed: 1 kbit/s";
        QTest::newRow("unknown phase ignored") << 4u << 1024u << "Log read speed: 0 kbit/s";
    }

    void readSpeed()
    {
        QFETCH(uint, phase);
        QFETCH(uint, speed);
        QFETCH(QString, expected);
        auto page = makePage();
        s_LogReadStatus st{};
        st.phase = phase;
        st.readSpeed = speed;
        page->logStatus(st);
        QCOMPARE(page->findChild<QLabel*>(QStringLiteral("lblReadSpeed"))->text(), expected);
    }

    void progressFollowsTheData()
    {
        auto page = makePage();
        QList<std::uint32_t> requests;
        connect(page.get(), &LoggerWidget::readLog, page.get(), [&requests](uint32_t n) { requests.append(n); });
        listSessions(*page, 3, 3);
        click(*page, "pbReadAllLogs");
        QCOMPARE(requests, QList<std::uint32_t>{3});
        const QByteArray data = sessionBytes(3, 2);
        s_LogReadStatus st{};
        st.sessionNumber = 3;
        st.sessionSize = static_cast<std::uint32_t>(data.size());
        st.phase = 1;
        page->logStatus(st);
        auto* bar = page->findChild<QProgressBar*>(QStringLiteral("pbLoading"));
        QVERIFY(!bar->isHidden());
        QCOMPARE(bar->maximum(), data.size());
        page->logDataReceived(data.left(1000));
        QCOMPARE(bar->value(), 1000);
        page->logDataReceived(data.mid(1000));
        QCOMPARE(bar->value(), data.size());
    }

    void statusAndDataWithoutARequestAreDropped()
    {
        auto page = makePage();
        listSessions(*page, 1, 1);
        QTest::ignoreMessage(QtWarningMsg, "Unexpected log record 01:ab");
        page->logDataReceived(QByteArray::fromHex("01ab"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a read request")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a read request")));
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

    void doubleClickOpensTheArchive()
    {
        writeArchive(2, false);
        auto page = makePage();
        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        QListWidget* archives = list(*page, "lwReadLogs");
        QListWidgetItem* item = archives->item(0);
        item->setSelected(true);
        emit archives->itemDoubleClicked(item);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(sink.urls.size(), 1);
        QVERIFY(sink.urls.constFirst().isLocalFile());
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
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    TestLoggerWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loggerwidget.moc"
