/*
 * Declares the limiter table model and the positions of the columns that other code looks up by
 * name.
 */
#pragma once

#include "advertiseddevicelistmodel.h"

// The limiter list of the scanner tab.
class BluetoothDeviceModel : public AdvertisedDeviceListModel
{
    Q_OBJECT

public:
    // These must match the kHeaders order in the source: 4 is "Batt state %", 5 "Status", 8 "Sett
    // set", 18 "Address".
    static constexpr int batteryColumn = 4;
    static constexpr int statusColumn = 5;
    static constexpr int limitSetColumn = 8;
    static constexpr int addressColumn = 18;

    BluetoothDeviceModel(BluetoothDiscovery *discovery, QObject *parent = nullptr);
    ~BluetoothDeviceModel() override;

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    QVariant displayData(const LimiterDevice &device, int column) const override;
    QVariant decorationData(const LimiterDevice &device, int column) const override;
};
