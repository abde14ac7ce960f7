#include "bluetoothdevicediscoveryagent_uwp.h"

#include "bluezadvertisementwatcher.h"

#include <QBluetoothAddress>
#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace {
// The name reported for an advertisement whose name could not be read.
const QString kUnreadableName = QStringLiteral("ZYRRACING");
constexpr qint16 kNoSignal = -127;
} // namespace

BluetoothDeviceDiscoveryAgent_UWP::BluetoothDeviceDiscoveryAgent_UWP(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread)
    , m_timer(new QTimer)
{
    m_thread->setObjectName(QStringLiteral("BLE scanner"));
    moveToThread(m_thread);
    m_timer->moveToThread(m_thread);
    connect(m_timer, &QTimer::timeout, this, &BluetoothDeviceDiscoveryAgent_UWP::onTimeout);
    m_thread->start();
    m_thread->setPriority(QThread::TimeCriticalPriority);
}

BluetoothDeviceDiscoveryAgent_UWP::~BluetoothDeviceDiscoveryAgent_UWP()
{
    if (m_thread->isRunning()) {
        if (QThread::currentThread() == m_thread)
            shutdownOnThread();
        else
            QMetaObject::invokeMethod(this, &BluetoothDeviceDiscoveryAgent_UWP::shutdownOnThread,
                                      Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
    }
    delete m_timer;
    delete m_thread;
}

void BluetoothDeviceDiscoveryAgent_UWP::shutdownOnThread()
{
    m_timer->stop();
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
        m_watcher->removeReceivedHandler(m_handlerToken);
        delete m_watcher;
    }
    m_watcher = new BluezAdvertisementWatcher(this);
    m_handlerToken = m_watcher->addReceivedHandler(
        [this](const BleAdvertisement &adv) { onAdvertisementReceived(adv); });
    m_watcher->start();

    if (m_timeoutInterval != 0)
        m_timer->start(m_timeoutInterval);
}

void BluetoothDeviceDiscoveryAgent_UWP::onTimeout()
{
    if (m_watcher)
        m_watcher->stop();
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
        emit deviceUpdated(info, QBluetoothDeviceInfo::Field::All);
        known->second = info;
    } else {
        emit deviceDiscovered(info);
        m_devices.emplace(adv.address, info);
    }
}
