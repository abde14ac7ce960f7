#pragma once

// What the device link tests share: a fresh virtual device of the fake BlueZ peer per test,
// a LimiterDevice for it, the spies on its signals and the environment of the link's
// testing hooks.

#include "fakebluezfixture.h"
#include "gattmap.h"
#include "limiterdevice.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace linktest {

constexpr int kTimeout = 30000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 1500;

inline QString text(const QBluetoothUuid& uuid)
{
    return uuid.toString(QUuid::WithoutBraces);
}

inline QString settingsText(gatt::SettingsAlias alias)
{
    return text(gatt::settingsCharacteristicUuid(alias));
}

// The spies a test needs on one device.
struct Spies {
    explicit Spies(LimiterDevice* d)
        : status(d, &LimiterDevice::statusChanged)
        , authorization(d, &LimiterDevice::authorizationRequired)
        , information(d, &LimiterDevice::deviceInformationUpdated)
        , common(d, &LimiterDevice::commonSettingsUpdated)
        , user(d, &LimiterDevice::userLimitSettingsUpdated)
        , defaults(d, &LimiterDevice::defaultLimitSettingsUpdated)
        , motor(d, &LimiterDevice::motorSettingsUpdated)
        , drive(d, &LimiterDevice::motorDriveSettingsUpdated)
        , timing(d, &LimiterDevice::timingTableUpdated)
        , logger(d, &LimiterDevice::loggerServiceDiscovered)
        , telemetry(d, &LimiterDevice::telemetryUpdated)
        , terminal(d, &LimiterDevice::terminalDataReceived)
        , dfu(d, &LimiterDevice::enteredDFUMode)
        , logData(d, &LimiterDevice::logDataReceived)
        , logStatus(d, &LimiterDevice::logReadStatusReceived)
        , sessions(d, &LimiterDevice::logSessionNumberReceived)
        , writeFailed(d, &LimiterDevice::writeFailed)
    {
    }
    QSignalSpy status, authorization, information, common, user, defaults, motor, drive, timing, logger,
        telemetry, terminal, dfu, logData, logStatus, sessions, writeFailed;

    QList<LimiterConnectionStatus> statuses() const
    {
        QList<LimiterConnectionStatus> out;
        for (const auto& args : status)
            out.append(args.constFirst().value<LimiterConnectionStatus>());
        return out;
    }
};

// Fresh virtual devices on one peer, so no test sees another's state. Addresses go in steps
// of two: a device that enters its bootloader reappears at its address + 1.
class Devices
{
public:
    explicit Devices(zyr::test::FakeBluez& bluez)
        : m_bluez(bluez)
    {
    }

    QString add(const QString& type, const QJsonObject& options = {}, const QJsonObject& faults = {})
    {
        const QString address =
            QStringLiteral("C0:FF:EE:00:00:%1").arg(m_next += 2, 2, 16, QLatin1Char('0')).toUpper();
        if (m_bluez.addDevice(type, address, options).isEmpty())
            qFatal("cannot add a device: %s", qPrintable(m_bluez.lastError()));
        if (!faults.isEmpty())
            m_bluez.setFaults(address, faults);
        return address;
    }

private:
    zyr::test::FakeBluez& m_bluez;
    int m_next = 0;
};

inline std::unique_ptr<LimiterDevice> makeDevice(const QString& address)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("ZYR-LIM"), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    return std::make_unique<LimiterDevice>(info);
}

// Waits until every service is started and every record read. The link's descriptor writes may
// still be on their way to the device: a check of its subscriptions waits for them as well.
inline bool waitReady(Spies& spies)
{
    return QTest::qWaitFor([&] { return !spies.timing.isEmpty() && !spies.logger.isEmpty(); }, kTimeout);
}

// An environment variable for the length of one test (the link reads its testing hooks when
// a connection starts).
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace linktest
