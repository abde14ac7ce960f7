#pragma once

// The device's GATT services, characteristics and descriptors as the configurator uses them.

#include <QBluetoothUuid>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

// A vendor UUID the way Nordic's SDK forms it: the 16 base bytes are stored little-endian;
// reversed they are the UUID's RFC 4122 bytes, and the alias replaces bytes 2 and 3 of
// those (high byte first).
QBluetoothUuid makeVendorUuid(const std::array<std::uint8_t, 16>& baseLittleEndian, std::uint16_t alias);

namespace gatt {

using VendorBase = std::array<std::uint8_t, 16>;

// A base given in RFC 4122 (text) order, turned into the stored little-endian order.
constexpr VendorBase littleEndianBase(const VendorBase& rfc4122)
{
    VendorBase reversed{};
    for (std::size_t i = 0; i < reversed.size(); ++i)
        reversed[i] = rfc4122[rfc4122.size() - 1 - i];
    return reversed;
}

// 04920000-645D-51BC-4C47-68EF788D22FB
inline constexpr VendorBase kLogBase = littleEndianBase(
    {0x04, 0x92, 0x00, 0x00, 0x64, 0x5D, 0x51, 0xBC, 0x4C, 0x47, 0x68, 0xEF, 0x78, 0x8D, 0x22, 0xFB});
// 04920000-645D-51BC-4C47-68EF788D23FB
inline constexpr VendorBase kTelemetryBase = littleEndianBase(
    {0x04, 0x92, 0x00, 0x00, 0x64, 0x5D, 0x51, 0xBC, 0x4C, 0x47, 0x68, 0xEF, 0x78, 0x8D, 0x23, 0xFB});
// 04920000-645D-51BC-4C47-68EF788D24FB
inline constexpr VendorBase kSettingsBase = littleEndianBase(
    {0x04, 0x92, 0x00, 0x00, 0x64, 0x5D, 0x51, 0xBC, 0x4C, 0x47, 0x68, 0xEF, 0x78, 0x8D, 0x24, 0xFB});
// 6E400000-B5A3-F393-E0A9-E50E24DCCA9E
inline constexpr VendorBase kNordicUartBase = littleEndianBase(
    {0x6E, 0x40, 0x00, 0x00, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E});
// 8EC90000-F315-4F60-9FB8-838830DAEA50
inline constexpr VendorBase kSecureDfuBase = littleEndianBase(
    {0x8E, 0xC9, 0x00, 0x00, 0xF3, 0x15, 0x4F, 0x60, 0x9F, 0xB8, 0x83, 0x88, 0x30, 0xDA, 0xEA, 0x50});

// Services.
inline constexpr std::uint16_t kLogServiceAlias = 0x22B1;
inline constexpr std::uint16_t kTelemetryServiceAlias = 0x22B2;
inline constexpr std::uint16_t kSettingsServiceAlias = 0x22B3;
inline constexpr std::uint16_t kTerminalServiceAlias = 0x0001;
inline constexpr std::uint16_t kSecureDfuService16 = 0xFE59; // Bluetooth SIG assigned

QBluetoothUuid logServiceUuid();
QBluetoothUuid telemetryServiceUuid();
QBluetoothUuid settingsServiceUuid();
QBluetoothUuid terminalServiceUuid();
QBluetoothUuid secureDfuServiceUuid();

// Characteristics of the settings service (settings base); every write is a write with response.
enum class SettingsAlias : std::uint16_t {
    DeviceInfo = 0x0000,
    Authorisation = 0x0001,
    LimitSetDefault0 = 0x0002, // default sets 0 to 5: 0x0002 to 0x0007
    LimitSetUser0 = 0x0008,    // user sets 0 to 7: 0x0008 to 0x000F
    CommonSettings = 0x0010,
    PasswordSet = 0x0011,
    MotorDriveSettings = 0x0016,
    MotorSettings = 0x0018,
    MotorTimingTable1 = 0x0019,
    MotorTimingTable2 = 0x001A,
    FlagsWrite = 0x001B,
};

QBluetoothUuid settingsCharacteristicUuid(SettingsAlias alias);
// Default sets 0 to 5, user sets 0 to 7; a null UUID outside those ranges.
QBluetoothUuid defaultLimitSetUuid(int set);
QBluetoothUuid userLimitSetUuid(int set);
// Limit set index 0 to 13 (0 to 5 default sets, 6 to 13 user sets); a null UUID outside.
QBluetoothUuid limitSetUuid(int limitSetIndex);

// Characteristics of the log service (log base).
enum class LogAlias : std::uint16_t {
    LogData = 0x0000,
    LogReadRequest = 0x0001,
    LogSessionNumber = 0x0002,
    LogReadStatus = 0x0003,
};

QBluetoothUuid logCharacteristicUuid(LogAlias alias);

// The telemetry characteristic (telemetry base, alias 0).
inline constexpr std::uint16_t kTelemetryAlias = 0x0000;
QBluetoothUuid telemetryCharacteristicUuid();

// Nordic UART: RX takes the terminal bytes typed by the user, TX notifies the device's.
inline constexpr std::uint16_t kNordicUartRxAlias = 0x0002;
inline constexpr std::uint16_t kNordicUartTxAlias = 0x0003;
QBluetoothUuid terminalRxUuid();
QBluetoothUuid terminalTxUuid();

// Buttonless DFU without bonds (Secure DFU base, alias 3).
inline constexpr std::uint16_t kButtonlessDfuAlias = 0x0003;
QBluetoothUuid buttonlessDfuUuid();
// Written to the buttonless characteristic to enter the bootloader.
inline constexpr char kEnterBootloader = 0x01;
// The device confirms the entry with an indication whose bytes 1 and 2 are both 0x01.
bool isBootloaderEntryConfirmed(QByteArrayView indication);

// The client characteristic configuration descriptor (0x2902) and the values written to it.
QBluetoothUuid clientConfigurationUuid();
QByteArray notificationsOn(); // "0100"
QByteArray indicationsOn();   // "0200"

// The name used for a service or characteristic in log lines, e.g.
// "BLE_UUID_COMMUSERSETT_UUID" or "LOG READ STATUS"; the UUID's text for anything else.
QString gattName(const QBluetoothUuid& uuid);

} // namespace gatt
