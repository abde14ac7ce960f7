/*
 * Owns the scan agent and relays its reports to this object's thread; each finished scan at once
 * starts another.
 */
#include "bluetoothdiscovery.h"

#include "bluetoothdevicediscoveryagent_uwp.h"

BluetoothDiscovery::BluetoothDiscovery(QObject *parent)
    : QObject(parent)
    , m_agent(std::make_unique<BluetoothDeviceDiscoveryAgent_UWP>())
{
    // The agent emits on its own thread, so every connection is queued and its signals and slot
    // run on this object's thread.
    connect(m_agent.get(), &BluetoothDeviceDiscoveryAgent_UWP::deviceDiscovered, this,
            &BluetoothDiscovery::deviceDiscovered, Qt::QueuedConnection);
    connect(m_agent.get(), &BluetoothDeviceDiscoveryAgent_UWP::deviceUpdated, this,
            &BluetoothDiscovery::deviceUpdated, Qt::QueuedConnection);
    connect(m_agent.get(), &BluetoothDeviceDiscoveryAgent_UWP::finished, this,
            &BluetoothDiscovery::onDiscoveryFinished, Qt::QueuedConnection);
}

BluetoothDiscovery::~BluetoothDiscovery() = default;

void BluetoothDiscovery::onDiscoveryFinished()
{
    m_agent->start();
}
