#pragma once

// A private system bus with the fake BlueZ peer (tests/fakebluez) for one test process.
//
// Usage (Qt Test):
//
//     zyr::test::FakeBluez bluez;            // a member of the test class
//     void initTestCase() {
//         QVERIFY2(bluez.start(), qPrintable(bluez.errorString()));
//         bluez.addDevice("limiter", "C0:11:22:33:44:55", {{"password", "secret"}});
//     }
//
// start() must run before anything in the process touches the system bus or creates a
// QLowEnergyController: Qt caches both for the life of the process. It sets
// DBUS_SYSTEM_BUS_ADDRESS to the private bus and BLUETOOTH_FORCE_DBUS_LE_VERSION=5.66 (without
// it Qt falls back to raw HCI sockets and every connect fails). Start it once per process: a
// second start() gives a new bus that Qt's cached system bus connection never sees.
//
// Teardown: the destructor (or stop()) ends the peer and the bus. Both children run in their
// own process group and get SIGKILL when the test process dies, so an aborted test leaves no
// process behind. Each fixture uses its own temporary directory and bus, so parallel ctest
// runs never meet.
//
// The control wrappers call com.zyrtest.FakeBluez.Control (see tests/fakebluez/fakebluez/
// __init__.py for every method and fault). They block for at most a few seconds, return
// false / an empty value on failure and keep the reason in lastError(). Bytes travel as
// QByteArray; UUIDs as text in any case, e.g. QBluetoothUuid::toString(QUuid::WithoutBraces).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;
class QDBusMessage;

namespace zyr::test {

class FakeBluez
{
public:
    struct Options {
        // Peer delays in ms: "connect", "resolve", "read", "write", "disconnect", "notify",
        // "mtu" (the MTU exchange after connecting).
        QJsonObject delays;
        // The adapter's ATT MTU; a link exchanges the smaller of it and the device's "mtu".
        int mtu = 247;
        // Advertisement period of every device when an advertisement hook is installed; 0 = off.
        int advIntervalMs = 100;
        // BlueZ's TemporaryTimeout: a device heard only by scanning is removed after this
        // long without an advertisement while it is not connected.
        int temporaryTimeoutMs = 30000;
        // How long a Connect to a device that is not advertising takes to fail (the kernel
        // gives up after about 20 s; tests need not wait that long).
        int connectTimeoutMs = 3000;
        // Devices added at start: "type,address[,options json]".
        QStringList devices;
    };

    FakeBluez();
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    bool start();
    bool start(const Options& options);
    void stop();
    // Ends the peer and starts a new one on the same bus with the same options, as when
    // bluetoothd restarts: org.bluez changes owner, devices added since start are gone and
    // no discovery session survives.
    bool restartPeer();
    bool isRunning() const;
    QString errorString() const { return m_error; }
    QString lastError() const { return m_error; }
    QString busAddress() const { return m_address; }
    // What the peer wrote to standard error so far (Python tracebacks land here).
    QString peerLog() const;

    // Devices. Returns the Device1 object path, empty on failure.
    QString addDevice(const QString& type, const QString& address, const QJsonObject& options = {});
    bool removeDevice(const QString& address);
    QStringList deviceTypes();
    // Name, Alias, RSSI (null removes it), ManufacturerData {"0x0059": hex}, ServiceData,
    // UUIDs, Advertising (false: the device goes silent).
    bool setDeviceProperties(const QString& address, const QJsonObject& properties);
    // One advertisement with company 0x0059 and this payload.
    bool advertise(const QString& address, const QByteArray& payload);

    // Faults: merged into the device's set; a null value removes one. An empty address
    // means the adapter's ("fail_discovery": n fails the next n StartDiscovery calls).
    bool setFaults(const QString& address, const QJsonObject& faults);
    bool clearFaults(const QString& address);
    // Re-exports the GATT objects (missing_* faults take effect at export).
    bool rebuildGatt(const QString& address);
    bool setDelays(const QJsonObject& delays);
    // The temporary-device and connection time-outs of Options, changed while running.
    bool setTimeouts(int temporaryTimeoutMs, int connectTimeoutMs);
    // The adapter's Powered: off ends every link and discovery session.
    bool setPowered(bool powered);
    // The link drops as if the device went out of range.
    bool dropLink(const QString& address);
    // Ends the link whose Disconnect the fault "hold_disconnect" holds; false when none is held.
    bool releaseDisconnect(const QString& address);

    // The operations recorded for a device (an empty address: the adapter's), oldest first:
    // objects with "seq", "t" (ms), "op", and where they apply "uuid", "value" (hex), "type".
    QJsonArray operations(const QString& address);
    bool clearOperations(const QString& address);
    // Sends a notification or indication; false when the client has not enabled it.
    bool notify(const QString& address, const QString& uuid, const QByteArray& value);
    QJsonObject state(const QString& address);
    // A device type's own control call (control_<method> in its Python class).
    QJsonValue call(const QString& address, const QString& method, const QJsonObject& args = {});

    // Helpers over an operation list.
    static QJsonArray select(const QJsonArray& ops, const QString& op, const QString& uuid = {});
    static QByteArray valueOf(const QJsonValue& op);
    // Empty when a device's operations hold two connects, the second after the first link's
    // disconnect, and `disconnects` disconnects (any number when negative); otherwise what
    // they hold instead.
    static QString secondLinkAfterTheFirstEnded(const QJsonArray& ops, int disconnects = -1);

private:
    bool startPeer();
    void stopPeer();
    QDBusMessage control(const QString& method, const QList<QVariant>& args);
    bool ok(const QDBusMessage& reply);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_peer;
    Options m_options;
    QString m_address;
    QString m_connectionName;
    QString m_error;
};

} // namespace zyr::test
