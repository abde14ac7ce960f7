// Virtual devices of the fake BlueZ peer, through the scanner, into the two device lists.
#include "bluetoothdevicemodel.h"
#include "bluetoothdiscovery.h"
#include "bluetoothfsrloggermodel.h"
#include "fakebluezfixture.h"
#include "limiterdevice.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Six addresses, one for each virtual device that addDevices() registers; the tests find a
// device's row by matching these strings against a list's address column.
const QString kLimiter1 = QStringLiteral("C0:10:00:00:00:01");
const QString kLimiter2 = QStringLiteral("C0:10:00:00:00:02");
const QString kLogger1 = QStringLiteral("C0:10:00:00:00:03");
const QString kLogger2 = QStringLiteral("C0:10:00:00:00:04");
const QString kForeign = QStringLiteral("C0:10:00:00:00:05");
const QString kLowerCase = QStringLiteral("C0:10:00:00:00:06");

// Collects the text of column c from every row, top to bottom, and returns an empty list for an
// empty model; the tests pass the address column, 18 for limiters and 13 for loggers, to learn
// which devices a list holds.
QStringList column(const QAbstractItemModel &model, int c)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.data(model.index(row, c)).toString());
    return out;
}

// Finds the first row whose addressColumn text equals address and returns that row's column c
// text; with no such row it returns the placeholder, which none of the expected strings equal, so
// a QTRY comparison on an unlisted device keeps waiting until its timeout.
QString cellOf(const QAbstractItemModel &model, const QString &address, int addressColumn, int c)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.data(model.index(row, addressColumn)).toString() == address)
            return model.data(model.index(row, c)).toString();
    return QStringLiteral("<not listed>");
}

// Same row search as cellOf(), giving the row number of the first match, or -1 when the address is
// not listed.
int rowOf(const QAbstractItemModel &model, const QString &address, int addressColumn)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.data(model.index(row, addressColumn)).toString() == address)
            return row;
    return -1;
}

} // namespace

// One peer, one scanner and both lists live for the whole run: initTestCase() builds them once and
// QtTest runs the slots in declaration order, so each slot starts from what the one before left,
// such as kLimiter1 advertising again after silentDeviceTurnsGreyThenGoes().
class TestDeviceListsBluez : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void eachDeviceInItsList();
    void advertisedStateReachesTheRows();
    void silentDeviceTurnsGreyThenGoes();
    void twoOpensShareOneLink();
    void listRecoversAfterAdapterPowerCycle();
    void listRecoversAfterDaemonRestart();
    void destroyedListDisconnectsItsDevices();

private:
    // Registers the same six devices; called again after restartPeer(), so the restarted peer
    // offers the addresses and names the lists already show.
    void addDevices();
    // The peer the scanner talks to; started in initTestCase() and restarted by
    // listRecoversAfterDaemonRestart().
    zyr::test::FakeBluez m_bluez;
    std::unique_ptr<BluetoothDiscovery> m_discovery;
    std::unique_ptr<BluetoothDeviceModel> m_limiters;
    std::unique_ptr<BluetoothFsrLoggerModel> m_loggers;
    // Each tester watches one list and reports any broken model rule as a QtTest failure, so every
    // insert, change and removal the slots cause is checked as well.
    std::unique_ptr<QAbstractItemModelTester> m_limiterTester;
    std::unique_ptr<QAbstractItemModelTester> m_loggerTester;
};

void TestDeviceListsBluez::addDevices()
{
    // Advertised state for kLimiter2 alone: the slots later see its user_name in column 2,
    // reg_number 7 as "RUS-7" in column 1 and race_flags 1 as "Race" in column 5.
    const QJsonObject secondState{{"user_name", "Second Rider"}, {"race_flags", 1}, {"reg_number", 7}};
    // kLimiter1 and kLogger1 get fixed rssi values, -41 and -77, which
    // advertisedStateReachesTheRows() reads back as text in column 3 of each list.
    QVERIFY(!m_bluez.addDevice("limiter", kLimiter1, {{"name", "ZYR-L1"}, {"rssi", -41}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("limiter", kLimiter2, {{"name", "PXKD-L2"}, {"adv_state", secondState}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("fsr_logger", kLogger1, {{"name", "ZIV-F1"}, {"rssi", -77}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("fsr_logger", kLogger2, {{"name", "ZYR-F2"}}).isEmpty());
    // Two more limiter-type devices, named "ABC-L" and "zyr-l"; eachDeviceInItsList() requires
    // that neither reaches the limiter list.
    QVERIFY(!m_bluez.addDevice("limiter", kForeign, {{"name", "ABC-L"}}).isEmpty());
    QVERIFY(!m_bluez.addDevice("limiter", kLowerCase, {{"name", "zyr-l"}}).isEmpty());
}

void TestDeviceListsBluez::initTestCase()
{
    // Everything below needs the running peer; if initTestCase() fails, QtTest skips every other
    // slot, and the message carries the fixture's error text.
    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    addDevices();

    // Both lists are given the same scanner, so one scan fills the limiter list and the logger
    // list from the same advertisements.
    m_discovery = std::make_unique<BluetoothDiscovery>();
    m_limiters = std::make_unique<BluetoothDeviceModel>(m_discovery.get());
    m_loggers = std::make_unique<BluetoothFsrLoggerModel>(m_discovery.get());
    // The testers are attached before the scan is set going, so no row the lists ever insert
    // escapes their checks.
    m_limiterTester = std::make_unique<QAbstractItemModelTester>(
        m_limiters.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    m_loggerTester = std::make_unique<QAbstractItemModelTester>(
        m_loggers.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Called by hand once lists and testers are in place; from here the rows follow the peer's
    // advertisements, which each slot waits for with timeouts of up to 20 s.
    m_discovery->onDiscoveryFinished();
}

void TestDeviceListsBluez::cleanupTestCase()
{
    // Each tester goes before the list it watches and both lists before the scanner they were
    // given; a list already destroyed by destroyedListDisconnectsItsDevices() makes its reset a
    // no-op.
    m_limiterTester.reset();
    m_loggerTester.reset();
    m_limiters.reset();
    m_loggers.reset();
    m_discovery.reset();
}

void TestDeviceListsBluez::eachDeviceInItsList()
{
    // Up to 20 s for the first advertisements of every device to reach the lists.
    QTRY_COMPARE_WITH_TIMEOUT(m_limiters->rowCount(), 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_loggers->rowCount(), 2, 20000);
    // Let every device advertise a full round more; the foreign names stay out.
    QTRY_VERIFY_WITH_TIMEOUT(!cellOf(*m_limiters, kLimiter1, 18, 2).isEmpty()
                                 && !cellOf(*m_loggers, kLogger2, 13, 2).isEmpty(), 20000);
    const QStringList limiters = column(*m_limiters, 18);
    const QStringList loggers = column(*m_loggers, 13);
    // Compared as sets because row order is not what this slot checks: of the four limiter-type
    // devices only kLimiter1 and kLimiter2 may be listed, and both loggers must be.
    QCOMPARE(QSet<QString>(limiters.begin(), limiters.end()), (QSet<QString>{kLimiter1, kLimiter2}));
    QCOMPARE(QSet<QString>(loggers.begin(), loggers.end()), (QSet<QString>{kLogger1, kLogger2}));
    // Column 0 shows the name that addDevice() gave that address.
    QCOMPARE(cellOf(*m_limiters, kLimiter2, 18, 0), QStringLiteral("PXKD-L2"));
    QCOMPARE(cellOf(*m_loggers, kLogger1, 13, 0), QStringLiteral("ZIV-F1"));
}

void TestDeviceListsBluez::advertisedStateReachesTheRows()
{
    // Values of the peer's default advertised state (tests/fakebluez/fakebluez/adv.py; the active
    // limit set and its energy from the records of limiter.py). Each packet type comes round once
    // in a cycle, and a first sighting is listed undecoded.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 2), QStringLiteral("Jane Racer"), 20000);
    // Each cell gets its own 20 s wait, as the values arrive in different packets and a row fills
    // in over several of them.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 14), QStringLiteral("42.000"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 1), QStringLiteral("RUS-12"), 20000);
    // The rssi of -41 given to kLimiter1 in addDevices(), shown as text.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 3), QStringLiteral("-41"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 4), QStringLiteral("87"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 7), QStringLiteral("Calibrated: 03.2024"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 8), QStringLiteral("5 (FSR-E mini)"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 16), QStringLiteral("18.3.4"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 17), QStringLiteral("26.5"), 20000);

    // kLimiter2's values come from secondState in addDevices(), not from the peer's default state.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter2, 18, 2), QStringLiteral("Second Rider"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter2, 18, 1), QStringLiteral("RUS-7"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter2, 18, 5), QStringLiteral("Race"), 20000);

    // Logger rows are found through column 13, where the logger list keeps its addresses; the -77
    // in column 3 is kLogger1's rssi.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 2), QStringLiteral("Logger Lou"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 8), QStringLiteral("21000.0"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 1), QStringLiteral("DE-501"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 3), QStringLiteral("-77"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 9), QStringLiteral("-12.0"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 10), QStringLiteral("14"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 11), QStringLiteral("2.0.0"), 20000);

    // A change on the device shows up with its next advertisements.
    m_bluez.call(kLimiter1, "adv", {{"state", QJsonObject{{"race_flags", 3}, {"user_name", "Renamed"}}}});
    // race_flags 3 shows as "Limited" where kLimiter2's 1 showed as "Race"; name and flags change
    // in one call, but each cell is waited for on its own.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 5), QStringLiteral("Limited"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter1, 18, 2), QStringLiteral("Renamed"), 20000);
}

void TestDeviceListsBluez::silentDeviceTurnsGreyThenGoes()
{
    // Only kLimiter1 goes quiet; the peer keeps the others advertising.
    QVERIFY(m_bluez.setDeviceProperties(kLimiter1, {{"Advertising", false}}));
    // Held by the test, so the list dropping its row does not end the object, and the identity
    // check after it is heard again has something to compare with.
    const std::shared_ptr<LimiterDevice> held = m_limiters->findDevice(kLimiter1);
    QVERIFY(held);
    // The other devices keep advertising while the ticks run.
    for (int tick = 0; tick < 60; ++tick) {
        m_limiters->onAgingTick();
        QTest::qWait(15);
    }
    QTRY_VERIFY_WITH_TIMEOUT(held->isStale(), 10000);
    // With two rows, the stale kLimiter1 sits in row 1, so index(1, 0) below is its cell, and row
    // 0 belongs to kLimiter2, which must stay enabled.
    QCOMPARE(rowOf(*m_limiters, kLimiter1, 18), 1);
    const QModelIndex grey = m_limiters->index(1, 0);
    QVERIFY(!m_limiters->flags(grey).testFlag(Qt::ItemIsEnabled));
    // A stale row stays listed but is disabled and drawn grey.
    QCOMPARE(m_limiters->data(grey, Qt::BackgroundRole).value<QColor>(), QColor(Qt::gray));
    QVERIFY(m_limiters->flags(m_limiters->index(0, 0)).testFlag(Qt::ItemIsEnabled));

    // 240 more ticks, 60 + 240 = 300 in all since kLimiter1 went quiet, after which its row is
    // expected to be gone.
    for (int tick = 0; tick < 240; ++tick) {
        m_limiters->onAgingTick();
        QTest::qWait(1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_limiters->rowCount(), 1, 10000);
    // Only the still advertising kLimiter2 remains.
    QCOMPARE(column(*m_limiters, 18), QStringList{kLimiter2});

    // Heard again: the scanner reports it as updated, the list takes it back, and since the
    // test still holds the device (as a tab would), as that same object.
    QVERIFY(m_bluez.setDeviceProperties(kLimiter1, {{"Advertising", true}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_limiters->rowCount(), 2, 20000);
    // The same pointer: the list takes back the object the test still holds instead of making
    // another.
    QCOMPARE(m_limiters->findDevice(kLimiter1), held);
    // Heard again, the device is no longer stale.
    QVERIFY(!held->isStale());
}

void TestDeviceListsBluez::twoOpensShareOneLink()
{
    // The first open connects; the device stops advertising while connected, its row ages
    // out, and when it is heard again a second open gets the link the first one holds.
    const std::shared_ptr<LimiterDevice> first = m_limiters->findDevice(kLimiter1);
    QVERIFY(first);
    // Cleared so that the connect counted later is this slot's own, with nothing left from earlier
    // slots.
    QVERIFY(m_bluez.clearOperations(kLimiter1));
    QSignalSpy status(first.get(), &LimiterDevice::statusChanged);
    first->connectDevice();
    // Waits on the peer's view of the link rather than on the device's status.
    QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(kLimiter1).value("connected").toBool(), 20000);
    QVERIFY(m_bluez.setDeviceProperties(kLimiter1, {{"Advertising", false}}));
    // An advertisement still on its way renews the row once; 300 ticks after that it goes.
    for (int tick = 0; tick < 600 && m_limiters->findDevice(kLimiter1); ++tick) {
        m_limiters->onAgingTick();
        QTest::qWait(2);
    }
    QVERIFY(!m_limiters->findDevice(kLimiter1));
    QVERIFY(m_bluez.setDeviceProperties(kLimiter1, {{"Advertising", true}}));
    // findDevice() returns null until the scanner has put the row back.
    QTRY_VERIFY_WITH_TIMEOUT(m_limiters->findDevice(kLimiter1), 20000);

    const std::shared_ptr<LimiterDevice> second = m_limiters->findDevice(kLimiter1);
    // The held object comes back, so the second open is made on the device that already owns the
    // link.
    QCOMPARE(second, first);
    second->connectDevice();
    // Half a second for a second connect, if one were sent, to reach the peer before the count.
    QTest::qWait(500);
    // Exactly one connect since the clear: the second open reused the link of the first.
    QCOMPARE(m_bluez.select(m_bluez.operations(kLimiter1), "connect").size(), 1);
    QVERIFY(m_bluez.state(kLimiter1).value("connected").toBool());
    QVERIFY(!status.isEmpty());

    // Closed and waited for, so no link to kLimiter1 stays up in the slots that follow.
    first->disconnectDevice();
    QTRY_COMPARE_WITH_TIMEOUT(first->status(), LimiterConnectionStatus::Disconnected, 20000);
}

void TestDeviceListsBluez::listRecoversAfterAdapterPowerCycle()
{
    // kLimiter2's state is confirmed before the power goes off, so the later change of name is the
    // only thing its row can still pick up.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter2, 18, 2), QStringLiteral("Second Rider"), 20000);
    QVERIFY(m_bluez.setPowered(false));
    // Changed while the adapter is off, so the new name can only reach the row through a scan made
    // after power returns.
    m_bluez.call(kLimiter2, "adv", {{"state", QJsonObject{{"user_name", "After Power"}}}});
    QTest::qWait(300);
    // An empty address clears the operations of every device, so the list read below starts at the
    // power-on.
    QVERIFY(m_bluez.clearOperations(QString()));
    QVERIFY(m_bluez.setPowered(true));

    // BlueZ brought no discovery session back with the power: the scanner asked anew, filter
    // first, and the rows follow the devices again.
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_limiters, kLimiter2, 18, 2), QStringLiteral("After Power"), 20000);
    const QJsonArray ops = m_bluez.operations(QString());
    QStringList names;
    for (const QJsonValue& op : ops)
        names << op.toObject().value("op").toString();
    // Only the first three operations are checked, in this exact order: the filter is set before
    // discovery starts.
    QCOMPARE(names.mid(0, 3), (QStringList{"power_on", "set_discovery_filter", "start_discovery"}));
}

void TestDeviceListsBluez::listRecoversAfterDaemonRestart()
{
    // A failed restart stops the slot, with the fixture's last error as message.
    QVERIFY2(m_bluez.restartPeer(), qPrintable(m_bluez.lastError()));
    // The restarted peer is given the same six devices.
    addDevices();
    // The new name can only show once the scanner has found the logger on the restarted peer.
    m_bluez.call(kLogger1, "adv", {{"state", QJsonObject{{"user_name", "After Restart"}}}});
    QTRY_COMPARE_WITH_TIMEOUT(cellOf(*m_loggers, kLogger1, 13, 2), QStringLiteral("After Restart"), 20000);
    // A start_discovery since the restart shows the scanner asked the new peer for a scan on its
    // own.
    QVERIFY(!zyr::test::FakeBluez::select(m_bluez.operations(QString()), "start_discovery").isEmpty());
    // Still one row per device.
    QCOMPARE(m_loggers->rowCount(), 2);
    // The limiters may come back later than the logger, so their count is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(m_limiters->rowCount(), 2, 20000);
}

void TestDeviceListsBluez::destroyedListDisconnectsItsDevices()
{
    // Held by the test, so the device outlives the list that hands it out.
    const std::shared_ptr<LimiterDevice> device = m_limiters->findDevice(kLimiter2);
    QVERIFY(device);
    QSignalSpy status(device.get(), &LimiterDevice::statusChanged);
    device->connectDevice();
    // First the peer sees the connect, then the device reports a status change; both are needed
    // before the list is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!m_bluez.select(m_bluez.operations(kLimiter2), "connect").isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty(), 20000);

    // The tester goes first, as it watches the list about to be destroyed.
    m_limiterTester.reset();
    // m_limiters stays null from here, which cleanupTestCase() tolerates.
    m_limiters.reset();
    // The list asked the device to disconnect; the test still holds the device.
    QTRY_VERIFY_WITH_TIMEOUT(!m_bluez.select(m_bluez.operations(kLimiter2), "disconnect").isEmpty(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::Disconnected, 20000);
    // The device object still works after its list is gone.
    QCOMPARE(device->address(), kLimiter2);
}

// Runs the slots under a core application, without a GUI.
QTEST_GUILESS_MAIN(TestDeviceListsBluez)
#include "tst_devicelists_bluez.moc"
