/*
 * Turns the device's 16-byte vendor bases and 16-bit aliases into the QBluetoothUuids of its
 * services and characteristics, and supplies the descriptor values and log names that go with
 * them. Each accessor passes one base and one alias to makeVendorUuid, except the DFU service,
 * which uses its 16-bit SIG value. The limit-set accessors add a set number to the first alias of
 * their range and give a null UUID outside it. gattName looks UUIDs up in a table built from these
 * same accessors on its first call, so each name is tied to the UUID the accessors produce.
 */
#include "gattmap.h"

#include <QUuid>

#include <vector>

QBluetoothUuid makeVendorUuid(const std::array<std::uint8_t, 16>& baseLittleEndian, std::uint16_t alias)
{
    // The base is stored little-endian, so reversing it gives RFC 4122 order: output byte i is
    // input byte 15 - i, and the first byte of the UUID's text is the last one stored.
    std::array<std::uint8_t, 16> rfc4122{};
    for (std::size_t i = 0; i < rfc4122.size(); ++i)
        rfc4122[i] = baseLittleEndian[baseLittleEndian.size() - 1 - i];
    // Bytes 2 and 3 in RFC 4122 order are the last four hex digits of the first group, high byte
    // first: the log base 04920000-645D-... with alias 0x22B1 gives 049222B1-645D-....
    rfc4122[2] = static_cast<std::uint8_t>(alias >> 8);
    rfc4122[3] = static_cast<std::uint8_t>(alias & 0xFF);
    // QUuid::fromRfc4122 reads the 16 bytes in big-endian order, the order built above.
    const QByteArrayView bytes(rfc4122.data(), static_cast<qsizetype>(rfc4122.size()));
    return QBluetoothUuid(QUuid::fromRfc4122(bytes));
}

namespace gatt {

namespace {

// A UUID paired with its log name; the names are string literals, so the pointers stay valid for
// the program's life.
struct NamedUuid {
    QBluetoothUuid uuid;
    const char* name;
};

// Holds the 17 fixed characteristics, then the 6 default and 8 user limit sets, 31 entries in all;
// the service UUIDs have no entry.
std::vector<NamedUuid> buildNames()
{
    std::vector<NamedUuid> names = {
        {settingsCharacteristicUuid(SettingsAlias::DeviceInfo), "BLE_UUID_DEVICE_INFO_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::Authorisation), "BLE_UUID_AUTHORISATION_REQ_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::CommonSettings), "BLE_UUID_COMMUSERSETT_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::PasswordSet), "BLE_UUID_PASSWORD_SET_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::MotorDriveSettings), "BLE_UUID_MOTOR_DRIVE_SETT_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::MotorSettings), "BLE_UUID_MOTOR_SETT_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::MotorTimingTable1), "BLE_UUID_MOTOR_TIMING_TABLE1_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::MotorTimingTable2), "BLE_UUID_MOTOR_TIMING_TABLE2_UUID"},
        {settingsCharacteristicUuid(SettingsAlias::FlagsWrite), "BLE_UUID_FLAGS_WR_UUID"},
        {logCharacteristicUuid(LogAlias::LogData), "LOG DATA"},
        {logCharacteristicUuid(LogAlias::LogReadRequest), "LOG READ REQ"},
        {logCharacteristicUuid(LogAlias::LogSessionNumber), "LOG SESSION NUMBER"},
        {logCharacteristicUuid(LogAlias::LogReadStatus), "LOG READ STATUS"},
        {telemetryCharacteristicUuid(), "RTM"},
        {terminalRxUuid(), "BLE_UUID_NUS_RX_CHARACTERISTIC"},
        {terminalTxUuid(), "BLE_UUID_NUS_TX_CHARACTERISTIC"},
        {buttonlessDfuUuid(), "DFU_BUTTONLESS_WO_BONDS_UUID"},
    };
    static constexpr const char* kDefaultNames[] = {
        "BLE_UUID_LIMITSETT_DEF0_UUID", "BLE_UUID_LIMITSETT_DEF1_UUID", "BLE_UUID_LIMITSETT_DEF2_UUID",
        "BLE_UUID_LIMITSETT_DEF3_UUID", "BLE_UUID_LIMITSETT_DEF4_UUID", "BLE_UUID_LIMITSETT_DEF5_UUID",
    };
    static constexpr const char* kUserNames[] = {
        "BLE_UUID_LIMITUSERSETT0_UUID", "BLE_UUID_LIMITUSERSETT1_UUID", "BLE_UUID_LIMITUSERSETT2_UUID",
        "BLE_UUID_LIMITUSERSETT3_UUID", "BLE_UUID_LIMITUSERSETT4_UUID", "BLE_UUID_LIMITUSERSETT5_UUID",
        "BLE_UUID_LIMITUSERSETT6_UUID", "BLE_UUID_LIMITUSERSETT7_UUID",
    };
    // set counts up from 0 as the names are taken, so the n-th name gets set n; a name past the
    // accessor's range would get a null UUID.
    int set = 0;
    for (const char* name : kDefaultNames)
        names.push_back({defaultLimitSetUuid(set++), name});
    set = 0;
    for (const char* name : kUserNames)
        names.push_back({userLimitSetUuid(set++), name});
    return names;
}

// These match the alias ranges of SettingsAlias: default sets at 0x0002 to 0x0007, user sets at
// 0x0008 to 0x000F.
constexpr int kDefaultSets = 6;
constexpr int kUserSets = 8;

} // namespace

QBluetoothUuid logServiceUuid()
{
    return makeVendorUuid(kLogBase, kLogServiceAlias);
}

QBluetoothUuid telemetryServiceUuid()
{
    return makeVendorUuid(kTelemetryBase, kTelemetryServiceAlias);
}

QBluetoothUuid settingsServiceUuid()
{
    return makeVendorUuid(kSettingsBase, kSettingsServiceAlias);
}

QBluetoothUuid terminalServiceUuid()
{
    return makeVendorUuid(kNordicUartBase, kTerminalServiceAlias);
}

QBluetoothUuid secureDfuServiceUuid()
{
    // The 16-bit constructor expands the assigned value onto the Bluetooth base UUID, not onto a
    // vendor base.
    return QBluetoothUuid(kSecureDfuService16);
}

QBluetoothUuid settingsCharacteristicUuid(SettingsAlias alias)
{
    return makeVendorUuid(kSettingsBase, static_cast<std::uint16_t>(alias));
}

QBluetoothUuid defaultLimitSetUuid(int set)
{
    // Out-of-range sets, negative ones included, give a null UUID rather than an alias from the
    // neighbouring range.
    if (set < 0 || set >= kDefaultSets)
        return {};
    // The alias is the range's first alias plus the set: default set 5 gives 0x0002 + 5 = 0x0007.
    return makeVendorUuid(kSettingsBase,
                          static_cast<std::uint16_t>(static_cast<int>(SettingsAlias::LimitSetDefault0) + set));
}

QBluetoothUuid userLimitSetUuid(int set)
{
    if (set < 0 || set >= kUserSets)
        return {};
    return makeVendorUuid(kSettingsBase,
                          static_cast<std::uint16_t>(static_cast<int>(SettingsAlias::LimitSetUser0) + set));
}

QBluetoothUuid limitSetUuid(int limitSetIndex)
{
    // Index 13 maps to user set 7 (alias 0x000F); 14 gives user set 8 and a null UUID, and a
    // negative index reaches defaultLimitSetUuid and is null there too.
    return limitSetIndex < kDefaultSets ? defaultLimitSetUuid(limitSetIndex)
                                        : userLimitSetUuid(limitSetIndex - kDefaultSets);
}

QBluetoothUuid logCharacteristicUuid(LogAlias alias)
{
    return makeVendorUuid(kLogBase, static_cast<std::uint16_t>(alias));
}

QBluetoothUuid telemetryCharacteristicUuid()
{
    return makeVendorUuid(kTelemetryBase, kTelemetryAlias);
}

QBluetoothUuid terminalRxUuid()
{
    return makeVendorUuid(kNordicUartBase, kNordicUartRxAlias);
}

QBluetoothUuid terminalTxUuid()
{
    return makeVendorUuid(kNordicUartBase, kNordicUartTxAlias);
}

QBluetoothUuid buttonlessDfuUuid()
{
    return makeVendorUuid(kSecureDfuBase, kButtonlessDfuAlias);
}

bool isBootloaderEntryConfirmed(QByteArrayView indication)
{
    // The size test comes first so bytes 1 and 2 are always in range; byte 0, the response code,
    // is not checked.
    return indication.size() >= 3 && indication[1] == 0x01 && indication[2] == 0x01;
}

QBluetoothUuid clientConfigurationUuid()
{
    return QBluetoothUuid(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
}

QByteArray notificationsOn()
{
    // Two bytes, 0x01 0x00: the descriptor's little-endian value 1, the notification bit.
    return QByteArray::fromHex("0100");
}

QByteArray indicationsOn()
{
    // Two bytes, 0x02 0x00: the little-endian value 2, the indication bit.
    return QByteArray::fromHex("0200");
}

QString gattName(const QBluetoothUuid& uuid)
{
    // Built once, on the first call, by the function-local static; later calls search the same 31
    // entries in order.
    static const std::vector<NamedUuid> names = buildNames();
    for (const auto& entry : names) {
        if (entry.uuid == uuid)
            return QString::fromLatin1(entry.name);
    }
    // Anything not in the table, the services among them, appears as its UUID text without braces,
    // in upper case.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace gatt
