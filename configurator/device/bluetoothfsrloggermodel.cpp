/*
 * Defines the FSR logger table's columns on top of AdvertisedDeviceListModel, in the same pattern
 * as the limiter table: kHeaders gives the header texts, displayData the cell text for each
 * LimiterDevice, and decorationData colours only the status column. Column numbers tie kHeaders,
 * the switch cases and the header's column constants together.
 */
#include "bluetoothfsrloggermodel.h"

#include "limiterdevice.h"

#include <array>

namespace {

// Entry i is the header of column i; the strings are translated by tr() under this class's
// context.
constexpr std::array<const char *, 14> kHeaders = {
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Unique ID"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Reg num"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "User name"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "RSSI"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Status"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Avg speed, km/h"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Avg rpm, 1/min"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Max speed, km/h"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Max rpm, 1/min"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Temperature, °C"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Satelites"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Hardware ver"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Firmware ver"),
    QT_TRANSLATE_NOOP("BluetoothFsrLoggerModel", "Address"),
};

// One decimal in fixed notation: 23.46 gives "23.5".
QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

BluetoothFsrLoggerModel::BluetoothFsrLoggerModel(BluetoothDiscovery *discovery, QObject *parent)
    : AdvertisedDeviceListModel(2, discovery, parent)
{
}

BluetoothFsrLoggerModel::~BluetoothFsrLoggerModel() = default;

int BluetoothFsrLoggerModel::columnCount(const QModelIndex &parent) const
{
    // A flat table: a valid parent has no columns.
    return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
}

QVariant BluetoothFsrLoggerModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columnCount())
        return tr(kHeaders[static_cast<std::size_t>(section)]);
    return AdvertisedDeviceListModel::headerData(section, orientation, role);
}

QVariant BluetoothFsrLoggerModel::displayData(const LimiterDevice &device, int column) const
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
        return device.raceStatus();
    case 5:
        return oneDecimal(static_cast<double>(device.avgSpeed()));
    case 6:
        return oneDecimal(static_cast<double>(device.avgRpm()));
    case 7:
        return oneDecimal(static_cast<double>(device.maxSpeed()));
    case 8:
        return oneDecimal(static_cast<double>(device.maxRpm()));
    case 9:
        return oneDecimal(device.temperature());
    case 10:
        return QString::number(device.satellites());
    case 11: {
        const QVersionNumber hw = device.hardwareVersion();
        // Only the low four bits of the major version are shown: a hardware version of 18.1.0
        // (major 0x12) reads "2.1.0".
        return QVersionNumber(hw.majorVersion() & 0xF, hw.minorVersion(), hw.microVersion()).toString();
    }
    case 12:
        return device.firmwareVersion().toString();
    case 13:
        return device.address();
    default:
        // Columns outside 0 to 13 show nothing.
        return {};
    }
}

QVariant BluetoothFsrLoggerModel::decorationData(const LimiterDevice &device, int column) const
{
    // Only the status column gets a colour, taken from the base class's race status colour.
    if (column == statusColumn)
        return raceStatusColour(device);
    return {};
}
