// The fake BlueZ peer seen through Qt Bluetooth's own BlueZ backend, without the device link:
// shows the peer and the fixture work before any link code is trusted with them.

#include "fakebluezfixture.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
// Address of the one virtual limiter that every slot uses.
const QString kAddress = QStringLiteral("C0:11:22:33:44:01");
// Service and characteristic UUIDs of the peer's settings and telemetry services; the slots read
// the first characteristic and subscribe to the second.
const QBluetoothUuid kSettingsService(QStringLiteral("049222b3-645d-51bc-4c47-68ef788d24fb"));
const QBluetoothUuid kDeviceInfo(QStringLiteral("04920000-645d-51bc-4c47-68ef788d24fb"));
const QBluetoothUuid kTelemetryService(QStringLiteral("049222b2-645d-51bc-4c47-68ef788d23fb"));
const QBluetoothUuid kTelemetry(QStringLiteral("04920000-645d-51bc-4c47-68ef788d23fb"));
constexpr int kTimeout = 20000;
} // namespace

// One peer and one device serve every slot, run in declaration order; the last slot sets
// refuse_connect on the device and clears it again.
class TestFakeBluezPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
        // The peer must offer the limiter type before one is added; a failed add reports the
        // peer's last error.
        QVERIFY(m_bluez.deviceTypes().contains(QStringLiteral("limiter")));
        QVERIFY2(!m_bluez.addDevice(QStringLiteral("limiter"), kAddress,
                                    {{QStringLiteral("name"), QStringLiteral("ZYR-PEER")}})
                      .isEmpty(),
                 qPrintable(m_bluez.lastError()));
    }

    void scanSeesManufacturerData()
    {
        QBluetoothDeviceDiscoveryAgent agent;
        // A timeout of 0 lets the scan run until stop() is called, so it is still running when the
        // advertisement goes out.
        agent.setLowEnergyDiscoveryTimeout(0);
        QSignalSpy discovered(&agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered);
        agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
        // Advertised only after the scan has started, so the device must be found through this
        // advertisement.
        QVERIFY(m_bluez.advertise(kAddress, QByteArray::fromHex("010203040506070809101112")));
        QTRY_VERIFY_WITH_TIMEOUT(!discovered.isEmpty(), kTimeout);
        // First argument of the first deviceDiscovered emission.
        const auto info = discovered.constFirst().constFirst().value<QBluetoothDeviceInfo>();
        QCOMPARE(info.address().toString(), kAddress);
        // The name comes from the name option given to addDevice().
        QCOMPARE(info.name(), QStringLiteral("ZYR-PEER"));
        agent.stop();
    }

    void connectReadNotifyDisconnect()
    {
        // A central for the bare address; no name is needed to connect.
        std::unique_ptr<QLowEnergyController> controller(
            QLowEnergyController::createCentral(QBluetoothDeviceInfo(QBluetoothAddress(kAddress), {}, 0)));
        QSignalSpy connected(controller.get(), &QLowEnergyController::connected);
        QSignalSpy discovered(controller.get(), &QLowEnergyController::discoveryFinished);
        QSignalSpy disconnected(controller.get(), &QLowEnergyController::disconnected);
        controller->connectToDevice();
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kTimeout);
        // Services are discovered only once the connection is up.
        controller->discoverServices();
        QTRY_COMPARE_WITH_TIMEOUT(discovered.size(), 1, kTimeout);

        std::unique_ptr<QLowEnergyService> settings(controller->createServiceObject(kSettingsService));
        QVERIFY(settings);
        // SkipValueDiscovery keeps discovery from reading values, so the single read the peer logs
        // is the explicit one below.
        settings->discoverDetails(QLowEnergyService::SkipValueDiscovery);
        QTRY_COMPARE_WITH_TIMEOUT(settings->state(), QLowEnergyService::RemoteServiceDiscovered, kTimeout);
        QSignalSpy read(settings.get(), &QLowEnergyService::characteristicRead);
        settings->readCharacteristic(settings->characteristic(kDeviceInfo));
        QTRY_COMPARE_WITH_TIMEOUT(read.size(), 1, kTimeout);
        // The second argument of characteristicRead is the value; 336 bytes is the length the peer
        // serves for this record.
        QCOMPARE(read.constFirst().at(1).toByteArray().size(), 336);

        std::unique_ptr<QLowEnergyService> telemetry(controller->createServiceObject(kTelemetryService));
        QVERIFY(telemetry);
        telemetry->discoverDetails(QLowEnergyService::SkipValueDiscovery);
        QTRY_COMPARE_WITH_TIMEOUT(telemetry->state(), QLowEnergyService::RemoteServiceDiscovered, kTimeout);
        const QLowEnergyCharacteristic rtm = telemetry->characteristic(kTelemetry);
        const QLowEnergyDescriptor cccd =
            rtm.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
        QVERIFY(cccd.isValid());
        QSignalSpy changed(telemetry.get(), &QLowEnergyService::characteristicChanged);
        // 0x0001, least significant byte first, in the client characteristic configuration
        // descriptor switches notifications on.
        telemetry->writeDescriptor(cccd, QByteArray::fromHex("0100"));
        // At least two notifications, so telemetry keeps coming after the subscription instead of
        // arriving once.
        QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, kTimeout);
        // Each telemetry frame is 104 bytes long.
        QCOMPARE(changed.constFirst().at(1).toByteArray().size(), 104);

        controller->disconnectFromDevice();
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, kTimeout);

        // The peer's own log must hold exactly one connect, one read of the record, one
        // start_notify on telemetry and one disconnect.
        const QJsonArray ops = m_bluez.operations(kAddress);
        QCOMPARE(zyr::test::FakeBluez::select(ops, QStringLiteral("connect")).size(), 1);
        QCOMPARE(zyr::test::FakeBluez::select(ops, QStringLiteral("read"),
                                              kDeviceInfo.toString(QUuid::WithoutBraces))
                     .size(),
                 1);
        QCOMPARE(zyr::test::FakeBluez::select(ops, QStringLiteral("start_notify"),
                                              kTelemetry.toString(QUuid::WithoutBraces))
                     .size(),
                 1);
        QCOMPARE(zyr::test::FakeBluez::select(ops, QStringLiteral("disconnect")).size(), 1);
    }

    void refusedConnectReportsAnError()
    {
        // The peer refuses connections to this address until the setting is cleared at the end.
        QVERIFY(m_bluez.setFaults(kAddress, {{QStringLiteral("refuse_connect"), true}}));
        std::unique_ptr<QLowEnergyController> controller(
            QLowEnergyController::createCentral(QBluetoothDeviceInfo(QBluetoothAddress(kAddress), {}, 0)));
        QSignalSpy error(controller.get(), &QLowEnergyController::errorOccurred);
        controller->connectToDevice();
        // Exactly one error for the refused connect.
        QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, kTimeout);
        QVERIFY(m_bluez.clearFaults(kAddress));
    }

private:
    zyr::test::FakeBluez m_bluez;
};

QTEST_GUILESS_MAIN(TestFakeBluezPeer)
#include "tst_fakebluezpeer.moc"
