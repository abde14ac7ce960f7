#pragma once

#include <QBluetoothDeviceInfo>
#include <QObject>

#include <memory>

class BluetoothDeviceDiscoveryAgent_UWP;

// The scan as the GUI thread sees it: the agent's reports arrive here through queued
// connections.
class BluetoothDiscovery : public QObject
{
    Q_OBJECT

public:
    explicit BluetoothDiscovery(QObject *parent = nullptr);
    // Stops the agent and its thread.
    ~BluetoothDiscovery() override;

signals:
    void deviceDiscovered(const QBluetoothDeviceInfo &info);
    void deviceUpdated(const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields updatedFields);

public slots:
    // Starts the scan; the main window calls it once, later it runs only if a scan finishes.
    void onDiscoveryFinished();

private:
    std::unique_ptr<BluetoothDeviceDiscoveryAgent_UWP> m_agent;
};
