#pragma once

#include <QByteArray>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <functional>

class QDBusError;
class QDBusServiceWatcher;
class QTimer;

// One advertisement as the watcher saw it.
struct BleAdvertisement
{
    quint64 address = 0;
    QString name;
    bool nameValid = true;    // false when the name could not be read
    qint16 rssi = -127;       // -127 when the adapter reported none
    // Manufacturer-specific data in the order the advertisement carries it.
    QList<QPair<quint16, QByteArray>> manufacturerData;
};

// Reports every LE advertisement with manufacturer data that the first adapter hears,
// duplicates included: discovery runs with the filter {Transport: le, DuplicateData: true}
// and each Device1 property change carrying ManufacturerData counts as one advertisement.
//
// BlueZ ends every discovery session when the adapter powers off or bluetoothd stops, and
// without one it reports nothing. The watcher follows the adapter's Powered and Discovering
// and the owner of org.bluez, and asks for discovery (filter first) again whenever the
// adapter is back; a refused request is tried again after kDiscoveryRetryMs.
//
// Lives on the thread that calls start(); the handler runs there, one advertisement after
// the other. Without a system bus, a bluetoothd or an adapter it logs once and stays quiet.
class BluezAdvertisementWatcher : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const BleAdvertisement &)>;

    // Testing builds take ZYR_TEST_DISCOVERY_RETRY_MS.
    static constexpr int kDiscoveryRetryMs = 10000;

    explicit BluezAdvertisementWatcher(QObject *parent = nullptr);
    ~BluezAdvertisementWatcher() override;

    // Only one handler; the token removes it again.
    int addReceivedHandler(Handler handler);
    void removeReceivedHandler(int token);

    void start();
    void stop();

    bool isStarted() const { return m_started; }
    // The adapter's object path once discovery was asked for, else empty.
    QString adapterPath() const { return m_adapterPath; }

private slots:
    void onInterfacesAdded(const QDBusMessage &message);
    void onInterfacesRemoved(const QDBusMessage &message);
    void onPropertiesChanged(const QDBusMessage &message);
    void onAdapterPropertiesChanged(const QDBusMessage &message);

private:
    struct DeviceCache
    {
        QVariantMap properties;
    };

    void fetchManagedObjects();
    void onManagedObjects(const QDBusMessage &reply);
    void useAdapter(const QString &path, const QVariantMap &properties);
    void forgetBluez();
    void onServiceOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);
    void startDiscovery();
    void onDiscoveryStarted(const QDBusError &error);
    void connectSignals(bool on);
    void updateDevice(const QString &path, const QVariantMap &changed, const QStringList &invalidated,
                      bool reportIt);
    void report(const QVariantMap &properties) const;
    void warnOnce(const QString &text);

    Handler m_handler;
    int m_token = 0;
    bool m_started = false;
    bool m_signalsConnected = false;
    QString m_adapterPath;
    bool m_powered = false;
    // A SetDiscoveryFilter/StartDiscovery pair is on its way; another one is due after it.
    bool m_discoveryCallPending = false;
    bool m_discoveryAgain = false;
    bool m_discoveryRefused = false;
    QTimer *m_retryTimer = nullptr;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    QHash<QString, DeviceCache> m_devices;
};
