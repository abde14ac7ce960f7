/*
 * Declares the FSR logger table model and the column positions other code refers to.
 */
#pragma once

#include "advertiseddevicelistmodel.h"

// The FSR logger list of the scanner tab.
class BluetoothFsrLoggerModel : public AdvertisedDeviceListModel
{
    Q_OBJECT

public:
    // These must match the kHeaders order in the source: 4 is "Status", 13 "Address".
    static constexpr int statusColumn = 4;
    static constexpr int addressColumn = 13;

    BluetoothFsrLoggerModel(BluetoothDiscovery *discovery, QObject *parent = nullptr);
    ~BluetoothFsrLoggerModel() override;

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    QVariant displayData(const LimiterDevice &device, int column) const override;
    QVariant decorationData(const LimiterDevice &device, int column) const override;
};
