/*
 * Defines the limiter table's columns on top of AdvertisedDeviceListModel: header texts from
 * kHeaders, the cell text displayData derives from each LimiterDevice, and the colours
 * decorationData puts on the status and limit-set columns. The column number is the shared key, so
 * kHeaders, the switch cases and the column constants in the header must keep the same order.
 */
#include "bluetoothdevicemodel.h"

#include "limiterdevice.h"

#include <QColor>

#include <array>

namespace {

// Entry i is the header of column i; the strings are marked under this class's context and
// translated by tr() when shown.
constexpr std::array<const char *, 19> kHeaders = {
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Unique ID"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Reg num"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "User name"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "RSSI"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Batt state %"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Status"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Check"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Self test"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Sett set"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "AEC status"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Energy cons"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Current avg, A"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Voltage, V"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Energy, Wh"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Energy ref, Wh"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Capacity, mAh"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Hardware ver"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Firmware ver"),
    QT_TRANSLATE_NOOP("BluetoothDeviceModel", "Address"),
};

// Fixed notation with three decimals: 1.5f gives "1.500".
QString threeDecimals(float value)
{
    return QString::number(static_cast<double>(value), 'f', 3);
}

} // namespace

BluetoothDeviceModel::BluetoothDeviceModel(BluetoothDiscovery *discovery, QObject *parent)
    : AdvertisedDeviceListModel(1, discovery, parent)
{
}

BluetoothDeviceModel::~BluetoothDeviceModel() = default;

int BluetoothDeviceModel::columnCount(const QModelIndex &parent) const
{
    // A flat table: no item has children, so a valid parent has no columns.
    return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant BluetoothDeviceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers inside the column range come from kHeaders; everything else
    // is left to the base class.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columnCount())
        return tr(kHeaders[static_cast<std::size_t>(section)]);
    return AdvertisedDeviceListModel::headerData(section, orientation, role);
}

QVariant BluetoothDeviceModel::displayData(const LimiterDevice &device, int column) const
{
    switch (column) {
    case 0:
        return device.name();
    case 1:
        return device.regNumber();
    case 2:
        return device.userName();
    case 3:
        // Cast so the cell holds a plain int.
        return static_cast<int>(device.rssi());
    case 4:
        return device.batteryState();
    case 5:
        return device.raceStatus();
    case 6:
        return device.wiringCheck();
    case 7:
        return device.selfTest();
    case 8:
        return device.settingsSetName();
    case 9:
        return device.aecStatus();
    case 10:
        return threeDecimals(device.energyConsumption());
    case 11:
        return threeDecimals(device.currentAvg());
    case 12:
        return threeDecimals(device.voltage());
    case 13:
        return threeDecimals(device.energyUsed());
    case 14:
        return threeDecimals(device.energyRef());
    case 15:
        return threeDecimals(device.capacityUsed());
    case 16:
        // Shown as QVersionNumber text, so version 1.4.2 reads "1.4.2".
        return device.hardwareVersion().toString();
    case 17:
        return device.firmwareVersion().toString();
    case 18:
        return device.address();
    default:
        // Columns outside 0 to 18 show nothing.
        return {};
    }
}

QVariant BluetoothDeviceModel::decorationData(const LimiterDevice &device, int column) const
{
    if (column == statusColumn)
        return raceStatusColour(device);
    if (column == limitSetColumn) {
        const auto index = device.limitSetIndex();
        // Index 0 is red and indexes 6 and above are yellow; indexes 1 to 5 get no colour.
        if (index == 0)
            return QColor(Qt::red);
        if (index >= 6)
            return QColor(Qt::yellow);
    }
    return {};
}
