/*
 * Decodes the twelve-byte manufacturer-data packets the devices advertise. descrambleAdvertisement
 * checks length and type, then unscrambles bytes 1 to 11 with a per-type key from advTypeTable and
 * a running XOR; deviceKind classifies a report by its type byte. AdvertisedState::parse runs each
 * packet through that step, reads little-endian fields at fixed offsets chosen by type and stores
 * them, assembling the user name from three packets. The accessors turn the stored words and bit
 * fields into versions and texts translated in the context "LimiterDevice".
 */
#include "advertisedstate.h"

#include <QBluetoothDeviceInfo>
#include <QCoreApplication>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

const std::array<std::uint8_t, 32> advTypeTable = {
    0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF4, 0x69, 0xD0, 0x3C, 0xA7, 0x41, 0x9B, 0xE6, 0x72, 0x0D, 0xB8,
    0x64, 0x1F, 0xCA, 0x35, 0x8D, 0x50, 0xEF, 0x26, 0x93, 0x7E, 0xB1, 0x08, 0xDB, 0x4C, 0xA2, 0x57,
};

namespace {

// Twelve bytes: the type and eleven scrambled bytes.
constexpr std::size_t kPacketSize = sizeof(s_AdvDataBle);

using Packet = std::array<std::uint8_t, kPacketSize>;

// Little-endian: bytes 0x34 then 0x12 read as 0x1234. Callers keep i+1 within the twelve bytes.
quint16 u16At(const Packet &o, std::size_t i)
{
    return static_cast<quint16>(o[i] | (o[i + 1] << 8));
}

quint32 u32At(const Packet &o, std::size_t i)
{
    return static_cast<quint32>(o[i]) | (static_cast<quint32>(o[i + 1]) << 8)
           | (static_cast<quint32>(o[i + 2]) << 16) | (static_cast<quint32>(o[i + 3]) << 24);
}

float f32At(const Packet &o, std::size_t i)
{
    // The four little-endian bytes are taken as a float's bit pattern, not converted as a number.
    return std::bit_cast<float>(u32At(o, i));
}

// The texts live in the translation context of the device link that shows them.
QString trLimiter(const char *text)
{
    // The strings are marked with QT_TRANSLATE_NOOP in this same context so the translation tools
    // collect them; the lookup happens here at run time.
    return QCoreApplication::translate("LimiterDevice", text);
}

// Names of the limit sets by index; nullptr marks the names that are not translated.
struct SetName
{
    const char *text;
    bool translated;
};

// Indices 0 to 13; the flag decides whether a name goes through trLimiter or is shown as written.
constexpr std::array<SetName, 14> kSetNames = {{
    {QT_TRANSLATE_NOOP("LimiterDevice", "No limits!"), true},
    {"Mini Exp/Mono/Hydro", false},
    {"Exp/Mono1/Hydro", false},
    {"Mono2/Hydro2", false},
    {"FSR-E", false},
    {QT_TRANSLATE_NOOP("LimiterDevice", "Test only!"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode1"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode2"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode3"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode4"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode5"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode6"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode7"), true},
    {QT_TRANSLATE_NOOP("LimiterDevice", "User mode8"), true},
}};

} // namespace

std::optional<std::array<std::uint8_t, 12>> descrambleAdvertisement(QByteArrayView data)
{
    // Longer data is accepted; only the first twelve bytes are read.
    if (data.size() < static_cast<qsizetype>(kPacketSize))
        return std::nullopt;
    Packet r{};
    std::memcpy(r.data(), data.data(), kPacketSize);
    // Only types up to 14 pass, so the key lookup stays inside the 32-entry table.
    if (r[0] > kAdvLastType)
        return std::nullopt;

    const std::uint8_t k = advTypeTable[r[0]];
    Packet o{};
    o[0] = r[0];
    // o[i] = k ^ r[i] ^ (r[i+2] ^ ... ^ r[11]); the running XOR is built from the end.
    std::uint8_t tail = 0;
    // i runs from 11 down to 1 and tail lags one position behind, so o[11] = k^r[11], o[10] =
    // k^r[10], o[9] = k^r[9]^r[11] and o[8] = k^r[8]^r[10]^r[11].
    for (std::size_t i = kPacketSize - 1; i >= 1; --i) {
        o[i] = static_cast<std::uint8_t>(k ^ r[i] ^ tail);
        if (i + 1 < kPacketSize)
            tail = static_cast<std::uint8_t>(tail ^ r[i + 1]);
    }
    return o;
}

int deviceKind(const QBluetoothDeviceInfo &info)
{
    // The length test applies to the data of company kZyrCompanyId alone.
    const QByteArray data = info.manufacturerData(kZyrCompanyId);
    // Anything shorter than a packet is no device of ours, whatever its first byte says.
    if (data.size() < static_cast<qsizetype>(kPacketSize))
        return 0;
    const auto type = static_cast<std::uint8_t>(data.at(0));
    // Types 0 to 7 are limiters, 8 to 14 loggers, anything higher neither.
    if (type <= kAdvLastLimiterType)
        return 1;
    if (type <= kAdvLastType)
        return 2;
    return 0;
}

bool AdvertisedState::parse(QByteArrayView data)
{
    const auto packet = descrambleAdvertisement(data);
    if (!packet)
        return false;
    const Packet &o = *packet;

    // Every type from 0 to 14 has a case, and each writes only its own fields, so the state keeps
    // the last value sent by every packet type seen.
    switch (o[0]) {
    case 0:
    case 8:
        // Bytes 5 to 8 are copied raw; countryCode stops at the first zero.
        std::memcpy(m_country.data(), &o[5], m_country.size());
        m_regNumber = u16At(o, 9);
        break;
    case 1:
    case 9: {
        m_hardwareWord = u16At(o, 1);
        m_firmwareWord = u16At(o, 3);
        const std::uint8_t b = o[5];
        // Bits 0x1D are copied in place, bit 0x02 moves to 0x20, and the stored bit 0x02 is kept
        // as it was. Example: b = 0x03 with the stored 0x02 clear gives 0x21.
        m_statusBits = static_cast<std::uint8_t>((b & 0x1D) | ((b & 0x02) << 4) | (m_statusBits & 0x02));
        // Types 1 and 9 share bytes 1 to 5; type 1 then carries battery, set index and race flags,
        // type 9 the bootloader word.
        if (o[0] == 1) {
            m_battery = f32At(o, 6);
            m_limitSetIndex = o[10];
            m_raceFlags = o[11];
        } else {
            m_bootloaderWord = u16At(o, 6);
        }
        break;
    }
    case 2:
        m_energyUsed = f32At(o, 1);
        m_energyRef = f32At(o, 5);
        m_bootloaderWord = u16At(o, 9);
        break;
    case 3:
        m_voltage = f32At(o, 1);
        m_currentAvg = f32At(o, 5);
        m_calibrationNumber = u16At(o, 9);
        m_calibrationSubNumber = o[11];
        break;
    case 4:
        m_capacityUsed = f32At(o, 1);
        m_energyConsumption = f32At(o, 5);
        break;
    case 5:
    case 12:
        // The three pieces fill 11 + 11 + 10 = 32 bytes, the whole buffer; limiter and logger
        // types write to the same buffer.
        storeNamePiece(0, &o[1], 11, 0);
        break;
    case 6:
    case 13:
        storeNamePiece(11, &o[1], 11, 1);
        break;
    case 7:
    case 14:
        storeNamePiece(22, &o[1], 10, 2);
        break;
    case 10:
        m_maxSpeed = f32At(o, 1);
        m_avgSpeed = f32At(o, 5);
        // Read as two's complement: 0xFFF6 gives -10.
        m_temperature = static_cast<qint16>(u16At(o, 9));
        m_satellites = o[11];
        break;
    case 11:
        // Unsigned integers on the air, converted to float.
        m_maxRpm = static_cast<float>(u32At(o, 1));
        m_avgRpm = static_cast<float>(u32At(o, 5));
        break;
    default:
        break;
    }
    return true;
}

void AdvertisedState::storeNamePiece(std::size_t offset, const std::uint8_t *bytes, std::size_t count,
                                     unsigned bit)
{
    std::memcpy(m_nameBuffer.data() + offset, bytes, count);
    // Each piece sets its own bit in whatever order the pieces arrive; a repeated piece overwrites
    // its bytes.
    m_piecesReceived |= 1U << bit;
    if (m_piecesReceived != 0x7)
        return;
    const auto *begin = reinterpret_cast<const char *>(m_nameBuffer.data());
    const void *zero = std::memchr(begin, 0, m_nameBuffer.size());
    // The text ends at the first zero byte, or runs the full 32 bytes when there is none.
    const auto length = zero ? static_cast<const char *>(zero) - begin
                             : static_cast<std::ptrdiff_t>(m_nameBuffer.size());
    m_userName = QString::fromUtf8(begin, length);
    // Reset after each complete name, so the next name needs all three pieces again; until then
    // m_userName keeps the previous one.
    m_piecesReceived = 0;
    m_nameBuffer.fill(0);
}

QString AdvertisedState::countryCode() const
{
    const auto *zero = static_cast<const char *>(std::memchr(m_country.data(), 0, m_country.size()));
    const auto length = zero ? zero - m_country.data() : static_cast<std::ptrdiff_t>(m_country.size());
    // Bytes "RU" followed by zeros give "RU".
    return QString::fromUtf8(m_country.data(), length);
}

QString AdvertisedState::regNumber() const
{
    // Zero, the starting value, shows the reading text; otherwise country "RU" and number 1234
    // give "RU-1234".
    if (m_regNumber == 0)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Reading..."));
    return QStringLiteral("%1-%2").arg(countryCode()).arg(m_regNumber);
}

QVersionNumber AdvertisedState::hardwareVersion() const
{
    // High byte, then the two nibbles of the low byte: 0x0123 gives 1.2.3.
    return QVersionNumber(m_hardwareWord >> 8, (m_hardwareWord >> 4) & 0xF, m_hardwareWord & 0xF);
}

QVersionNumber AdvertisedState::firmwareVersion() const
{
    // High byte, then low byte: 0x0203 gives 2.3.
    return QVersionNumber(m_firmwareWord >> 8, m_firmwareWord & 0xFF);
}

QVersionNumber AdvertisedState::advertisedBootloaderVersion() const
{
    return QVersionNumber(m_bootloaderWord >> 8, m_bootloaderWord & 0xFF);
}

QByteArray AdvertisedState::versionWords() const
{
    const std::array<char, 6> bytes = {
        static_cast<char>(m_hardwareWord & 0xFF), static_cast<char>(m_hardwareWord >> 8),
        static_cast<char>(m_firmwareWord & 0xFF), static_cast<char>(m_firmwareWord >> 8),
        static_cast<char>(m_statusBits),          0,
    };
    // Hardware 0x0123, firmware 0x0203 and status 0x21 give the bytes 23 01 03 02 21 00.
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

int AdvertisedState::batteryState() const
{
    // The value comes from the air: a NaN or out-of-range float must not reach a plain cast.
    if (std::isnan(m_battery))
        return 0;
    constexpr auto kMax = static_cast<float>(std::numeric_limits<int>::max());
    constexpr auto kMin = static_cast<float>(std::numeric_limits<int>::min());
    // float(INT_MAX) rounds up to 2147483648, so this test catches every value the cast could not
    // hold.
    if (m_battery >= kMax)
        return std::numeric_limits<int>::max();
    if (m_battery <= kMin)
        return std::numeric_limits<int>::min();
    // Truncates toward zero: 87.9 gives 87, -0.5 gives 0.
    return static_cast<int>(m_battery);
}

QString AdvertisedState::raceStatus() const
{
    if (isRacing())
        return isLimitedOrError() ? trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Limited")) : trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Race"));
    return isLimitedOrError() ? trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Error")) : trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Ready"));
}

QString AdvertisedState::wiringCheck() const
{
    // The first set bit wins, in this order: flags 0x48 give "End undervoltage!".
    if (m_raceFlags & 0x04)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Start overvoltage!"));
    if (m_raceFlags & 0x08)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "End undervoltage!"));
    if (m_raceFlags & 0x40)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "ESC SIGNAL WIRE CONNECT WRONG!"));
    if (m_raceFlags & 0x80)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "RED WIRE BROKEN!"));
    return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Ok"));
}

QString AdvertisedState::selfTest() const
{
    // The same first-match rule; only with no fault bit set is a nonzero calibration number shown.
    if (m_statusBits & 0x04)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Voltage reverse!"));
    if (m_statusBits & 0x01)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Calibrate error"));
    if (m_statusBits & 0x08)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Current reverse!"));
    if (m_statusBits & 0x10)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Self test error"));
    // The sub number fills %1, padded to two digits, and the number fills %2: sub number 5 and
    // number 12 give "05.12".
    if (m_calibrationNumber != 0)
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Calibrated: %1.%2"))
            .arg(m_calibrationSubNumber, 2, 10, QLatin1Char('0'))
            .arg(m_calibrationNumber);
    return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Ok"));
}

QString AdvertisedState::aecStatus() const
{
    // Bits 4 and 5 of the race flags: 0x20 gives 2, "Enabled".
    switch ((m_raceFlags >> 4) & 0x3) {
    case 0:
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Not supported"));
    case 1:
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Disabled"));
    case 2:
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Enabled"));
    default:
        return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "Active"));
    }
}

QString AdvertisedState::settingsSetName() const
{
    // Indices past 13 are clamped, name and number alike: 20 gives "13 (User mode8)".
    const std::size_t index = std::min<std::size_t>(m_limitSetIndex, kSetNames.size() - 1);
    QString name;
    // Indices 5, 6 and 7 can take other names: 5 when the energy reference is exactly 42.0, and 6
    // and 7 when the firmware word is at least 0x1901; the names for 6 and 7 are not translated.
    if (index == 5 && m_energyRef == 42.0F) {
        name = trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "FSR-E mini"));
    } else if (index == 6 && m_firmwareWord >= 0x1901) {
        name = QStringLiteral("Rev Evaz Mini RUS");
    } else if (index == 7 && m_firmwareWord >= 0x1901) {
        name = QStringLiteral("Rev Evaz RUS");
    } else {
        const SetName &entry = kSetNames[index];
        name = entry.translated ? trLimiter(entry.text) : QString::fromLatin1(entry.text);
    }
    // Index 0 gives "0 (No limits!)" before translation.
    return trLimiter(QT_TRANSLATE_NOOP("LimiterDevice", "%1 (%2)")).arg(index).arg(name);
}
