#pragma once

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QObject>

#include <map>

class QThread;
class QTimer;
class BluezAdvertisementWatcher;
struct BleAdvertisement;

// Passive scan on a thread of its own: every advertisement that carries manufacturer data
// becomes a QBluetoothDeviceInfo, reported as discovered the first time its address is heard
// and as updated every later time.
class BluetoothDeviceDiscoveryAgent_UWP : public QObject
{
    Q_OBJECT

public:
    // The agent moves itself to its thread, so it must not get a parent.
    explicit BluetoothDeviceDiscoveryAgent_UWP(QObject *parent = nullptr);
    // Stops the watcher on the agent's thread, then the thread, before anything is freed.
    ~BluetoothDeviceDiscoveryAgent_UWP() override;

    // Starts a fresh watcher on the agent's thread; returns at once.
    void start();

signals:
    void deviceDiscovered(const QBluetoothDeviceInfo &info);
    void deviceUpdated(const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields updatedFields);
    void finished();
    void error(QBluetoothDeviceDiscoveryAgent::Error error);
    void canceled();

private slots:
    void threadStart();

private:
    void onTimeout();
    void onAdvertisementReceived(const BleAdvertisement &adv);
    void shutdownOnThread();

    QThread *m_thread = nullptr;
    QTimer *m_timer = nullptr;
    int m_timeoutInterval = 0;
    BluezAdvertisementWatcher *m_watcher = nullptr;
    int m_handlerToken = 0;
    // Every address ever heard; touched only on the agent's thread, where the watcher
    // delivers advertisements one after the other.
    std::map<quint64, QBluetoothDeviceInfo> m_devices;
};
