#pragma once

#include <QAbstractTableModel>
#include <QBluetoothDeviceInfo>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class BluetoothDiscovery;
class LimiterDevice;

// What the two device lists share: filtering the scanner's reports by device kind, one
// shared LimiterDevice per device, and ageing the rows of devices that fall silent. A device
// that is dropped while a tab still holds it gets that same object back when it is heard
// again, so one device never has two links.
class AdvertisedDeviceListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr quint32 lifetimeTicks = 300;
    static constexpr quint32 staleTicks = 240;
    static constexpr quint32 removeTicks = 0;
    static constexpr quint16 companyId = 0x0059;
    static constexpr int agingIntervalMs = 1000;

    // Disconnects every listed device; a device still held by a tab lives on.
    ~AdvertisedDeviceListModel() override;

    // The listed device with this address text, or an empty pointer.
    std::shared_ptr<LimiterDevice> findDevice(const QString &address) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Name prefix, company and device kind test of a scanner report.
    bool accepts(const QBluetoothDeviceInfo &info) const;

public slots:
    void onDeviceDiscovered(const QBluetoothDeviceInfo &info);
    void onDeviceUpdated(const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields updatedFields);
    void onAgingTick();

protected:
    // kind: the deviceKind() value this list accepts (1 limiters, 2 FSR loggers).
    AdvertisedDeviceListModel(int kind, BluetoothDiscovery *discovery, QObject *parent);

    virtual QVariant displayData(const LimiterDevice &device, int column) const = 0;
    virtual QVariant decorationData(const LimiterDevice &device, int column) const = 0;

    // Status colour of the race flags: racing green, limited yellow, error red.
    static QVariant raceStatusColour(const LimiterDevice &device);

private:
    int rowOf(const QString &address) const;
    void rowChanged(int row);
    void sortStaleLast();
    // A report of a listed device: its information, decoded, and the row's life renewed.
    void heard(int row, const QBluetoothDeviceInfo &info, bool decode);

    int m_kind;
    std::vector<std::shared_ptr<LimiterDevice>> m_devices;
    QTimer m_agingTimer;
    std::map<QString, qint64> m_aging;
    // Devices whose rows went while someone else still held them, by address.
    std::map<QString, std::weak_ptr<LimiterDevice>> m_dropped;
};
