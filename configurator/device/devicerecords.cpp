/*
 * Turns raw GATT values into the records of devicerecords.h and back. Every fromBle starts from
 * imageFrom, a zero-filled copy of as many bytes as both value and record hold, then zeroes the
 * record's reserved or unkept bytes; those returning std::optional first reject values shorter
 * than the record. The text helpers and passwordValue build fixed-width byte fields, and the
 * command builders return records that are zero except for their command bytes.
 */
#include "devicerecords.h"

#include <algorithm>
#include <cstring>

namespace zyr::device {

namespace {

// The record's image from a value: as many bytes as both hold, the rest zero.
template <class Record>
Record imageFrom(QByteArrayView value)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    Record record{};
    // A 10-byte value into a 24-byte record fills bytes 0 to 9 and leaves 10 to 23 zero; a
    // 400-byte value into the 336-byte device information copies only the first 336.
    const auto count = std::min(static_cast<std::size_t>(value.size()), sizeof(Record));
    // Skipped for an empty value, whose data pointer may be null; memcpy with a null pointer is
    // undefined even for zero bytes.
    if (count > 0)
        std::memcpy(&record, value.data(), count);
    return record;
}

template <class Record>
bool isComplete(QByteArrayView value)
{
    return static_cast<std::size_t>(value.size()) >= sizeof(Record);
}

template <std::size_t N>
void zero(std::array<std::uint8_t, N>& bytes)
{
    bytes.fill(0);
}

std::size_t boundedLength(const char* field, std::size_t width)
{
    // memchr never looks past width, so a field with no zero byte yields width; "AB" followed by
    // zeros gives 2.
    const void* end = std::memchr(field, 0, width);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : width;
}

bool isUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

} // namespace

QString textFromField(const char* field, std::size_t width)
{
    return QString::fromUtf8(field, static_cast<qsizetype>(boundedLength(field, width)));
}

void textToField(char* field, std::size_t width, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    auto count = std::min(static_cast<std::size_t>(utf8.size()), width);
    // Step back to a character boundary so the device never holds half a character.
    if (count < static_cast<std::size_t>(utf8.size())) {
        // utf8[count] is the first byte not copied, and while it is a continuation byte the copy
        // would end inside a character. Width 4 with "aéé" (61 C3 A9 C3 A9): count 4 points at A9,
        // steps back to 3 where C3 starts a character, and "aé" is written.
        while (count > 0 && isUtf8Continuation(utf8[static_cast<qsizetype>(count)]))
            --count;
    }
    // The whole field is cleared first, so every byte after the text is zero.
    std::memset(field, 0, width);
    if (count > 0)
        std::memcpy(field, utf8.constData(), count);
}

QByteArray passwordValue(const QString& password)
{
    // Cut by bytes, not characters: the device compares the 32 bytes as they are.
    QByteArray value = password.toUtf8().left(static_cast<qsizetype>(kPasswordValueSize));
    // Pads to exactly 32 bytes: a 5-byte password gets 27 zero bytes.
    value.append(static_cast<qsizetype>(kPasswordValueSize) - value.size(), '\0');
    return value;
}

// Must run before these types travel through queued signals or are named by their strings.
void registerDeviceRecordMetaTypes()
{
    qRegisterMetaType<s_DeviceInfoBle>("s_DeviceInfoBle");
    qRegisterMetaType<s_RtmDataBle>("s_RtmDataBle");
    qRegisterMetaType<s_CommonUserSettBle>("s_CommonUserSettBle");
    qRegisterMetaType<s_LimitSettBle>("s_LimitSettBle");
    qRegisterMetaType<s_MotorSettHeadBle>("s_MotorSettHeadBle");
    qRegisterMetaType<s_TimingTable>("s_TimingTable");
    qRegisterMetaType<s_MotorSettBle>("s_MotorSettBle");
    qRegisterMetaType<s_MotorDriveSettBle>("s_MotorDriveSettBle");
    qRegisterMetaType<s_LogSessionNum>("s_LogSessionNum");
    qRegisterMetaType<s_LogReadStatus>("s_LogReadStatus");
    qRegisterMetaType<LimiterConnectionStatus>("LimiterConnectionStatus");
}

} // namespace zyr::device

using zyr::device::boundedLength;
using zyr::device::imageFrom;
using zyr::device::isComplete;
using zyr::device::zero;

s_DeviceInfoBle s_DeviceInfoBle::fromBle(QByteArrayView value)
{
    auto info = imageFrom<s_DeviceInfoBle>(value);
    zero(info.bootloader.reserved68);
    zero(info.firmware.reserved68);
    zero(info.esc.reserved68);
    return info;
}

std::uint16_t s_DeviceInfoBle::bootloaderVersionWord(std::uint16_t advertisedWord) const
{
    // fieldText counts characters up to the first zero byte: "1234567" (7) takes the record's
    // word, "1.2" (3) the advertised one.
    return zyr::device::fieldText(bootloader.buildText1).size() >= kBootloaderBuildTextMin
               ? bootloader.versionWord
               : advertisedWord;
}

QString s_DeviceInfoBle::calibrationText() const
{
    return zyr::device::fieldText(calibration1) + QStringLiteral("  ") + zyr::device::fieldText(calibration2);
}

s_RtmDataBle s_RtmDataBle::fromBle(QByteArrayView value)
{
    return imageFrom<s_RtmDataBle>(value);
}

RaceState s_RtmDataBle::raceState() const
{
    if (limitingComplete != 0)
        return RaceState::LimitingComplete;
    if (limitingEngaged != 0)
        return RaceState::LimitingEngaged;
    if (rampDownActive != 0)
        return RaceState::RampDown;
    if (raceRunning != 0)
        return RaceState::Race;
    return RaceState::Ready;
}

std::optional<s_CommonUserSettBle> s_CommonUserSettBle::fromBle(QByteArrayView value)
{
    if (!isComplete<s_CommonUserSettBle>(value))
        return std::nullopt;
    auto settings = imageFrom<s_CommonUserSettBle>(value);
    zero(settings.reserved32);
    settings.reserved63 = 0;
    zero(settings.reserved92);
    return settings;
}

void s_CommonUserSettBle::setServoMode(int mode)
{
    // The high nibble is kept and the mode is cut to four bits: modeBits 0xA7 with mode 3 gives
    // 0xA3, and mode 18 stores 2.
    modeBits = static_cast<std::uint8_t>((modeBits & 0xF0) | (mode & 0x0F));
}

void s_CommonUserSettBle::setSlowdownDirection(bool on)
{
    modeBits = static_cast<std::uint8_t>(on ? (modeBits | 0x10) : (modeBits & ~0x10));
}

void s_CommonUserSettBle::setRpmComparatorLevel(int level)
{
    // Bits 0 to 4 are kept and the level is cut to three bits: 0x13 with level 5 gives 0xB3.
    modeBits = static_cast<std::uint8_t>((modeBits & 0x1F) | ((level & 0x07) << 5));
}

double s_CommonUserSettBle::longestLogSeconds() const
{
    if (loggerFrequency == 0)
        return 0.0;
    // Capacity 8 at 100 Hz: 8 x 4096 x 0.03125 / 100 = 10.24 s.
    return static_cast<double>(loggerCapacity) * 4096.0 * 0.03125 / static_cast<double>(loggerFrequency);
}

std::optional<s_LimitSettBle> s_LimitSettBle::fromBle(QByteArrayView value)
{
    if (!isComplete<s_LimitSettBle>(value))
        return std::nullopt;
    auto limits = imageFrom<s_LimitSettBle>(value);
    const auto nameLength = boundedLength(limits.name.data(), limits.name.size());
    // Everything after the name's first zero byte is cleared: "AB", a zero, then "xyz" keeps "AB"
    // followed by zeros; a name with no zero byte is kept whole.
    std::fill(limits.name.begin() + static_cast<std::ptrdiff_t>(nameLength), limits.name.end(), '\0');
    zero(limits.reserved55);
    limits.opaque64 = 0;
    return limits;
}

std::optional<s_MotorSettHeadBle> s_MotorSettHeadBle::fromBle(QByteArrayView value)
{
    if (!isComplete<s_MotorSettHeadBle>(value))
        return std::nullopt;
    auto head = imageFrom<s_MotorSettHeadBle>(value);
    zero(head.reserved38);
    return head;
}

s_TimingTableBle s_TimingTableBle::fromBle(QByteArrayView value)
{
    return imageFrom<s_TimingTableBle>(value);
}

void s_TimingTable::setHalf(int half, const s_TimingTableBle& rows)
{
    if (half != 0 && half != 1)
        return;
    // Each half is 128 cells, so half 1 lands at cells 128 to 255, rows 8 to 15.
    std::copy(rows.cells.begin(), rows.cells.end(),
              cells.begin() + static_cast<std::ptrdiff_t>(half) * static_cast<std::ptrdiff_t>(rows.cells.size()));
}

std::optional<s_MotorDriveSettBle> s_MotorDriveSettBle::fromBle(QByteArrayView value)
{
    if (!isComplete<s_MotorDriveSettBle>(value))
        return std::nullopt;
    auto drive = imageFrom<s_MotorDriveSettBle>(value);
    drive.reserved62 = 0;
    return drive;
}

s_FlagsWrBle s_FlagsWrBle::command(FlagsCommand command)
{
    s_FlagsWrBle flags;
    // The enumerator is the byte index: SetStopPosition (7) sets byte 7 to 1; at() throws
    // std::out_of_range for a value of 11 or more.
    flags.bytes.at(static_cast<std::size_t>(command)) = 1;
    return flags;
}

std::optional<s_FlagsWrBle> s_FlagsWrBle::resetLimitSet(int limitSetIndex)
{
    if (!zyr::device::isValidLimitSetIndex(limitSetIndex))
        return std::nullopt;
    s_FlagsWrBle flags;
    // Stored one above the index, so indexes 0 to 13 send 1 to 14 and the byte is never zero.
    flags.bytes[kResetLimitSetByte] = static_cast<std::uint8_t>(limitSetIndex + 1);
    return flags;
}

s_LogReadRequestBle s_LogReadRequestBle::readSession(std::uint32_t session)
{
    s_LogReadRequestBle request;
    request.sessionNumber = session;
    return request;
}

s_LogReadRequestBle s_LogReadRequestBle::clearAll()
{
    s_LogReadRequestBle request;
    // Session number 0 and every other byte zero; only the clear flag is set.
    request.clearLogs = 1;
    return request;
}

s_LogSessionNum s_LogSessionNum::fromBle(QByteArrayView value)
{
    return imageFrom<s_LogSessionNum>(value);
}

s_LogReadStatus s_LogReadStatus::fromBle(QByteArrayView value)
{
    return imageFrom<s_LogReadStatus>(value);
}
