#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVersionNumber>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class QBluetoothDeviceInfo;

// Bluetooth company identifier under which the devices advertise.
inline constexpr quint16 kZyrCompanyId = 0x0059;

#pragma pack(push, 1)
struct s_AdvDataBle
{
    std::uint8_t type;         // packet type, in clear
    std::uint8_t payload[11];  // scrambled
};
#pragma pack(pop)
static_assert(sizeof(s_AdvDataBle) == 12);
static_assert(offsetof(s_AdvDataBle, payload) == 1);

// Per-packet-type keys shared with the device firmware.
extern const std::array<std::uint8_t, 32> advTypeTable;

inline constexpr std::uint8_t kAdvLastLimiterType = 7;
inline constexpr std::uint8_t kAdvLastType = 14;

// The 12 bytes of a packet with bytes 1 to 11 descrambled (byte 0 is the packet type).
// Empty when the data is shorter than a packet or its type is unknown.
std::optional<std::array<std::uint8_t, 12>> descrambleAdvertisement(QByteArrayView data);

// 0: not one of the devices, 1: limiter, 2: FSR logger; from the first byte of the
// manufacturer data of company 0x0059, which must be at least a packet long.
int deviceKind(const QBluetoothDeviceInfo &info);

// The state that a limiter or FSR logger advertises, assembled packet by packet.
// Each packet overwrites only its own fields.
class AdvertisedState
{
public:
    static constexpr std::size_t kNameSize = 32;

    // Decodes one packet (manufacturer data of company 0x0059). Returns false and changes
    // nothing for data shorter than a packet or an unknown packet type.
    bool parse(QByteArrayView data);

    QString userName() const { return m_userName; }
    QString regNumber() const;
    QString countryCode() const;
    quint16 registrationNumber() const { return m_regNumber; }

    quint16 hardwareWord() const { return m_hardwareWord; }
    quint16 firmwareWord() const { return m_firmwareWord; }
    quint16 bootloaderWord() const { return m_bootloaderWord; }
    QVersionNumber hardwareVersion() const;
    QVersionNumber firmwareVersion() const;
    QVersionNumber advertisedBootloaderVersion() const;
    // Hardware word, firmware word, status bitfield widened to 16 bits; little-endian.
    QByteArray versionWords() const;

    std::uint8_t statusBits() const { return m_statusBits; }
    std::uint8_t raceFlags() const { return m_raceFlags; }
    std::uint8_t limitSetIndex() const { return m_limitSetIndex; }
    float batteryStateRaw() const { return m_battery; }
    int batteryState() const;

    float energyUsed() const { return m_energyUsed; }
    float energyRef() const { return m_energyRef; }
    float voltage() const { return m_voltage; }
    float currentAvg() const { return m_currentAvg; }
    quint16 calibrationNumber() const { return m_calibrationNumber; }
    std::uint8_t calibrationSubNumber() const { return m_calibrationSubNumber; }
    float capacityUsed() const { return m_capacityUsed; }
    float energyConsumption() const { return m_energyConsumption; }

    float maxSpeed() const { return m_maxSpeed; }
    float avgSpeed() const { return m_avgSpeed; }
    qint16 temperature() const { return m_temperature; }
    std::uint8_t satellites() const { return m_satellites; }
    float maxRpm() const { return m_maxRpm; }
    float avgRpm() const { return m_avgRpm; }

    bool isRacing() const { return (m_raceFlags & 0x01) != 0; }
    bool isLimitedOrError() const { return (m_raceFlags & 0x02) != 0; }

    // Texts shown by the device lists, translated in the context "LimiterDevice".
    QString raceStatus() const;
    QString wiringCheck() const;
    QString selfTest() const;
    QString aecStatus() const;
    QString settingsSetName() const;

private:
    void storeNamePiece(std::size_t offset, const std::uint8_t *bytes, std::size_t count, unsigned bit);

    std::array<char, 4> m_country{};
    quint16 m_regNumber = 0;
    quint16 m_hardwareWord = 0;
    quint16 m_firmwareWord = 0;
    quint16 m_bootloaderWord = 0;
    std::uint8_t m_statusBits = 0;
    float m_battery = 0.0F;
    std::uint8_t m_limitSetIndex = 0;
    std::uint8_t m_raceFlags = 0;
    float m_energyUsed = 0.0F;
    float m_energyRef = 0.0F;
    float m_voltage = 0.0F;
    float m_currentAvg = 0.0F;
    quint16 m_calibrationNumber = 0;
    std::uint8_t m_calibrationSubNumber = 0;
    float m_capacityUsed = 0.0F;
    float m_energyConsumption = 0.0F;
    std::array<std::uint8_t, kNameSize> m_nameBuffer{};
    unsigned m_piecesReceived = 0;
    QString m_userName;
    float m_maxSpeed = 0.0F;
    float m_avgSpeed = 0.0F;
    qint16 m_temperature = 0;
    std::uint8_t m_satellites = 0;
    float m_maxRpm = 0.0F;
    float m_avgRpm = 0.0F;
};
