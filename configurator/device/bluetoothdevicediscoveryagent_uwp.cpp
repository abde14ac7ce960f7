/*
 * Runs the passive scan on the agent's own thread. threadStart builds a watcher whose handler
 * turns each usable advertisement into a QBluetoothDeviceInfo, emitted as discovered the first
 * time its address enters m_devices and as updated afterwards. The forget timer prunes m_devices
 * on the same thread, so the map is only touched there. Calls from other threads arrive through
 * queued invocations, and the destructor tears the watcher and timers down on that thread before
 * stopping it.
 */
#include "bluetoothdevicediscoveryagent_uwp.h"

#include "bluezadvertisementwatcher.h"

#include <QBluetoothAddress>
#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {
// The name reported for an advertisement whose name could not be read.
const QString kUnreadableName = QStringLiteral("ZYRRACING");
constexpr qint16 kNoSignal = -127;
// Silent addresses are looked for once a second, the lists' tick.
constexpr int kForgetCheckMs = 1000;

int forgetAfterMs()
{
#ifdef ZYR_TESTING_HOOKS
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZYR_TEST_SCAN_FORGET_MS", &ok);
    if (ok && value > 0)
        return value;
#endif
    return BluetoothDeviceDiscoveryAgent_UWP::kForgetAfterMs;
}
} // namespace

BluetoothDeviceDiscoveryAgent_UWP::BluetoothDeviceDiscoveryAgent_UWP(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread)
    , m_timer(new QTimer)
    , m_forgetTimer(new QTimer)
    , m_forgetAfterMs(forgetAfterMs())
{
    m_thread->setObjectName(QStringLiteral("BLE scanner"));
    moveToThread(m_thread);
    m_timer->moveToThread(m_thread);
    m_forgetTimer->moveToThread(m_thread);
    // Checks four times per forget period, bounded to 10 and 1000 ms: the default 300000 ms gives
    // 1000, a test value of 200 gives 50, and 20 gives 10.
    m_forgetTimer->setInterval(std::min(kForgetCheckMs, std::max(10, m_forgetAfterMs / 4)));
    connect(m_timer, &QTimer::timeout, this, &BluetoothDeviceDiscoveryAgent_UWP::onTimeout);
    connect(m_forgetTimer, &QTimer::timeout, this, &BluetoothDeviceDiscoveryAgent_UWP::forgetSilentDevices);
    // The priority is set after start because QThread::setPriority does nothing on a thread that
    // is not running.
    m_thread->start();
    m_thread->setPriority(QThread::TimeCriticalPriority);
}

BluetoothDeviceDiscoveryAgent_UWP::~BluetoothDeviceDiscoveryAgent_UWP()
{
    if (m_thread->isRunning()) {
        // A blocking queued call made from the scan thread itself would deadlock, so on that
        // thread the shutdown runs directly.
        if (QThread::currentThread() == m_thread)
            shutdownOnThread();
        else
            QMetaObject::invokeMethod(this, &BluetoothDeviceDiscoveryAgent_UWP::shutdownOnThread,
                                      Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
    }
    delete m_timer;
    delete m_forgetTimer;
    delete m_thread;
}

void BluetoothDeviceDiscoveryAgent_UWP::shutdownOnThread()
{
    m_timer->stop();
    m_forgetTimer->stop();
    delete m_watcher;
    m_watcher = nullptr;
}

void BluetoothDeviceDiscoveryAgent_UWP::start()
{
    QMetaObject::invokeMethod(this, "threadStart", Qt::QueuedConnection);
}

void BluetoothDeviceDiscoveryAgent_UWP::threadStart()
{
    qRegisterMetaType<QBluetoothDeviceInfo::Fields>("QBluetoothDeviceInfo::Fields");
    qDebug() << "Init BLE Scanner";

    if (m_watcher) {
        // Detaching the handler before the delete keeps a restart from leaving two watchers
        // feeding onAdvertisementReceived.
        m_watcher->removeReceivedHandler(m_handlerToken);
        delete m_watcher;
    }
    m_watcher = new BluezAdvertisementWatcher(this);
    m_handlerToken = m_watcher->addReceivedHandler(
        [this](const BleAdvertisement &adv) { onAdvertisementReceived(adv); });
    m_watcher->start();

    // The clock starts only once, so timestamps already stored stay comparable after a restart.
    if (!m_clock.isValid())
        m_clock.start();
    m_forgetTimer->start();
    if (m_timeoutInterval != 0)
        m_timer->start(m_timeoutInterval);
}

void BluetoothDeviceDiscoveryAgent_UWP::forgetSilentDevices()
{
    const qint64 now = m_clock.elapsed();
    // With the default period, an entry heard at 10000 ms goes at the first check at or after
    // 310000 ms; if heard again later it is reported as discovered anew.
    std::erase_if(m_devices, [&](const auto &entry) { return now - entry.second.atMs >= m_forgetAfterMs; });
}

void BluetoothDeviceDiscoveryAgent_UWP::onTimeout()
{
    if (m_watcher)
        m_watcher->stop();
    // BluetoothDiscovery answers finished by calling start, which builds a fresh watcher.
    emit finished();
}

void BluetoothDeviceDiscoveryAgent_UWP::onAdvertisementReceived(const BleAdvertisement &adv)
{
    const QString name = adv.nameValid ? adv.name : kUnreadableName;
    if (adv.manufacturerData.isEmpty())
        return;
    if (adv.rssi == kNoSignal)
        return;
    const auto &[company, bytes] = adv.manufacturerData.constFirst();

    QBluetoothDeviceInfo info(QBluetoothAddress(adv.address), name, 0);
    info.setRssi(adv.rssi);
    info.setManufacturerData(company, bytes);

    const auto known = m_devices.find(adv.address);
    if (known != m_devices.end()) {
        // The signal goes out first; the new timestamp then keeps the address from being
        // forgotten.
        emit deviceUpdated(info, QBluetoothDeviceInfo::Field::All);
        known->second = {info, m_clock.elapsed()};
    } else {
        emit deviceDiscovered(info);
        m_devices.emplace(adv.address, Heard{info, m_clock.elapsed()});
    }
}
