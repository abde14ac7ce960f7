// The scanner against the fake BlueZ peer on a private system bus.
#include "bluetoothdiscovery.h"
#include "fakebluezfixture.h"

#include <QBluetoothAddress>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

const QString kLimiter = QStringLiteral("C0:00:00:00:00:01");
const QString kFsr = QStringLiteral("C0:00:00:00:00:02");
const QString kManual = QStringLiteral("C0:00:00:00:00:03");  // advertises only when told
const QString kNoSignal = QStringLiteral("C0:00:00:00:00:04");
const QString kNoData = QStringLiteral("C0:00:00:00:00:05");

struct Report
{
    bool discovered = false;
    QBluetoothDeviceInfo info;
    bool onGuiThread = false;
};

class Recorder : public QObject
{
public:
    explicit Recorder(BluetoothDiscovery *discovery)
    {
        connect(discovery, &BluetoothDiscovery::deviceDiscovered, this,
                [this](const QBluetoothDeviceInfo &info) { add(true, info); });
        connect(discovery, &BluetoothDiscovery::deviceUpdated, this,
                [this](const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields fields) {
                    if (fields == QBluetoothDeviceInfo::Field::All)
                        add(false, info);
                });
    }

    QList<Report> of(const QString &address) const
    {
        QList<Report> out;
        for (const Report &r : reports)
            if (r.info.address().toString() == address)
                out.append(r);
        return out;
    }
    int count(const QString &address) const { return static_cast<int>(of(address).size()); }

    QList<Report> reports;

private:
    void add(bool discovered, const QBluetoothDeviceInfo &info)
    {
        reports.append({discovered, info, QThread::currentThread() == qApp->thread()});
    }
};

QMutex g_logMutex;
QStringList g_warnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtWarningMsg)
        return;
    QMutexLocker lock(&g_logMutex);
    g_warnings.append(text);
}

QStringList warnings()
{
    QMutexLocker lock(&g_logMutex);
    return g_warnings;
}

} // namespace

class TestBluetoothDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void reportsEachDeviceOnGuiThread();
    void asksForDuplicateLeDiscovery();
    void firstCompanyOnly();
    void dropsAdvertisementsWithoutSignalOrData();
    void nameAbsentOrUnreadable();
    void silentDeviceIsNoLongerReported();
    void startReportsWhatBlueZAlreadyKnows();
    void refusedDiscoveryIsAskedAgain();
    void silentAddressIsForgotten();
    void stopsInOrderWhileReporting();
    void quietWithoutBluetoothService();

private:
    zyr::test::FakeBluez m_bluez;
    std::unique_ptr<BluetoothDiscovery> m_discovery;
    std::unique_ptr<Recorder> m_recorder;
};

void TestBluetoothDiscovery::initTestCase()
{
    // A refused discovery request is repeated after 300 ms rather than 10 s.
    qputenv("ZYR_TEST_DISCOVERY_RETRY_MS", "300");
    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    QVERIFY(!m_bluez.addDevice("limiter", kLimiter, {{"name", "ZYR-L1"}, {"rssi", -42}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("fsr_logger", kFsr, {{"name", "PXKD-F"}, {"rssi", -70}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("limiter", kManual, {{"name", "ZYR-M"}, {"adv_types", QJsonArray()}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("limiter", kNoSignal, {{"name", "ZYR-N"}, {"rssi", -127}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("limiter", kNoData, {{"name", "ZYR-D"}, {"adv_types", QJsonArray()}}).isEmpty());

    m_discovery = std::make_unique<BluetoothDiscovery>();
    m_recorder = std::make_unique<Recorder>(m_discovery.get());
    m_discovery->onDiscoveryFinished();
}

void TestBluetoothDiscovery::cleanupTestCase()
{
    m_recorder.reset();
    m_discovery.reset();
}

void TestBluetoothDiscovery::reportsEachDeviceOnGuiThread()
{
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kLimiter) >= 20 && m_recorder->count(kFsr) >= 20, 30000);

    for (const QString &address : {kLimiter, kFsr}) {
        const QList<Report> reports = m_recorder->of(address);
        QVERIFY(reports.first().discovered);
        for (qsizetype i = 1; i < reports.size(); ++i)
            QVERIFY2(!reports[i].discovered, qPrintable(address));
        QSet<int> types;
        for (const Report &r : reports) {
            QVERIFY(r.onGuiThread);
            QCOMPARE(r.info.manufacturerIds(), QList<quint16>{0x0059});
            const QByteArray data = r.info.manufacturerData(0x0059);
            QCOMPARE(data.size(), 12);
            types.insert(static_cast<unsigned char>(data[0]));
        }
        // Every packet type of the device's kind reaches the scanner.
        const int first = address == kLimiter ? 0 : 8;
        const int last = address == kLimiter ? 7 : 14;
        for (int t = first; t <= last; ++t)
            QVERIFY2(types.contains(t), qPrintable(QStringLiteral("%1 type %2").arg(address).arg(t)));
        QCOMPARE(types.size(), last - first + 1);
    }
    const Report limiter = m_recorder->of(kLimiter).last();
    QCOMPARE(limiter.info.name(), QStringLiteral("ZYR-L1"));
    QCOMPARE(limiter.info.rssi(), qint16(-42));
    QCOMPARE(limiter.info.address(), QBluetoothAddress(kLimiter));
    QCOMPARE(m_recorder->of(kFsr).last().info.name(), QStringLiteral("PXKD-F"));
    QCOMPARE(m_recorder->of(kFsr).last().info.rssi(), qint16(-70));
}

void TestBluetoothDiscovery::asksForDuplicateLeDiscovery()
{
    const QJsonArray ops = m_bluez.operations(QString());
    const QJsonArray filters = zyr::test::FakeBluez::select(ops, "set_discovery_filter");
    QVERIFY(!filters.isEmpty());
    const QJsonObject filter = filters.first().toObject().value("filter").toObject();
    QCOMPARE(filter.value("Transport").toString(), QStringLiteral("le"));
    QCOMPARE(filter.value("DuplicateData").toString(), QStringLiteral("1"));
    QVERIFY(!zyr::test::FakeBluez::select(ops, "start_discovery").isEmpty());
}

void TestBluetoothDiscovery::firstCompanyOnly()
{
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x03')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), 1, 10000);
    QVERIFY(m_recorder->of(kManual).first().discovered);

    // "0x0101" sorts before "0x59" in the control's JSON, so company 0x0101 goes out first: a
    // receiver that sorted by company would report 0x0059 instead.
    QVERIFY(m_bluez.setDeviceProperties(
        kManual, {{"ManufacturerData", QJsonObject{{"0x0101", "aabb"}, {"0x59", "0b0000000000000000000000"}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), 2, 10000);
    const Report second = m_recorder->of(kManual).last();
    QVERIFY(!second.discovered);
    QCOMPARE(second.info.manufacturerIds(), QList<quint16>{0x0101});
    QCOMPARE(second.info.manufacturerData(0x0101), QByteArray("\xaa\xbb", 2));
}

void TestBluetoothDiscovery::dropsAdvertisementsWithoutSignalOrData()
{
    // RSSI without manufacturer data; then a marker advertisement from another device. The
    // peer sends both in order on one connection, so when the marker arrives the first one
    // has been handled.
    const int before = m_recorder->count(kManual);
    QVERIFY(m_bluez.setDeviceProperties(kNoData, {{"RSSI", -50}}));
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x01')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), before + 1, 10000);
    QCOMPARE(m_recorder->count(kNoData), 0);
    // The device with RSSI -127 advertises all the time and is never reported.
    QCOMPARE(m_recorder->count(kNoSignal), 0);
}

void TestBluetoothDiscovery::nameAbsentOrUnreadable()
{
    // No Name property: no name. A Name that is not text: the fallback name.
    QVERIFY(m_bluez.setDeviceProperties(kManual, {{"Name", QJsonValue::Null}}));
    int before = m_recorder->count(kManual);
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x01')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), before + 1, 10000);
    QCOMPARE(m_recorder->of(kManual).last().info.name(), QString());

    m_bluez.call(kManual, "adv", {{"unreadable_name", true}});
    before = m_recorder->count(kManual);
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x01')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), before + 1, 10000);
    QCOMPARE(m_recorder->of(kManual).last().info.name(), QStringLiteral("ZYRRACING"));

    QVERIFY(m_bluez.setDeviceProperties(kManual, {{"Name", "ZYR-M"}}));
    before = m_recorder->count(kManual);
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x01')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(kManual), before + 1, 10000);
    QCOMPARE(m_recorder->of(kManual).last().info.name(), QStringLiteral("ZYR-M"));
}

void TestBluetoothDiscovery::silentDeviceIsNoLongerReported()
{
    QVERIFY(m_bluez.setDeviceProperties(kLimiter, {{"Advertising", false}}));
    // Anything the limiter sent before going silent is in front of these FSR reports.
    int fsr = m_recorder->count(kFsr);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kFsr) >= fsr + 2, 10000);
    const int silentAt = m_recorder->count(kLimiter);
    fsr = m_recorder->count(kFsr);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kFsr) >= fsr + 5, 10000);
    QCOMPARE(m_recorder->count(kLimiter), silentAt);

    QVERIFY(m_bluez.setDeviceProperties(kLimiter, {{"Advertising", true}}));
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kLimiter) > silentAt, 10000);
    QVERIFY(!m_recorder->of(kLimiter).last().discovered);
}

void TestBluetoothDiscovery::startReportsWhatBlueZAlreadyKnows()
{
    // The manual device was heard once and is silent since: BlueZ keeps its last report, which
    // a scanner that starts now reports at once, as a discovery.
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x05')));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->of(kManual).last().info.manufacturerData(0x0059), QByteArray(12, '\x05'),
                              10000);
    BluetoothDiscovery discovery;
    Recorder recorder(&discovery);
    discovery.onDiscoveryFinished();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count(kManual) > 0, 10000);
    const Report first = recorder.of(kManual).first();
    QVERIFY(first.discovered);
    QCOMPARE(first.info.manufacturerData(0x0059), QByteArray(12, '\x05'));
    QCOMPARE(first.info.name(), QStringLiteral("ZYR-M"));
    // A device BlueZ knows without manufacturer data is no report.
    QCOMPARE(recorder.count(kNoData), 0);
}

void TestBluetoothDiscovery::refusedDiscoveryIsAskedAgain()
{
    // Power-off ends the discovery session; the first request after power-on is refused.
    QVERIFY(m_bluez.setPowered(false));
    QVERIFY(m_bluez.setFaults(QString(), {{"fail_discovery", 1}}));
    QVERIFY(m_bluez.clearOperations(QString()));
    QVERIFY(m_bluez.setPowered(true));
    const auto discoveryOps = [this] {
        QStringList ops;
        for (const QJsonValue &op : m_bluez.operations(QString())) {
            const QString name = op.toObject().value("op").toString();
            if (name.contains("discovery"))
                ops << name;
        }
        return ops;
    };
    // A scanner that saw the power go may already have asked while it was off (NotReady, not
    // recorded but for its filter): judge from the refusal on.
    const auto fromRefusal = [&] {
        const QStringList ops = discoveryOps();
        return ops.mid(ops.indexOf("start_discovery_failed"));
    };
    QTRY_COMPARE_WITH_TIMEOUT(fromRefusal(),
                              (QStringList{"start_discovery_failed", "set_discovery_filter", "start_discovery"}), 10000);
    const int fsr = m_recorder->count(kFsr);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kFsr) > fsr + 2, 10000);
}

void TestBluetoothDiscovery::silentAddressIsForgotten()
{
    // A scanner that forgets an address after 2 s of silence (the lists' 300 s).
    qputenv("ZYR_TEST_SCAN_FORGET_MS", "2000");
    BluetoothDiscovery discovery;
    qunsetenv("ZYR_TEST_SCAN_FORGET_MS");
    Recorder recorder(&discovery);
    discovery.onDiscoveryFinished();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count(kFsr) >= 2, 10000);

    // (The start reported what BlueZ already knew of the device.)
    const int before = recorder.count(kManual);
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x01')));
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x02')));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(kManual), before + 2, 10000);
    QTest::qWait(3000);
    QVERIFY(m_bluez.advertise(kManual, QByteArray(12, '\x03')));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(kManual), before + 3, 10000);
    const QList<Report> reports = recorder.of(kManual);
    QVERIFY(!reports[before + 1].discovered);
    // Forgotten while silent: the next advertisement is a discovery again.
    QVERIFY(reports[before + 2].discovered);
    // The devices that kept advertising were never forgotten.
    const QList<Report> fsr = recorder.of(kFsr);
    QCOMPARE(std::count_if(fsr.begin(), fsr.end(), [](const Report &r) { return r.discovered; }), 1);
}

void TestBluetoothDiscovery::stopsInOrderWhileReporting()
{
    // A second scanner created and destroyed while advertisements flow: its thread and
    // watcher must go without touching freed memory (ASan) or leaving the thread behind.
    for (int round = 0; round < 3; ++round) {
        auto discovery = std::make_unique<BluetoothDiscovery>();
        QSignalSpy spy(discovery.get(), &BluetoothDiscovery::deviceDiscovered);
        discovery->onDiscoveryFinished();
        QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 2, 10000);
        for (const QList<QVariant> &args : std::as_const(spy))
            QVERIFY(args.first().value<QBluetoothDeviceInfo>().isValid());
        discovery.reset();
    }
    // The first scanner still reports.
    const int fsr = m_recorder->count(kFsr);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->count(kFsr) > fsr, 10000);
}

void TestBluetoothDiscovery::quietWithoutBluetoothService()
{
    m_recorder.reset();
    m_discovery.reset();
    // End the peer but keep the bus: org.bluez is gone.
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.call(QDBusMessage::createMethodCall("com.zyrtest.FakeBluez", "/control", "com.zyrtest.FakeBluez.Control",
                                            "Shutdown"));
    QTRY_VERIFY_WITH_TIMEOUT(!bus.interface()->isServiceRegistered("org.bluez").value(), 10000);

    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    {
        BluetoothDiscovery discovery;
        QSignalSpy spy(&discovery, &BluetoothDiscovery::deviceDiscovered);
        discovery.onDiscoveryFinished();
        QTRY_COMPARE_WITH_TIMEOUT(warnings().size(), 1, 10000);
        // A restarted scan stays quiet.
        discovery.onDiscoveryFinished();
        BluetoothDiscovery second;
        second.onDiscoveryFinished();
        QTest::qWait(300);
        QCOMPARE(spy.size(), 0);
    }
    qInstallMessageHandler(previous);
    QCOMPARE(warnings().size(), 1);
    QVERIFY2(warnings().first().contains("Bluetooth service not available"), qPrintable(warnings().first()));
}

QTEST_GUILESS_MAIN(TestBluetoothDiscovery)
#include "tst_bluetoothdiscovery.moc"
