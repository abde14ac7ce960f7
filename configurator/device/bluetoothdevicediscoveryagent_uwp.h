#pragma once

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QElapsedTimer>
#include <QObject>

#include <map>

class QThread;
class QTimer;
class BluezAdvertisementWatcher;
struct BleAdvertisement;

// Passive scan on a thread of its own: every advertisement that carries manufacturer data
// becomes a QBluetoothDeviceInfo, reported as discovered the first time its address is heard
// and as updated every later time. An address silent for kForgetAfterMs is forgotten, by the
// rule with which the device lists drop its row, so the map holds only devices in range.
class BluetoothDeviceDiscoveryAgent_UWP : public QObject
{
    Q_OBJECT

public:
    // The device lists' lifetime of a silent row. Testing builds take ZYR_TEST_SCAN_FORGET_MS.
    static constexpr int kForgetAfterMs = 300 * 1000;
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
    struct Heard
    {
        QBluetoothDeviceInfo info;
        qint64 atMs = 0;  // on m_clock
    };

    void onTimeout();
    void onAdvertisementReceived(const BleAdvertisement &adv);
    void forgetSilentDevices();
    void shutdownOnThread();

    QThread *m_thread = nullptr;
    QTimer *m_timer = nullptr;
    int m_timeoutInterval = 0;
    QTimer *m_forgetTimer = nullptr;
    int m_forgetAfterMs = kForgetAfterMs;
    QElapsedTimer m_clock;
    BluezAdvertisementWatcher *m_watcher = nullptr;
    int m_handlerToken = 0;
    // The addresses heard within m_forgetAfterMs; touched only on the agent's thread, where
    // the watcher delivers advertisements one after the other.
    std::map<quint64, Heard> m_devices;
};
