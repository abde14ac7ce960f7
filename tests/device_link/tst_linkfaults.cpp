// The device link when the device does not play along: connections and start-ups that
// cannot finish, a Connect cancelled by a disconnect, a refused password. Through Qt's real
// BlueZ backend against the fake BlueZ peer, with the link's time-outs shortened by its
// testing hooks.

#include "linktestsupport.h"

#include <QJsonArray>

using zyr::test::FakeBluez;
using namespace linktest;

namespace {

const QString kPassword = QStringLiteral("s3cr3t-Pa55");
// The link's own time-outs, shortened: a connection answered within 1.5 s, a start-up done
// within 4 s (it takes about 1.1 s here, of which 1 s is the pause after discovery).
constexpr int kTestConnectTimeoutMs = 1500;
constexpr int kTestStartupTimeoutMs = 4000;
// How long a test waits for a signal that must not come right behind another.
constexpr int kLateMs = 300;

} // namespace

class TestLinkFaults : public QObject
{
    Q_OBJECT

private:
    FakeBluez m_bluez;
    Devices m_devices{m_bluez};

private slots:
    void initTestCase()
    {
        zyr::device::registerDeviceRecordMetaTypes();
        FakeBluez::Options options;
        // A Connect to a device off the air fails after 1 s rather than the kernel's 20 s.
        options.connectTimeoutMs = 1000;
        QVERIFY2(m_bluez.start(options), qPrintable(m_bluez.errorString()));
    }

    void linkGivesUpWithAReason_data()
    {
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<bool>("advertising");
        QTest::addColumn<bool>("linkCameUp");
        QTest::addColumn<QString>("reason");
        const QString info = settingsText(gatt::SettingsAlias::DeviceInfo);
        const QString common = settingsText(gatt::SettingsAlias::CommonSettings);
        const QString timing2 = settingsText(gatt::SettingsAlias::MotorTimingTable2);
        const QString userSet3 = text(gatt::userLimitSetUuid(3));
        const QString noAnswer = QStringLiteral("The device did not answer the connection request.");
        const QString notStarted = QStringLiteral("The device did not finish starting its services.");

        QTest::newRow("Connect never answered") << QJsonObject{{"silent_connect", true}} << true << false << noAnswer;
        QTest::newRow("services never resolved") << QJsonObject{{"never_resolve", true}} << true << false << noAnswer;
        QTest::newRow("device off the air") << QJsonObject{} << false << false << noAnswer;
        QTest::newRow("device information never answered")
            << QJsonObject{{"no_reply", QJsonArray{info}}} << true << true << notStarted;
        QTest::newRow("a limit set never answered")
            << QJsonObject{{"no_reply", QJsonArray{userSet3}}} << true << true << notStarted;
        QTest::newRow("device information read fails")
            << QJsonObject{{"fail_read", QJsonArray{info}}} << true << true
            << QStringLiteral("The device did not send its device information.");
        QTest::newRow("timing table 2 read fails")
            << QJsonObject{{"fail_read", QJsonArray{timing2}}} << true << true
            << QStringLiteral("The device did not send BLE_UUID_MOTOR_TIMING_TABLE2_UUID.");
        QTest::newRow("device information too short")
            << QJsonObject{{"short_value", QJsonObject{{info, 100}}}} << true << true
            << QStringLiteral("The device sent 100 bytes of device information; 336 are needed.");
        QTest::newRow("common settings too short")
            << QJsonObject{{"short_value", QJsonObject{{common, 50}}}} << true << true
            << QStringLiteral("The device sent 50 bytes for BLE_UUID_COMMUSERSETT_UUID; 112 are needed.");
    }

    // A connection or start-up that cannot finish ends in ConnectionError with its reason,
    // within the link's time-outs, and the device is let go.
    void linkGivesUpWithAReason()
    {
        QFETCH(QJsonObject, faults);
        QFETCH(bool, advertising);
        QFETCH(bool, linkCameUp);
        QFETCH(QString, reason);
        const ScopedEnv connectTimeout("ZYR_TEST_CONNECT_TIMEOUT_MS", QByteArray::number(kTestConnectTimeoutMs));
        const ScopedEnv startupTimeout("ZYR_TEST_STARTUP_TIMEOUT_MS", QByteArray::number(kTestStartupTimeoutMs));
        const QString address = m_devices.add(QStringLiteral("limiter"), {}, faults);
        if (!advertising)
            QVERIFY(m_bluez.setDeviceProperties(address, {{QStringLiteral("Advertising"), false}}));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(spies.statuses().contains(LimiterConnectionStatus::ConnectionError), kTimeout);
        QCOMPARE(spies.statuses().constLast(), LimiterConnectionStatus::ConnectionError);
        QCOMPARE(spies.statuses().contains(LimiterConnectionStatus::Connected), linkCameUp);
        QCOMPARE(device->controllerError(), QLowEnergyController::ConnectionError);
        QCOMPARE(device->controllerErrorString(), reason);
        // The link let the device go and stays down.
        QTRY_VERIFY_WITH_TIMEOUT(!m_bluez.state(address)[QStringLiteral("connected")].toBool()
                                     && !m_bluez.state(address)[QStringLiteral("connecting")].toBool(),
                                 kTimeout);
        QTest::qWait(kLateMs);
        QCOMPARE(spies.statuses().constLast(), LimiterConnectionStatus::ConnectionError);
        QCOMPARE(spies.telemetry.size(), 0);
    }

    void disconnectWhileConnectingEndsDisconnected_data()
    {
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<bool>("advertising");
        QTest::addColumn<bool>("afterDrop");

        QTest::newRow("Connect unanswered") << QJsonObject{{"silent_connect", true}} << true << false;
        QTest::newRow("device off the air") << QJsonObject{} << false << false;
        QTest::newRow("reconnect after a drop unanswered") << QJsonObject{{"silent_connect", true}} << true << true;
    }

    // Closing a tab while its link is still being made ends in Disconnected: BlueZ fails the
    // cancelled Connect, and that is no error of the link's.
    void disconnectWhileConnectingEndsDisconnected()
    {
        QFETCH(QJsonObject, faults);
        QFETCH(bool, advertising);
        QFETCH(bool, afterDrop);
        const QString address = m_devices.add(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        if (afterDrop) {
            device->connectDevice();
            QVERIFY(waitReady(spies));
        }
        QVERIFY(m_bluez.setFaults(address, faults));
        if (!advertising)
            QVERIFY(m_bluez.setDeviceProperties(address, {{QStringLiteral("Advertising"), false}}));
        spies.status.clear();
        if (afterDrop)
            QVERIFY(m_bluez.dropLink(address));
        else
            device->connectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("connecting")].toBool(), kTimeout);

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().value(0), LimiterConnectionStatus::Disconnected, kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect_cancelled")).size(),
                                  1, kTimeout);
        // A late error of the cancelled Connect would come right behind the Disconnect reply.
        QTest::qWait(kLateMs);
        QCOMPARE(spies.statuses(), QList<LimiterConnectionStatus>{LimiterConnectionStatus::Disconnected});
        QCOMPARE(device->status(), LimiterConnectionStatus::Disconnected);
        QCOMPARE(device->controllerError(), QLowEnergyController::NoError);

        // The device can be opened again.
        QVERIFY(m_bluez.clearFaults(address));
        QVERIFY(m_bluez.setDeviceProperties(address, {{QStringLiteral("Advertising"), true}}));
        spies.timing.clear();
        spies.logger.clear();
        device->connectDevice();
        QVERIFY(waitReady(spies));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void refusedAuthorizationAsksAgain()
    {
        const QString address = m_devices.add(QStringLiteral("limiter"), {{QStringLiteral("password"), kPassword}},
                                          {{QStringLiteral("refuse_auth"), true}});
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.authorization.size(), 1, kTimeout);

        // The device refuses the write itself (not a wrong password): the link asks again.
        device->writeAuthorization(kPassword);
        QTRY_COMPARE_WITH_TIMEOUT(spies.authorization.size(), 2, kTimeout);
        QCOMPARE(spies.writeFailed.size(), 1);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write_failed"),
                                   settingsText(gatt::SettingsAlias::Authorisation))
                     .size(),
                 1);
        QCOMPARE(device->status(), LimiterConnectionStatus::ServicesDiscovered);

        QVERIFY(m_bluez.clearFaults(address));
        device->writeAuthorization(kPassword);
        QVERIFY(waitReady(spies));
        QCOMPARE(spies.authorization.size(), 2);
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }
};

QTEST_GUILESS_MAIN(TestLinkFaults)
#include "tst_linkfaults.moc"
