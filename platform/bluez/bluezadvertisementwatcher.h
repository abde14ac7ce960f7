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
// Lives on the thread that calls start(); the handler runs there, one advertisement after
// the other. Without a system bus, a bluetoothd or an adapter it logs once and stays quiet.
class BluezAdvertisementWatcher : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const BleAdvertisement &)>;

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

private:
    struct DeviceCache
    {
        QVariantMap properties;
    };

    void onManagedObjects(const QDBusMessage &reply);
    void startDiscovery();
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
    QHash<QString, DeviceCache> m_devices;
};
