// LimiterDevice through Qt's real BlueZ backend against the fake BlueZ peer.

#include "linkcloser.h"
#include "linktestsupport.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QLowEnergyController>
#include <QMutex>
#include <QPointer>
#include <QScopeGuard>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>

using zyr::test::FakeBluez;
using namespace linktest;

namespace {

// Password of the protected devices; protectedDeviceAsksForThePassword() checks that no log line
// carries it, as text or as hex.
const QString kPassword = QStringLiteral("s3cr3t-Pa55");

// Every log line of the process, for the checks on what the link logs.
QMutex g_logMutex;
// Every captured message, category first; guarded by g_logMutex because Qt may call the handler
// from any thread.
QStringList g_log;
// The handler that was in place before captureMessage(); restored in cleanupTestCase().
QtMessageHandler g_previousHandler = nullptr;

// Stores each message with its category, empty when the context has none, then hands it on to the
// previous handler only for warnings and worse, or for every type when ZYR_TEST_VERBOSE is set;
// debug and info lines are kept for the checks but not printed.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.append(QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + message);
    }
    // Read once for the whole process.
    static const bool verbose = qEnvironmentVariableIsSet("ZYR_TEST_VERBOSE");
    if ((verbose || (type != QtDebugMsg && type != QtInfoMsg)) && g_previousHandler)
        g_previousHandler(type, context, message);
}

// The captured lines joined with newlines, so one contains() covers all of them.
QString capturedLog()
{
    QMutexLocker lock(&g_logMutex);
    return g_log.join(QLatin1Char('\n'));
}

// Called at the start of each notificationsAreCheckedBeforeUse() row, so a "too short" found later
// comes from that row's notification.
void clearCapturedLog()
{
    QMutexLocker lock(&g_logMutex);
    g_log.clear();
}

// zlib's CRC-32 of the whole buffer, started from 0, to compare with the CRC the device reports at
// the end of a log read.
quint32 crc32Of(const QByteArray& data)
{
    return static_cast<quint32>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

// Waits until the device holds no controller and none it let go of is still closing: every
// link it had has ended in BlueZ. A connection started meanwhile keeps one, and the wait fails.
bool holdsNoController(const LimiterDevice& device)
{
    // Both conditions must hold at once: no controller left as a child of the device, and
    // LinkCloser no longer closing a link to its address.
    return QTest::qWaitFor([&] {
        return device.findChildren<QLowEnergyController*>().isEmpty()
               && !LinkCloser::isClosing(device.deviceInfo().address());
    }, kTimeout);
}

} // namespace

// Each slot adds a virtual device of its own through m_devices, so no slot sees another's state;
// only the rows of notificationsAreCheckedBeforeUse() share one, m_shared, connected once. Every
// log line of the run is kept in g_log for the checks.
class TestLimiterDevice : public QObject
{
    Q_OBJECT

private:
    FakeBluez m_bluez;
    // Declared after m_bluez, so it is built after the peer it keeps a reference to.
    Devices m_devices{m_bluez};
    // The device shared by the rows of notificationsAreCheckedBeforeUse(); created on the first
    // row and released in cleanupTestCase() while the peer still runs.
    std::unique_ptr<LimiterDevice> m_shared;
    QString m_sharedAddress;

    // Adds a device of the given type at a fresh address; a failed add ends the whole run inside
    // Devices::add().
    QString addDevice(const QString& type, const QJsonObject& options = {}, const QJsonObject& faults = {})
    {
        return m_devices.add(type, options, faults);
    }

    // Closed, the device holds no controller and BlueZ no link to it.
    void closesForGood(LimiterDevice& device, const QString& address)
    {
        // Disconnected status alone would not show that no new connection began, hence the further
        // wait for no controller and the check that BlueZ holds no link.
        device.disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(device.status(), LimiterConnectionStatus::Disconnected, kTimeout);
        QVERIFY2(holdsNoController(device), "the device connected again after it was closed");
        QVERIFY2(!m_bluez.state(address)[QStringLiteral("connected")].toBool(), "BlueZ keeps the device connected");
    }

    // waitReady() sees the link issue its descriptor writes; this waits until the device has them.
    bool waitNotifying(const QString& address, int count = 6)
    {
        // Six by default: the six characteristics that unprotectedDeviceStartsAndReadsInOrder()
        // finds subscribed, as the peer's state counts them.
        return QTest::qWaitFor([&] { return m_bluez.state(address)[QStringLiteral("notifying")].toArray().size() == count; },
                               kTimeout);
    }

    // Distinct indexes that a limit set signal carried.
    static QList<int> indexes(const QSignalSpy& spy)
    {
        // Keeps each index once, as a record may be signalled twice, and sorts them so the result
        // compares with a plain list.
        QList<int> out;
        for (const auto& args : spy) {
            if (!out.contains(args.constFirst().toInt()))
                out.append(args.constFirst().toInt());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    QByteArray peerRecord(const QString& address, const QString& uuid)
    {
        return QByteArray::fromHex(m_bluez.call(address, QStringLiteral("records")).toObject().value(uuid).toString().toLatin1());
    }

    // Writes terminal text and waits for the device's echo; empty when it came back whole.
    static QString terminalRoundTrip(LimiterDevice& device, Spies& spies, const QByteArray& text)
    {
        // Cleared first so an older echo cannot pass; the wait is only kQuietMs, so the silent
        // peer's case fails after 1.5 s rather than kTimeout.
        spies.terminal.clear();
        device.sendTerminalData(text);
        if (!QTest::qWaitFor([&] { return !spies.terminal.isEmpty(); }, kQuietMs))
            return QStringLiteral("no terminal data came back");
        const QByteArray received = spies.terminal.constFirst().constFirst().toByteArray();
        // A mismatch is reported as the hex of what came back.
        return received == text ? QString() : QStringLiteral("received %1").arg(QString::fromLatin1(received.toHex()));
    }

    // Reads one whole session; empty when the status phases and the CRC check out.
    static QString readSession(LimiterDevice& device, Spies& spies, quint32 session, QByteArray* data)
    {
        // Both spies are cleared so statuses and data belong to this request alone.
        spies.logStatus.clear();
        spies.logData.clear();
        device.requestLog(session);
        // Done once any status of phase 3 has arrived.
        const auto done = [&] {
            for (const auto& args : spies.logStatus) {
                if (args.constFirst().value<s_LogReadStatus>().phase == 3)
                    return true;
            }
            return false;
        };
        if (!QTest::qWaitFor(done, kTimeout))
            return QStringLiteral("no final read status");
        // The first status carries the session number and size, the last one the device's CRC.
        const auto first = spies.logStatus.constFirst().constFirst().value<s_LogReadStatus>();
        const auto last = spies.logStatus.constLast().constFirst().value<s_LogReadStatus>();
        // The first status must be phase 1 and name the requested session.
        if (first.phase != 1 || first.sessionNumber != session)
            return QStringLiteral("first status phase %1").arg(first.phase);
        data->clear();
        // Data chunks are joined in the order they were signalled.
        for (const auto& args : spies.logData)
            data->append(args.constFirst().toByteArray());
        // The byte count must equal the size announced in the first status before the CRC is worth
        // comparing.
        if (static_cast<quint32>(data->size()) != first.sessionSize)
            return QStringLiteral("received %1 of %2 bytes").arg(data->size()).arg(first.sessionSize);
        if (crc32Of(*data) != last.crc32)
            return QStringLiteral("CRC mismatch: %1 against the device's %2").arg(crc32Of(*data)).arg(last.crc32);
        return {};
    }

private slots:
    void initTestCase()
    {
        // Lets the spies hold the device record types the signals carry as QVariant values.
        zyr::device::registerDeviceRecordMetaTypes();
        // Installed before the peer starts, so every log line of the run is captured.
        g_previousHandler = qInstallMessageHandler(captureMessage);
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    }

    void cleanupTestCase()
    {
        // Released first, while the peer is still running to answer its link.
        m_shared.reset();
        qInstallMessageHandler(g_previousHandler);
        m_bluez.stop();
    }

    void unprotectedDeviceStartsAndReadsInOrder()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        QElapsedTimer clock;
        qint64 connectedAt = -1;
        qint64 discoveredAt = -1;
        // Notes the clock at Connected and at ServicesDiscovered, for the pause between the two
        // checked below.
        connect(device.get(), &LimiterDevice::statusChanged, this, [&](LimiterConnectionStatus status) {
            if (status == LimiterConnectionStatus::Connected)
                connectedAt = clock.elapsed();
            if (status == LimiterConnectionStatus::ServicesDiscovered)
                discoveredAt = clock.elapsed();
        });
        // Started right before the connect, so both times share one origin.
        clock.start();
        device->connectDevice();
        QVERIFY(waitReady(spies));
        // Telemetry arrives only once the telemetry service notifies, after the readiness signals.
        QTRY_VERIFY_WITH_TIMEOUT(!spies.telemetry.isEmpty(), kTimeout);

        // Exactly these two statuses, with no error or Disconnected among them.
        QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Connected,
                                                                   LimiterConnectionStatus::ServicesDiscovered}));
        // The settings service waits a second after discovery (coarse timers may fire 5% early).
        QVERIFY2(discoveredAt - connectedAt >= 900, qPrintable(QString::number(discoveredAt - connectedAt)));
        // An unprotected device never asks for a password.
        QCOMPARE(spies.authorization.size(), 0);
        // Qt reports a read also as a change, so a record may be signalled twice.
        QCOMPARE(spies.information.size(), 1);
        QVERIFY(!spies.common.isEmpty());
        // All eight user sets and all six default sets were read.
        QCOMPARE(indexes(spies.user), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        QCOMPARE(indexes(spies.defaults), (QList<int>{0, 1, 2, 3, 4, 5}));
        QVERIFY(!spies.motor.isEmpty());
        QVERIFY(!spies.drive.isEmpty());

        // Waits for all six subscriptions to reach the peer before its log is read, so the
        // start_notify list below is complete.
        QVERIFY(waitNotifying(address));
        const QJsonArray ops = m_bluez.operations(address);
        // The time of services_resolved in the peer's log; the first read must come at least 900
        // later on the same clock.
        const double resolvedAt = FakeBluez::select(ops, QStringLiteral("services_resolved")).at(0)[QStringLiteral("t")].toDouble();
        const QJsonArray reads = FakeBluez::select(ops, QStringLiteral("read"));
        QVERIFY(reads.at(0)[QStringLiteral("t")].toDouble() - resolvedAt >= 900);
        // The exact read order, 20 reads: device information, common settings, user sets 0 to 7,
        // default sets 0 to 5, then the two motor records and the two timing tables; one read more
        // or less fails the comparison.
        QStringList expected{settingsText(gatt::SettingsAlias::DeviceInfo),
                             settingsText(gatt::SettingsAlias::CommonSettings)};
        for (int set = 0; set < 8; ++set)
            expected << text(gatt::userLimitSetUuid(set));
        for (int set = 0; set < 6; ++set)
            expected << text(gatt::defaultLimitSetUuid(set));
        expected << settingsText(gatt::SettingsAlias::MotorSettings) << settingsText(gatt::SettingsAlias::MotorDriveSettings)
                 << settingsText(gatt::SettingsAlias::MotorTimingTable1) << settingsText(gatt::SettingsAlias::MotorTimingTable2);
        QStringList actual;
        for (const QJsonValue& read : reads)
            actual << read[QStringLiteral("uuid")].toString();
        QCOMPARE(actual, expected);

        // Notifications enabled on exactly the characteristics that carry them.
        QStringList notifying;
        // Both lists are sorted, as only which characteristics notify is checked, not the order of
        // subscribing.
        for (const QJsonValue& op : FakeBluez::select(ops, QStringLiteral("start_notify")))
            notifying << op[QStringLiteral("uuid")].toString();
        notifying.sort();
        QStringList wanted{text(gatt::telemetryCharacteristicUuid()), text(gatt::terminalTxUuid()),
                           text(gatt::buttonlessDfuUuid()), text(gatt::logCharacteristicUuid(gatt::LogAlias::LogData)),
                           text(gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber)),
                           text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadStatus))};
        wanted.sort();
        QCOMPARE(notifying, wanted);

        // Stored copies: the device's values with the reserved bytes zero.
        const s_CommonUserSettBle common = device->commonSettings();
        // The name from the peer's default state, so the stored copy is the device's own record.
        QCOMPARE(zyr::device::fieldText(common.userName), QStringLiteral("Jane Racer"));
        QCOMPARE(int(common.telemetryFrequency), 10);
        for (auto byte : common.reserved32)
            QCOMPARE(int(byte), 0);
        QCOMPARE(zyr::device::fieldText(device->userLimitSettings(0).name), QStringLiteral("User 1"));
        QCOMPARE(zyr::device::fieldText(device->userLimitSettings(7).name), QStringLiteral("User 8"));
        QCOMPARE(zyr::device::fieldText(device->defaultLimitSettings(5).name), QStringLiteral("Mini FSR-E 42Wh"));
        QCOMPARE(device->defaultLimitSettings(5).opaque64, 0u);
        QCOMPARE(int(device->motorSettings().currentSteps), 12);
        QCOMPARE(int(device->motorDriveSettings().antiCarrot), 1);
        // Worked values: 255 * 3 % 60 = 45 and 129 * 3 % 60 = 27, what the peer's timing tables
        // hold at these two cells.
        QCOMPARE(device->timingTables().cell(15, 15), static_cast<std::uint16_t>((255 * 3) % 60));
        QCOMPARE(device->timingTables().cell(8, 1), static_cast<std::uint16_t>((129 * 3) % 60));
        QCOMPARE(device->deviceInformation().firmware.nameText(), QStringLiteral("ZYR Limiter E"));
        // The frame kept is the one the device sent at that moment of its race.
        const s_RtmDataBle kept = device->telemetry();
        // Asks the peer for the frame it would send at the race time of the kept one; the peer
        // answers in hex, decoded by fromBle().
        const s_RtmDataBle sent = s_RtmDataBle::fromBle(QByteArray::fromHex(
            m_bluez.call(address, QStringLiteral("telemetry"), {{QStringLiteral("race_ms"), qint64(kept.raceTimeMs)}})
                .toString()
                .toLatin1()));
        // A positive race time shows a frame was really kept, not a default one.
        QVERIFY(kept.raceTimeMs > 0);
        QCOMPARE(kept.voltage, sent.voltage);
        QCOMPARE(kept.current, sent.current);
        QCOMPARE(kept.power, sent.power);
        // Version 2.3 as the device reports it.
        QCOMPARE(device->escFirmwareVersion(), QVersionNumber(2, 3));

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void protectedDeviceAsksForThePassword()
    {
        // Everything on, Qt's Bluetooth categories included: the link still keeps them quiet.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        // A logger-type device with a password, so the link has to ask for it.
        const QString address = addDevice(QStringLiteral("fsr_logger"), {{QStringLiteral("password"), kPassword}});
        auto device = makeDevice(address);
        Spies spies(device.get());
        // Set inside the handler: exactly one device-information record must have arrived when the
        // challenge is raised.
        bool infoBeforeChallenge = false;
        connect(device.get(), &LimiterDevice::authorizationRequired, this,
                [&] { infoBeforeChallenge = spies.information.size() == 1; });
        device->connectDevice();
        // The first challenge.
        QTRY_COMPARE_WITH_TIMEOUT(spies.authorization.size(), 1, kTimeout);
        QVERIFY(infoBeforeChallenge);
        // The device information itself says authorization is needed.
        QVERIFY(device->deviceInformation().needsAuthorization());

        // A wrong password brings a second challenge rather than the rest of the link.
        device->writeAuthorization(QStringLiteral("wrong password"));
        QTRY_COMPARE_WITH_TIMEOUT(spies.authorization.size(), 2, kTimeout);
        // 300 ms for anything a wrong password might have started: neither telemetry nor any
        // subscription may appear.
        QTest::qWait(300);
        QCOMPARE(spies.telemetry.size(), 0);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("start_notify")).size(), 0);

        // With the right password the remaining services start.
        device->writeAuthorization(kPassword);
        QVERIFY(waitReady(spies));
        QTRY_VERIFY_WITH_TIMEOUT(!spies.telemetry.isEmpty(), kTimeout);
        // Still two challenges: the right password raised none.
        QCOMPARE(spies.authorization.size(), 2);
        QCOMPARE(indexes(spies.user), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));

        const QJsonArray auths = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"),
                                                   settingsText(gatt::SettingsAlias::Authorisation));
        // Two authorisation writes, the wrong one and the right one; the second carries the bytes
        // passwordValue() gives for kPassword.
        QCOMPARE(auths.size(), 2);
        QCOMPARE(FakeBluez::valueOf(auths.at(1)), zyr::device::passwordValue(kPassword));

        // The peer keeps the new password in its state.
        device->writePassword(QStringLiteral("n3w-S3cret"));
        QTRY_COMPARE_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("password")].toString(),
                                  QStringLiteral("n3w-S3cret"), kTimeout);
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
        // Back to no filter rules, so later slots log as before.
        QLoggingCategory::setFilterRules(QString());

        const QString log = capturedLog();
        // The authorisation characteristic's name shows the exchange was logged, so the checks
        // below run on a log that covers it.
        QVERIFY(log.contains(QStringLiteral("BLE_UUID_AUTHORISATION_REQ_UUID")));
        // None of the three secrets may appear as text, as hex or as colon-separated hex, in
        // either letter case.
        for (const QByteArray& secret : {kPassword.toUtf8(), QByteArray("n3w-S3cret"), QByteArray("wrong password")}) {
            QVERIFY2(!log.contains(QString::fromUtf8(secret)), secret.constData());
            QVERIFY2(!log.contains(QString::fromLatin1(secret.toHex()), Qt::CaseInsensitive), secret.constData());
            QVERIFY2(!log.contains(QString::fromLatin1(secret.toHex(':')), Qt::CaseInsensitive), secret.constData());
        }
    }

    void writesArriveByteExact()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        // Cleared after start-up, so only this slot's writes are in the peer's log.
        QVERIFY(m_bluez.clearOperations(address));

        s_CommonUserSettBle common = device->commonSettings();
        // A name outside ASCII, so the byte comparison also covers how setFieldText() encodes
        // text.
        zyr::device::setFieldText(common.userName, QStringLiteral("Другой пилот"));
        common.telemetryFrequency = 5;
        s_MotorDriveSettBle drive = device->motorDriveSettings();
        drive.stopPosition = 1.55f;
        drive.rescueLedFlash = 1;
        s_MotorSettHeadBle motor = device->motorSettings();
        motor.phaseOffset = -7;
        s_LimitSettBle limits = device->userLimitSettings(0);
        zyr::device::setFieldText(limits.name, QStringLiteral("Edited"));
        limits.energyLimit = 12345;

        // Builds the 11-byte flags write with one byte set: flags(1, 14) is all zero except byte
        // 1, which holds 14.
        auto flags = [](int byte, std::uint8_t value) {
            QByteArray bytes(11, '\0');
            bytes[byte] = static_cast<char>(value);
            return bytes;
        };
        // One write: the call that makes it, the characteristic it must reach and its exact bytes.
        struct Row {
            const char* name;
            std::function<void()> send;
            QString uuid;
            QByteArray expected;
        };
        const QString flagsUuid = settingsText(gatt::SettingsAlias::FlagsWrite);
        // Limit set numbers span both kinds: 0 to 5 are default sets and 6 to 13 user sets 0 to 7,
        // so 6 goes to user set 0 and 13 to user set 7. Resetting set n puts n + 1 into byte 1, so
        // 0 gives 1 and 13 gives 14. A password over 32 characters is cut to its first 32, and
        // requestLog(0x01020304) puts the session number least significant byte first into a
        // 12-byte request.
        const std::vector<Row> rows{
            {"common settings", [&] { device->writeCommonSettings(common); },
             settingsText(gatt::SettingsAlias::CommonSettings), common.toBle()},
            {"motor drive", [&] { device->writeMotorDriveSettings(drive); },
             settingsText(gatt::SettingsAlias::MotorDriveSettings), drive.toBle()},
            {"motor head", [&] { device->writeMotorSettings(motor); },
             settingsText(gatt::SettingsAlias::MotorSettings), motor.toBle()},
            {"limit set 6 is user set 0", [&] { device->writeLimitSettings(6, limits); },
             text(gatt::userLimitSetUuid(0)), limits.toBle()},
            {"limit set 13 is user set 7", [&] { device->writeLimitSettings(13, limits); },
             text(gatt::userLimitSetUuid(7)), limits.toBle()},
            {"limit set 5 is default set 5", [&] { device->writeLimitSettings(5, limits); },
             text(gatt::defaultLimitSetUuid(5)), limits.toBle()},
            {"new password", [&] { device->writePassword(QStringLiteral("0123456789abcdef0123456789ABCDEF-cut")); },
             settingsText(gatt::SettingsAlias::PasswordSet), QByteArray("0123456789abcdef0123456789ABCDEF")},
            {"reset limit set 0", [&] { device->resetLimitSettings(0); }, flagsUuid, flags(1, 1)},
            {"reset limit set 13", [&] { device->resetLimitSettings(13); }, flagsUuid, flags(1, 14)},
            {"reset common", [&] { device->resetCommonSettings(); }, flagsUuid, flags(2, 1)},
            {"reset ESC", [&] { device->resetEscSettings(); }, flagsUuid, flags(4, 1)},
            {"full throttle", [&] { device->setFullThrottle(); }, flagsUuid, flags(6, 1)},
            {"stop position", [&] { device->setStopPosition(); }, flagsUuid, flags(7, 1)},
            {"failsafe position", [&] { device->setFailsafePosition(); }, flagsUuid, flags(8, 1)},
            {"max timing position", [&] { device->setMaxTimingPosition(); }, flagsUuid, flags(9, 1)},
            {"min timing position", [&] { device->setMinTimingPosition(); }, flagsUuid, flags(10, 1)},
            {"terminal", [&] { device->sendTerminalData("status\r\n"); }, text(gatt::terminalRxUuid()),
             QByteArray("status\r\n")},
            {"log session numbers", [&] { device->requestLogSessionNumbers(); },
             text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest)), QByteArray(12, '\0')},
            {"log read", [&] { device->requestLog(0x01020304); },
             text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest)),
             QByteArray::fromHex("040302010000000000000000")},
            {"log clear", [&] { device->requestClearLogs(); },
             text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest)),
             QByteArray::fromHex("000000000000000001000000")},
        };
        // For each row: clear the log, send, wait for a write to the row's characteristic, then
        // require exactly one, with exactly the expected bytes.
        for (const Row& row : rows) {
            m_bluez.clearOperations(address);
            row.send();
            QJsonArray writes;
            QVERIFY2(QTest::qWaitFor([&] {
                         writes = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), row.uuid);
                         return !writes.isEmpty();
                     }, kTimeout),
                     row.name);
            QCOMPARE(writes.size(), 1);
            QVERIFY2(FakeBluez::valueOf(writes.at(0)) == row.expected, row.name);
            // "request" as the peer logs it: a write the device answers, not one sent without
            // response.
            QCOMPARE(writes.at(0)[QStringLiteral("type")].toString(), QStringLiteral("request"));
        }
        // No write was refused; default set 5 was the last limit set written, so its stored name
        // turns "Edited" once the device confirms.
        QCOMPARE(spies.writeFailed.size(), 0);
        // Confirmed writes become the stored copies.
        QTRY_COMPARE_WITH_TIMEOUT(zyr::device::fieldText(device->defaultLimitSettings(5).name), QStringLiteral("Edited"),
                                  kTimeout);
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void refusedWriteKeepsTheDevicesRecord()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        const s_CommonUserSettBle before = device->commonSettings();

        // Two characteristics refuse writes: the common settings and user set 2.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("fail_write"),
                                             QJsonArray{settingsText(gatt::SettingsAlias::CommonSettings),
                                                        text(gatt::userLimitSetUuid(2))}}}));
        s_CommonUserSettBle edited = before;
        zyr::device::setFieldText(edited.userName, QStringLiteral("Not saved"));
        device->writeCommonSettings(edited);
        s_LimitSettBle limits = device->userLimitSettings(2);
        limits.energyLimit = 1;
        // Set 8 is user set 2, one of the refusing characteristics.
        device->writeLimitSettings(8, limits);
        // One failure for each refused write.
        QTRY_COMPARE_WITH_TIMEOUT(spies.writeFailed.size(), 2, kTimeout);
        // The first failure names the common settings characteristic by its log name, as that
        // write went out first.
        QCOMPARE(spies.writeFailed.at(0).constFirst().toString(), QStringLiteral("BLE_UUID_COMMUSERSETT_UUID"));
        // A refused write leaves the stored copy byte for byte as it was.
        QCOMPARE(device->commonSettings().toBle(), before.toBle());
        QVERIFY(device->userLimitSettings(2).energyLimit != 1);

        // A write the device confirms after a refused one is still matched to its own record.
        QVERIFY(m_bluez.clearFaults(address));
        // Sent again with writes accepted; the stored copy takes the edit only once the device
        // confirms.
        device->writeCommonSettings(edited);
        QTRY_COMPARE_WITH_TIMEOUT(device->commonSettings().toBle(), edited.toBle(), kTimeout);
        // The accepted write raised no failure.
        QCOMPARE(spies.writeFailed.size(), 2);

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);

        // Nothing to send on: reported, nothing stored.
        device->writeCommonSettings(before);
        // Set 14 lies past the last set, 13.
        device->writeLimitSettings(14, limits);
        device->resetLimitSettings(14);
        device->enterDFUMode();
        // Four calls without a link give 2 + 4 = 6 failures, each reported during its call.
        QCOMPARE(spies.writeFailed.size(), 6);
        // The DFU request, last of the four, names the buttonless DFU characteristic.
        QCOMPARE(spies.writeFailed.constLast().constFirst().toString(), QStringLiteral("DFU_BUTTONLESS_WO_BONDS_UUID"));
        // Still the confirmed edit: nothing sent while disconnected was stored.
        QCOMPARE(device->commonSettings().toBle(), edited.toBle());
    }

    void resetCommandsRefreshTheRecords()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));

        s_LimitSettBle limits = device->userLimitSettings(2);
        zyr::device::setFieldText(limits.name, QStringLiteral("Edited"));
        // Set 8 is user set 2.
        device->writeLimitSettings(8, limits);
        QTRY_COMPARE_WITH_TIMEOUT(zyr::device::fieldText(device->userLimitSettings(2).name), QStringLiteral("Edited"),
                                  kTimeout);
        spies.user.clear();
        // Resetting set 8 re-reads only user set 2, which comes back with its default name "User
        // 3", as set 0 is "User 1".
        device->resetLimitSettings(8);
        QTRY_VERIFY_WITH_TIMEOUT(!spies.user.isEmpty(), kTimeout);
        QCOMPARE(indexes(spies.user), QList<int>{2});
        QCOMPARE(zyr::device::fieldText(device->userLimitSettings(2).name), QStringLiteral("User 3"));

        // The peer's throttle input is set to 1.25 before full throttle is taken.
        QVERIFY(m_bluez.call(address, QStringLiteral("set_throttle_input"), {{QStringLiteral("throttle"), 1.25}}).toBool());
        spies.drive.clear();
        device->setFullThrottle();
        // After setFullThrottle() the drive record is read again and holds the input the peer had.
        QTRY_COMPARE_WITH_TIMEOUT(device->motorDriveSettings().fullThrottlePosition, 1.25f, kTimeout);
        QVERIFY(!spies.drive.isEmpty());

        spies.common.clear();
        spies.motor.clear();
        spies.timing.clear();
        // Two resets in a row, followed by the common settings, the motor record and exactly one
        // timing table update.
        device->resetCommonSettings();
        device->resetEscSettings();
        QTRY_VERIFY_WITH_TIMEOUT(!spies.common.isEmpty(), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(spies.timing.size(), 1, kTimeout);
        QVERIFY(!spies.motor.isEmpty());
        // Read without waiting: after the two resets the drive record's full throttle is 2.0
        // again, no longer the 1.25 set above.
        QCOMPARE(device->motorDriveSettings().fullThrottlePosition, 2.0f);

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void terminalTextBothWays()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        // The device echoes what the terminal sends it.
        const QString error = terminalRoundTrip(*device, spies, "help\r\n");
        QVERIFY2(error.isEmpty(), qPrintable(error));

        spies.terminal.clear();
        // Text the peer pushes on its own, with nothing sent first.
        QVERIFY(m_bluez.notify(address, text(gatt::terminalTxUuid()), "> ready\n"));
        QTRY_COMPARE_WITH_TIMEOUT(spies.terminal.size(), 1, kTimeout);
        QCOMPARE(spies.terminal.constFirst().constFirst().toByteArray(), QByteArray("> ready\n"));

        // A peer that never notifies makes the same check fail.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("silent"), true}}));
        // With the peer silent the round trip fails, which shows the helper can fail at all.
        QVERIFY(!terminalRoundTrip(*device, spies, "help\r\n").isEmpty());
        QVERIFY(m_bluez.clearFaults(address));

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void raceLogStreamsWithMatchingCrc()
    {
        // 120 records in chunks of 200 bytes, so a session spans several data notifications.
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("records"), 120},
                                                                      {QStringLiteral("chunk"), 200}});
        // A dropped request sent up to this long after the log service is up is caught.
        constexpr qint64 kLateMs = 2000;
        // Started when the log service is reported up; the wait below tops it up to kLateMs.
        QElapsedTimer sinceLogService;
        auto device = makeDevice(address);
        Spies spies(device.get());
        // Runs when loggerServiceDiscovered is emitted, so the late window counts from the log
        // service coming up.
        connect(device.get(), &LimiterDevice::loggerServiceDiscovered, this, [&] { sinceLogService.start(); });
        // Before the log service is up, requests are dropped.
        device->requestLogSessionNumbers();
        // Connected only after the early request, so that request was made while no log service
        // existed.
        device->connectDevice();
        QVERIFY(waitReady(spies));
        // Waits what is left of kLateMs: a device ready 300 ms after its log service came up gives
        // a 1700 ms wait, and never less than zero.
        QTest::qWait(static_cast<int>(std::max<qint64>(0, kLateMs - sinceLogService.elapsed())));

        spies.sessions.clear();
        // Only after the late window does the real request go out.
        device->requestLogSessionNumbers();
        QTRY_COMPARE_WITH_TIMEOUT(spies.sessions.size(), 1, kTimeout);
        // The link sends its writes one at a time in order: the device has answered this
        // request, so the first one, had it been kept and sent since, is recorded by now.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write")).size(), 1);
        // Sessions 3 to 5 are stored on this device.
        const auto range = spies.sessions.constFirst().constFirst().value<s_LogSessionNum>();
        QCOMPARE(range.first, 3u);
        QCOMPARE(range.last, 5u);

        QByteArray data;
        // Session 4 read whole, its size and CRC checked by readSession().
        QString error = readSession(*device, spies, 4, &data);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The peer's copy of session 4, keyed by its number as text, must equal what arrived byte
        // for byte.
        const QJsonObject session = m_bluez.call(address, QStringLiteral("sessions")).toObject()[QStringLiteral("4")].toObject();
        QCOMPARE(data, QByteArray::fromHex(session[QStringLiteral("data")].toString().toLatin1()));
        // 1536 + 120 * 17 = 3576 bytes for the 120 records.
        QCOMPARE(data.size(), 1536 + 120 * 17);
        // At least one status of phase 2 came between the first and the last.
        bool progress = false;
        for (const auto& args : spies.logStatus)
            progress = progress || args.constFirst().value<s_LogReadStatus>().phase == 2;
        QVERIFY(progress);

        // A device whose CRC does not match its data is caught by the same check.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("corrupt_crc"), true}}));
        // Session 5 read with the peer's CRC corrupted: readSession() gets all data but a
        // different CRC.
        error = readSession(*device, spies, 5, &data);
        QVERIFY(error.startsWith(QStringLiteral("CRC mismatch")));
        QVERIFY(m_bluez.clearFaults(address));

        spies.sessions.clear();
        // Clearing the logs is answered with a session range whose last is 0.
        device->requestClearLogs();
        QTRY_COMPARE_WITH_TIMEOUT(spies.sessions.size(), 1, kTimeout);
        QCOMPARE(spies.sessions.constFirst().constFirst().value<s_LogSessionNum>().last, 0u);

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
        // Over the whole link the device got the requests made while it was up, and no other.
        QList<QByteArray> requests;
        // Every write to the log request characteristic over the whole link: the four requests
        // made while it was up, in order, and not the one made before the connect.
        for (const QJsonValue& write : FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"),
                                                         text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest))))
            requests.append(FakeBluez::valueOf(write));
        QCOMPARE(requests, (QList<QByteArray>{s_LogReadRequestBle::sessionRange().toBle(),
                                              s_LogReadRequestBle::readSession(4).toBle(),
                                              s_LogReadRequestBle::readSession(5).toBle(),
                                              s_LogReadRequestBle::clearAll().toBle()}));
    }

    void dfuRequestEntersTheBootloader()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        device->enterDFUMode();
        // The device confirms entering the bootloader.
        QTRY_COMPARE_WITH_TIMEOUT(spies.dfu.size(), 1, kTimeout);
        const QJsonArray writes = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"),
                                                    text(gatt::buttonlessDfuUuid()));
        QCOMPARE(writes.size(), 1);
        // A single byte, 01, written once.
        QCOMPARE(FakeBluez::valueOf(writes.at(0)), QByteArray::fromHex("01"));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void dfuRequestDuringStartUp_data()
    {
        QTest::addColumn<bool>("protectedDevice");
        QTest::newRow("right after the device information: sent once the DFU service is up") << false;
        QTest::newRow("while a password is awaited: refused at once, never sent later") << true;
    }

    // A bootloader request made while the link still starts its services (a page that has just
    // found its device asks at once).
    void dfuRequestDuringStartUp()
    {
        QFETCH(bool, protectedDevice);
        const QString address = addDevice(QStringLiteral("limiter"), protectedDevice
                                                                         ? QJsonObject{{QStringLiteral("password"), kPassword}}
                                                                         : QJsonObject{});
        auto device = makeDevice(address);
        Spies spies(device.get());
        // -1 until the request has been made; then the writeFailed count right after it, 0 when it
        // was accepted and 1 when it was refused on the spot.
        qsizetype failedAtRequest = -1;
        // Runs once, on the first emission of the chosen signal.
        const auto request = [&] {
            if (failedAtRequest < 0) {
                device->enterDFUMode();
                failedAtRequest = spies.writeFailed.size();
            }
        };
        // The protected device asks at the challenge, the unprotected one as soon as its device
        // information has come.
        if (protectedDevice)
            connect(device.get(), &LimiterDevice::authorizationRequired, this, request);
        else
            connect(device.get(), &LimiterDevice::deviceInformationUpdated, this, request);
        device->connectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(failedAtRequest >= 0, kTimeout);
        const QString buttonless = text(gatt::buttonlessDfuUuid());
        if (protectedDevice) {
            // Refused at once, with the DFU characteristic named.
            QCOMPARE(failedAtRequest, 1);
            QCOMPARE(spies.writeFailed.constFirst().constFirst().toString(), QStringLiteral("DFU_BUTTONLESS_WO_BONDS_UUID"));
            device->writeAuthorization(kPassword);
            QVERIFY(waitReady(spies));
            // A full quiet time after start-up, so a request kept and sent late would show up.
            QTest::qWait(kQuietMs);
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), buttonless).size(), 0);
            QCOMPARE(spies.dfu.size(), 0);
        } else {
            // Accepted without a failure, and confirmed later.
            QCOMPARE(failedAtRequest, 0);
            QTRY_COMPARE_WITH_TIMEOUT(spies.dfu.size(), 1, kTimeout);
            QCOMPARE(spies.writeFailed.size(), 0);
            // Sent once, after the link asked for the device's answer.
            const QJsonArray ops = m_bluez.operations(address);
            const QJsonArray writes = FakeBluez::select(ops, QStringLiteral("write"), buttonless);
            const QJsonArray subscriptions = FakeBluez::select(ops, QStringLiteral("start_notify"), buttonless);
            QCOMPARE(writes.size(), 1);
            QCOMPARE(subscriptions.size(), 1);
            // The subscription's sequence number in the peer's log is below the write's, so the
            // link listened before it wrote.
            QVERIFY(subscriptions.first().toObject().value(QStringLiteral("seq")).toInt()
                    < writes.first().toObject().value(QStringLiteral("seq")).toInt());
        }
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void notificationsAreCheckedBeforeUse_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<bool>("emitted");
        QTest::addColumn<bool>("tooShort");
        const QString dfu = text(gatt::buttonlessDfuUuid());
        const QString status = text(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadStatus));
        const QString sessions = text(gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber));
        const QString rtm = text(gatt::telemetryCharacteristicUuid());
        // Each characteristic gets a value of its full length and a shorter one: 3, 24, 8 and 104
        // bytes against 2, 23, 4 and 103; 20 01 02 has the full DFU length but is not to confirm.
        QTest::newRow("DFU 20 01 01 confirms") << dfu << QByteArray::fromHex("200101") << "dfu" << true << false;
        QTest::newRow("DFU 20 01 02 does not") << dfu << QByteArray::fromHex("200102") << "dfu" << false << false;
        QTest::newRow("DFU short indication") << dfu << QByteArray::fromHex("2001") << "dfu" << false << true;
        QTest::newRow("read status of 24 bytes") << status << QByteArray(24, '\x01') << "status" << true << false;
        QTest::newRow("short read status") << status << QByteArray(23, '\x01') << "status" << false << true;
        QTest::newRow("session numbers of 8 bytes") << sessions << QByteArray(8, '\x02') << "sessions" << true << false;
        QTest::newRow("short session numbers") << sessions << QByteArray(4, '\x02') << "sessions" << false << true;
        QTest::newRow("telemetry of 104 bytes") << rtm << QByteArray(104, '\0') << "telemetry" << true << false;
        QTest::newRow("short telemetry") << rtm << QByteArray(103, '\0') << "telemetry" << false << true;
    }

    void notificationsAreCheckedBeforeUse()
    {
        QFETCH(QString, uuid);
        QFETCH(QByteArray, value);
        QFETCH(QString, signal);
        QFETCH(bool, emitted);
        QFETCH(bool, tooShort);
        clearCapturedLog();
        // One link for every row; the device's own telemetry stays off (0 Hz) so only the
        // pushed frame counts.
        if (!m_shared) {
            // telemetry_hz 0 stops the device's own telemetry, so only pushed frames reach the
            // spy.
            m_sharedAddress = addDevice(QStringLiteral("limiter"), {{QStringLiteral("telemetry_hz"), 0}});
            m_shared = makeDevice(m_sharedAddress);
            // Used only to wait until ready; these spies end with this block.
            Spies ready(m_shared.get());
            m_shared->connectDevice();
            QVERIFY(waitReady(ready));
            QVERIFY(waitNotifying(m_sharedAddress));
        }
        const QString address = m_sharedAddress;
        // Fresh spies for each row on the shared device, so every count starts at zero.
        Spies spies(m_shared.get());
        // Maps the row's signal name to its spy; any name other than dfu, status or sessions means
        // telemetry.
        QSignalSpy* spy = signal == QLatin1String("dfu") ? &spies.dfu
            : signal == QLatin1String("status")          ? &spies.logStatus
            : signal == QLatin1String("sessions")        ? &spies.sessions
                                                         : &spies.telemetry;
        QVERIFY(m_bluez.notify(address, uuid, value));
        // A marker notification behind it: once that arrived, the first was handled.
        QVERIFY(m_bluez.notify(address, text(gatt::terminalTxUuid()), "marker"));
        // Exactly one terminal emission, the marker.
        QTRY_COMPARE_WITH_TIMEOUT(spies.terminal.size(), 1, kTimeout);
        // One emission for a valid value, none for a short or unconfirming one.
        QCOMPARE(spy->size(), emitted ? 1 : 0);
        // A short value must also be logged as too short.
        if (tooShort)
            QVERIFY(capturedLog().contains(QStringLiteral("too short")));
    }

    void dropReconnectsAndReadsEverythingAgain()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));

        // Two drops in a row on one device.
        for (int drop = 1; drop <= 2; ++drop) {
            // Cleared each round, so waitReady() and the comparisons see only this reconnect.
            spies.status.clear();
            spies.timing.clear();
            spies.logger.clear();
            spies.user.clear();
            spies.defaults.clear();
            // The peer breaks the link without the device asking.
            QVERIFY(m_bluez.dropLink(address));
            QVERIFY(waitReady(spies));
            // The drop itself raises no status: the reconnect shows only Connected and
            // ServicesDiscovered.
            QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Connected,
                                                                       LimiterConnectionStatus::ServicesDiscovered}));
            // Every record is read again after each reconnect.
            QCOMPARE(indexes(spies.user), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
            QCOMPARE(indexes(spies.defaults), (QList<int>{0, 1, 2, 3, 4, 5}));
            // The notify sessions outlived the drop, as in BlueZ: telemetry comes again.
            spies.telemetry.clear();
            QTRY_VERIFY_WITH_TIMEOUT(!spies.telemetry.isEmpty(), kTimeout);
            QVERIFY(waitNotifying(address));
        }
        // One first connect and two reconnects.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 3);

        // The last user set still goes to its own characteristic after the reconnects.
        m_bluez.clearOperations(address);
        s_LimitSettBle limits = device->userLimitSettings(7);
        limits.limitTime = 77;
        // Set 13 is user set 7.
        device->writeLimitSettings(13, limits);
        QTRY_COMPARE_WITH_TIMEOUT(int(device->userLimitSettings(7).limitTime), 77, kTimeout);
        // One write, to user set 7's characteristic.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), text(gatt::userLimitSetUuid(7))).size(), 1);
        QCOMPARE(spies.writeFailed.size(), 0);

        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void requestedDisconnectDoesNotReconnect()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
        // Quiet time to be sure no reconnect follows a requested disconnect.
        QTest::qWait(kQuietMs);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 1);
        QCOMPARE(device->status(), LimiterConnectionStatus::Disconnected);

        // A new link can start afterwards.
        spies.timing.clear();
        // Cleared so waitReady() waits for the new link's records.
        spies.logger.clear();
        device->connectDevice();
        QVERIFY(waitReady(spies));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    // A tab closed and the device opened again before BlueZ has answered the Disconnect: the
    // new connection waits for the old link to close, then starts. Closed once more in that
    // window, the device stays disconnected, and its next link ends for good when closed.
    void connectWhileTheLinkCloses_data()
    {
        QTest::addColumn<bool>("closedAgain");
        QTest::newRow("reopened while closing: connects once closed") << false;
        QTest::newRow("closed again before the old link closed") << true;
    }

    void connectWhileTheLinkCloses()
    {
        QFETCH(bool, closedAgain);
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));
        // The peer answers the Disconnect only after 1000 ms, keeping the old link open while the
        // slot acts.
        QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 1000}}));
        // Restores the delay however the slot ends, a failed check included.
        const auto noDelay = qScopeGuard([this] { m_bluez.setDelays({{QStringLiteral("disconnect"), 0}}); });
        spies.status.clear();
        spies.timing.clear();
        spies.logger.clear();
        device->disconnectDevice();
        // Opened right after being closed: the connect must wait for the old link to end.
        device->connectDevice();
        // Still closing: the Disconnect is answered later.
        QCOMPARE(spies.statuses(), QList<LimiterConnectionStatus>{});
        if (closedAgain)
            device->disconnectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(spies.statuses().contains(LimiterConnectionStatus::Disconnected), kTimeout);
        if (closedAgain) {
            // Once the old link's controller is gone, BlueZ has answered its Disconnect and the
            // device has handled the answer; a connection started since holds a controller.
            QVERIFY2(holdsNoController(*device), "the device connected again after it was closed");
            // Only the old link's Disconnected: the connect in between was given up.
            QCOMPARE(spies.statuses(), QList<LimiterConnectionStatus>{LimiterConnectionStatus::Disconnected});
            QCOMPARE(device->status(), LimiterConnectionStatus::Disconnected);
            // One connect and one disconnect in the peer's log.
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 1);
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("disconnect")).size(), 1);

            // Opened and closed once more, the device stays closed: the connect that the second
            // close gave up is not waiting for the next link to close.
            QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 0}}));
            spies.status.clear();
            spies.timing.clear();
            spies.logger.clear();
            device->connectDevice();
            QVERIFY(waitReady(spies));
            device->disconnectDevice();
            QTRY_VERIFY_WITH_TIMEOUT(spies.statuses().contains(LimiterConnectionStatus::Disconnected), kTimeout);
            QVERIFY2(holdsNoController(*device), "the device connected again after it was closed");
            // The next open connects and closes cleanly.
            QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Connected,
                                                                       LimiterConnectionStatus::ServicesDiscovered,
                                                                       LimiterConnectionStatus::Disconnected}));
            QCOMPARE(device->status(), LimiterConnectionStatus::Disconnected);
            // Two of each, counting the slot's first link.
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 2);
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("disconnect")).size(), 2);
            return;
        }
        // The reopen proceeds once the old link has closed.
        QVERIFY(waitReady(spies));
        // The old link's Disconnected first, then the new link's two statuses.
        QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Disconnected,
                                                                   LimiterConnectionStatus::Connected,
                                                                   LimiterConnectionStatus::ServicesDiscovered}));
        const QJsonArray ops = m_bluez.operations(address);
        QCOMPARE(FakeBluez::select(ops, QStringLiteral("connect")).size(), 2);
        // The second Connect went out only after the first link had closed.
        QVERIFY(FakeBluez::select(ops, QStringLiteral("disconnect")).first().toObject().value(QStringLiteral("seq")).toInt()
                < FakeBluez::select(ops, QStringLiteral("connect")).last().toObject().value(QStringLiteral("seq")).toInt());
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    // The device opened again while BlueZ still ends a link it was closed on. The end of the
    // old link (Connected turning false) comes after the new controller has started watching
    // the device; Qt's BlueZ backend takes it for the failure of its pending Connect, and BlueZ
    // then connects the device for nobody. The fake holds the old link's Disconnect so that
    // its end falls in that window: as the new controller reads Connected, or once BlueZ has
    // answered the new Connect at once because the old link is still up.
    void reopenedWhileBluezEndsTheOldLink_data()
    {
        QTest::addColumn<bool>("oldLinkResolved");
        QTest::newRow("old link ends as the new controller reads Connected") << true;
        QTest::newRow("old link ends under a Connect answered at once") << false;
    }

    void reopenedWhileBluezEndsTheOldLink()
    {
        QFETCH(bool, oldLinkResolved);
        // A resolved old link would give the new controller a link that is up at once: its end
        // is held until that controller checks whether the device is connected.
        const QJsonValue hold = oldLinkResolved ? QJsonValue(QStringLiteral("until_read")) : QJsonValue(true);
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        // With resolved services the old link is fully up before it is closed.
        if (oldLinkResolved) {
            device->connectDevice();
            QVERIFY(waitReady(spies));
        } else {
            // BlueZ has the link up, its services still unresolved: Qt is still connecting.
            QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("never_resolve"), true}}));
            device->connectDevice();
            // BlueZ reports the link up while its services never resolve.
            QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("connected")].toBool(), kTimeout);
            // Cleared so the next link resolves its services.
            QVERIFY(m_bluez.clearFaults(address));
        }
        // From here the peer holds the Disconnect of this link.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("hold_disconnect"), hold}}));
        device->disconnectDevice();
        if (oldLinkResolved) {
            // Opened and closed again while the old link closes: the link lets go of it.
            device->connectDevice();
            // Opened and closed again before the old link has ended.
            device->disconnectDevice();
        }
        // The peer now holds the Disconnect.
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("disconnect_held")].toBool(), kTimeout);
        // The device already counts as disconnected although BlueZ still keeps the link.
        QCOMPARE(device->status(), LimiterConnectionStatus::Disconnected);

        spies.status.clear();
        spies.timing.clear();
        spies.logger.clear();
        device->connectDevice();
        QVERIFY(m_bluez.clearFaults(address));
        // The old link ends here, unless a new controller's read of Connected ended it already.
        m_bluez.releaseDisconnect(address);

        // On failure the message is the controller's error text.
        QVERIFY2(waitReady(spies), qPrintable(device->controllerErrorString()));
        // The new link shows only its own two statuses: the old link's end reached it as neither
        // an error nor a Disconnected.
        QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Connected,
                                                                   LimiterConnectionStatus::ServicesDiscovered}));
        QCOMPARE(device->status(), LimiterConnectionStatus::ServicesDiscovered);

        closesForGood(*device, address);
    }

    // A connected device dropped from the device list and found again at once: the list
    // destroys the device and opens a new one of the same address. The old link's end must
    // not reach the new controller, so the new link waits until BlueZ has ended the old one.
    void reopenedAsANewDeviceWhileBluezEndsTheOldLink_data()
    {
        QTest::addColumn<bool>("endsOnRead");
        QTest::newRow("old link ends as a new controller reads Connected") << true;
        QTest::newRow("old link still up until BlueZ ends it") << false;
    }

    void reopenedAsANewDeviceWhileBluezEndsTheOldLink()
    {
        QFETCH(bool, endsOnRead);
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        {
            // These spies live only in this block, so they are gone before the device is
            // destroyed.
            Spies ready(device.get());
            device->connectDevice();
            QVERIFY(waitReady(ready));
        }
        const QJsonValue hold = endsOnRead ? QJsonValue(QStringLiteral("until_read")) : QJsonValue(true);
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("hold_disconnect"), hold}}));
        // Destroying the connected device starts closing its link, which the peer holds.
        device.reset();
        // A new object for the same address.
        auto reopened = makeDevice(address);
        Spies spies(reopened.get());
        reopened->connectDevice();

        // BlueZ holds the old link's Disconnect; a read of Connected may have ended it already.
        QTRY_VERIFY_WITH_TIMEOUT(
            !FakeBluez::select(m_bluez.operations(address), QStringLiteral("disconnect_held")).isEmpty(), kTimeout);
        QVERIFY(m_bluez.clearFaults(address));
        m_bluez.releaseDisconnect(address);

        QVERIFY2(waitReady(spies), qPrintable(reopened->controllerErrorString()));
        // One link of its own: the new device never took over the old one.
        QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::Connected,
                                                                   LimiterConnectionStatus::ServicesDiscovered}));
        // Empty when the peer's log shows the second link began after the first had ended;
        // otherwise the text says what came out of order.
        const QString order = FakeBluez::secondLinkAfterTheFirstEnded(m_bluez.operations(address), 1);
        QVERIFY2(order.isEmpty(), qPrintable(order));

        closesForGood(*reopened, address);
    }

    // A connect request made while a link let go of still closes is remembered until that link
    // has ended. One made in the turn in which it ended, before the remembered one runs, is
    // carried out at once and leaves no request behind: when the link it made fails, the link
    // does not connect by itself, and a reopen while the failed link closes connects.
    void connectRequestCarriedOutAsTheOldLinkEnds_data()
    {
        QTest::addColumn<bool>("reopenedAfterTheFailure");
        QTest::newRow("left alone after the failure: no connection of its own") << false;
        QTest::newRow("opened again while the failed link closes: connects") << true;
    }

    void connectRequestCarriedOutAsTheOldLinkEnds()
    {
        QFETCH(bool, reopenedAfterTheFailure);
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        QVERIFY(waitReady(spies));

        // Closed, opened and closed again while BlueZ holds the Disconnect: the link lets go of
        // its controller, whose link ends when the test releases it.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("hold_disconnect"), true}}));
        // Closed and opened again: the open waits, and the device still holds its one controller.
        device->disconnectDevice();
        device->connectDevice();
        const QList<QLowEnergyController*> controllers = device->findChildren<QLowEnergyController*>();
        QCOMPARE(controllers.size(), 1);
        // Kept to watch this controller's state once the held Disconnect is released.
        const QPointer<QLowEnergyController> old = controllers.constFirst();
        // Closed again: the link lets go of its controller, which LinkCloser now closes.
        device->disconnectDevice();
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("disconnect_held")].toBool(), kTimeout);
        QVERIFY(LinkCloser::isClosing(QBluetoothAddress(address)));
        // Remembered until the old link has ended.
        device->connectDevice();
        // The connect is remembered, not started: no controller yet.
        QVERIFY(device->findChildren<QLowEnergyController*>().isEmpty());

        // The next link fails: BlueZ connects but never resolves its services. Its close is
        // held too when the device is opened again meanwhile.
        const QJsonValue holdNext = reopenedAfterTheFailure ? QJsonValue(true) : QJsonValue(QJsonValue::Null);
        // Null in the left-alone case, so the failed link's close is not held; true in the other.
        QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("hold_disconnect"), holdNext},
                                            {QStringLiteral("never_resolve"), true}}));
        // Cleared so the connect counts below start here.
        QVERIFY(m_bluez.clearOperations(address));
        spies.status.clear();
        spies.timing.clear();
        spies.logger.clear();
        // A 1000 ms connect timeout, read by the link when the connection starts, so the
        // unresolved link fails quickly; removed once the failure is in.
        auto connectTimeout = std::make_unique<ScopedEnv>("ZYR_TEST_CONNECT_TIMEOUT_MS", "1000");
        // Opened in the turn in which the old link has ended, after the link has seen the end.
        bool reopened = false;
        // Calls connectDevice() from the old controller's stateChanged, only on its first
        // UnconnectedState; std::exchange sets the flag and returns its old value.
        connect(old, &QLowEnergyController::stateChanged, device.get(),
                [&](QLowEnergyController::ControllerState state) {
                    if (state == QLowEnergyController::UnconnectedState && !std::exchange(reopened, true))
                        device->connectDevice();
                });
        QVERIFY(m_bluez.releaseDisconnect(address));
        QTRY_VERIFY_WITH_TIMEOUT(reopened, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(spies.statuses().contains(LimiterConnectionStatus::ConnectionError), kTimeout);
        connectTimeout.reset();
        // The text the link gives when its connect timeout expires.
        QCOMPARE(device->controllerErrorString(), QStringLiteral("The device did not answer the connection request."));

        if (!reopenedAfterTheFailure) {
            // Once the failed link has ended in BlueZ, no link of the device's own follows.
            QVERIFY2(holdsNoController(*device), "the device connected again by itself");
            // Only the error: no Connected follows.
            QCOMPARE(spies.statuses(), QList<LimiterConnectionStatus>{LimiterConnectionStatus::ConnectionError});
            // One connect since the clear, the failed one.
            QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 1);
            QVERIFY2(!m_bluez.state(address)[QStringLiteral("connected")].toBool(), "BlueZ keeps the device connected");
            return;
        }

        // The failed link's Disconnect is now held.
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address)[QStringLiteral("disconnect_held")].toBool(), kTimeout);
        QVERIFY(LinkCloser::isClosing(QBluetoothAddress(address)));
        // A reopen while the failed link closes.
        device->connectDevice();
        QVERIFY(m_bluez.clearFaults(address));
        // Releasing the Disconnect lets the remembered reopen run.
        QVERIFY(m_bluez.releaseDisconnect(address));
        QVERIFY2(waitReady(spies), "the reopen while the failed link closed was lost");
        // The failure, then the reopen's own link.
        QCOMPARE(spies.statuses(), (QList<LimiterConnectionStatus>{LimiterConnectionStatus::ConnectionError,
                                                                   LimiterConnectionStatus::Connected,
                                                                   LimiterConnectionStatus::ServicesDiscovered}));
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 2);
        closesForGood(*device, address);
    }

    void refusedConnectReportsAnError()
    {
        // Created with refuse_connect already set.
        const QString address = addDevice(QStringLiteral("limiter"), {}, {{QStringLiteral("refuse_connect"), true}});
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        // value(0) yields a default-constructed status instead of failing while no status has
        // come.
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().value(0), LimiterConnectionStatus::ConnectionError, kTimeout);
        QVERIFY(device->controllerError() != QLowEnergyController::NoError);
        // Quiet time to see that the link makes no attempt of its own after the refusal.
        QTest::qWait(kQuietMs);
        // One refused connect and no retry.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect_refused")).size(), 1);

        // After an error the user can try again.
        QVERIFY(m_bluez.clearFaults(address));
        device->connectDevice();
        QVERIFY(waitReady(spies));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void missingSessionNumberCharacteristicStopsTheLogService()
    {
        // The peer leaves out the session-number characteristic of the log service.
        const QString address = addDevice(
            QStringLiteral("limiter"), {},
            {{QStringLiteral("missing_characteristic"),
              QJsonArray{text(gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber))}}});
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        // The settings service still reads everything.
        QTRY_VERIFY_WITH_TIMEOUT(!spies.timing.isEmpty(), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(capturedLog().contains(QStringLiteral("LOG SESSION NUMBER failed to get characteristic")),
                                 kTimeout);
        // The log service never reports ready.
        QCOMPARE(spies.logger.size(), 0);
        // The request goes nowhere: no write reaches the peer within 300 ms.
        device->requestLogSessionNumbers();
        QTest::qWait(300);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write")).size(), 0);
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.statuses().constLast(), LimiterConnectionStatus::Disconnected, kTimeout);
    }

    void deviceDestroyedDuringThePauseStartsNothing()
    {
        const QString address = addDevice(QStringLiteral("limiter"));
        auto device = makeDevice(address);
        Spies spies(device.get());
        device->connectDevice();
        // The first status, Connected, starts the pause before the settings reads.
        QTRY_COMPARE_WITH_TIMEOUT(spies.status.size(), 1, kTimeout);
        // 300 ms into the pause, which lasts about a second.
        QTest::qWait(300);
        // Destroyed during the pause.
        device.reset();
        QTest::qWait(kQuietMs);
        // No read ever reaches the peer.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("read")).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLimiterDevice)
#include "tst_limiterdevice.moc"
