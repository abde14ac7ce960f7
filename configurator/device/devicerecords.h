#pragma once

// Byte images of the values exchanged with a limiter or FSR logger over GATT.
//
// Every record is a plain, trivially copyable structure whose layout is the little-endian
// byte image of its characteristic value. Every field sits at its natural alignment, so the
// structures need no packing; the static_asserts below pin every size and offset.
//
// fromBle() makes the copy the device link stores from the raw bytes of a value: it keeps
// only the bytes listed for the record and leaves every other byte zero, and it never reads
// past the value it is given. toBle() gives the bytes to write, exactly as the record holds them.

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "device records are copied as little-endian byte images");

namespace zyr::device {

// Text fields: UTF-8, zero-filled after the text, no terminating zero when the text fills the field.
// Reads the bytes up to the first zero byte, never more than width bytes.
QString textFromField(const char* field, std::size_t width);
// Writes text zero-filled, cut to width bytes without splitting a UTF-8 character.
void textToField(char* field, std::size_t width, const QString& text);

template <std::size_t N>
QString fieldText(const std::array<char, N>& field)
{
    return textFromField(field.data(), N);
}

template <std::size_t N>
void setFieldText(std::array<char, N>& field, const QString& text)
{
    textToField(field.data(), N, text);
}

// The authorization and new-password values: the first 32 bytes of the password's UTF-8 form,
// zero-filled when shorter, no terminating zero when 32 bytes long.
inline constexpr std::size_t kPasswordValueSize = 32;
QByteArray passwordValue(const QString& password);

// One limit set index runs through the configurator: 0 to 5 address the device's default
// sets 0 to 5, 6 to 13 its user sets 0 to 7.
inline constexpr int kDefaultLimitSetCount = 6;
inline constexpr int kUserLimitSetCount = 8;
inline constexpr int kLimitSetCount = kDefaultLimitSetCount + kUserLimitSetCount;

constexpr bool isValidLimitSetIndex(int index) { return index >= 0 && index < kLimitSetCount; }
constexpr bool isDefaultLimitSetIndex(int index) { return index >= 0 && index < kDefaultLimitSetCount; }
constexpr bool isUserLimitSetIndex(int index)
{
    return index >= kDefaultLimitSetCount && index < kLimitSetCount;
}
// Default set number (0 to 5) or user set number (0 to 7) of a limit set index; -1 when the
// index is not of that kind.
constexpr int defaultSetOfLimitSetIndex(int index) { return isDefaultLimitSetIndex(index) ? index : -1; }
constexpr int userSetOfLimitSetIndex(int index)
{
    return isUserLimitSetIndex(index) ? index - kDefaultLimitSetCount : -1;
}
// Limit set index of a default set (0 to 5) or a user set (0 to 7); -1 when out of range.
constexpr int limitSetIndexOfDefaultSet(int set)
{
    return set >= 0 && set < kDefaultLimitSetCount ? set : -1;
}
constexpr int limitSetIndexOfUserSet(int set)
{
    return set >= 0 && set < kUserLimitSetCount ? set + kDefaultLimitSetCount : -1;
}

// A version word holds the major version in its high byte and the minor in its low byte.
constexpr int versionMajor(std::uint16_t word) { return word >> 8; }
constexpr int versionMinor(std::uint16_t word) { return word & 0xFF; }

namespace detail {
template <class Record>
QByteArray imageOf(const Record& record)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    return QByteArray(reinterpret_cast<const char*>(&record), static_cast<qsizetype>(sizeof record));
}
} // namespace detail

} // namespace zyr::device

// ---------------------------------------------------------------------------------------------
// Device information, 336 bytes, read only.

// One module group of the device information, 100 bytes.
struct s_DeviceModuleBle {
    std::uint32_t opaque0{};
    std::array<char, 32> name{};
    std::array<char, 8> buildText1{}; // shown in brackets after the version
    std::uint32_t opaque44{};
    std::array<char, 8> buildText2{}; // shown after the first build text
    std::uint32_t opaque56{};
    std::uint16_t moduleWord{};
    std::uint16_t versionWord{};
    std::uint32_t opaque64{};
    std::array<std::uint8_t, 32> reserved68{};

    QString nameText() const { return zyr::device::fieldText(name); }
};

struct s_DeviceInfoBle {
    s_DeviceModuleBle bootloader;
    s_DeviceModuleBle firmware; // its name is the device's hardware name
    s_DeviceModuleBle esc;
    std::uint32_t opaque300{};
    std::uint32_t opaque304{};
    std::uint8_t opaque308{};
    std::uint8_t passwordRequired{}; // 1 when the device demands the password
    std::uint8_t authorized{};       // 1 when the device accepted the password on this link
    std::uint8_t opaque311{};
    std::array<char, 8> calibration1{};
    std::uint32_t opaque320{};
    std::array<char, 8> calibration2{};
    std::uint32_t opaque332{};

    // A bootloader module word of at least this enables Active Energy Control.
    static constexpr std::uint16_t kAecModuleWord = 0x0300;
    // The bootloader group's version is trusted only with a first build text of this many characters.
    static constexpr qsizetype kBootloaderBuildTextMin = 7;

    // Keeps every group's bytes 0 to 67 and the whole tail; each group's reserved bytes stay zero.
    // A value shorter than the record is read with the missing bytes zero.
    static s_DeviceInfoBle fromBle(QByteArrayView value);

    bool needsAuthorization() const { return passwordRequired == 1 && authorized != 1; }
    bool aecSupported() const { return bootloader.moduleWord >= kAecModuleWord; }
    // The bootloader group's version word when its first build text holds at least 7 characters,
    // otherwise the advertised bootloader word.
    std::uint16_t bootloaderVersionWord(std::uint16_t advertisedWord) const;
    // "<first part>  <second part>"
    QString calibrationText() const;
};

// ---------------------------------------------------------------------------------------------
// Telemetry frame, 104 bytes, notified.

enum class RaceState { Ready, Race, RampDown, LimitingEngaged, LimitingComplete };

struct s_RtmDataBle {
    std::uint32_t raceTimeMs{};
    float voltage{};
    float current{};
    float averageCurrent10s{};
    float capacityUsed{}; // mAh
    float energyUsed{};   // J
    float temperature{};  // degrees Celsius
    float relativeConsumption{}; // %
    std::uint32_t rpm{};
    float power{};
    float averagePower{};
    float speed{};
    float powerToSpeed{};
    float satellites{};
    float kv{};
    float throttle{};
    float timing{};
    std::uint32_t sessionNumber{};
    std::uint8_t raceRunning{};
    std::uint8_t rampDownActive{};
    std::uint8_t limitingEngaged{};
    std::uint8_t limitingComplete{};
    std::array<float, 7> reserved{}; // shown as numbers: "TriggerRaceStarted", "aecConsRef", ...

    // All 104 bytes are kept; a short value is read with the missing bytes zero.
    static s_RtmDataBle fromBle(QByteArrayView value);

    // The first of: limiting complete, limiting engaged, ramp-down, race, else ready.
    RaceState raceState() const;
};

// ---------------------------------------------------------------------------------------------
// Common user settings, 112 bytes, read and written.

struct s_CommonUserSettBle {
    std::array<char, 32> userName{};
    std::array<std::uint8_t, 28> reserved32{};
    std::uint8_t slowdownTime{}; // units of 25 ms
    std::uint8_t modeBits{};     // bits 0-3 servo mode of PPM output 1, bit 4 slowdown direction,
                                 // bits 5-7 RPM sensor comparator level
    std::uint8_t opaque62{};
    std::uint8_t reserved63{};
    std::array<char, 4> countryCode{};
    std::uint16_t registrationNumber{};
    std::uint8_t limitSetIndex{}; // 0 to 13
    std::uint8_t opaque71{};
    std::uint8_t opaque72{};
    std::uint8_t telemetryFrequency{}; // Hz
    std::uint16_t loggerFrequency{};   // Hz
    std::array<std::uint16_t, 6> opaque76{};
    std::uint16_t motorPoles{};
    std::uint16_t loggerCapacity{}; // N; 0 disables the logger settings
    std::array<std::uint8_t, 20> reserved92{};

    // Keeps bytes 0-31, 60-62 and 64-91; the reserved ranges are zero.
    // Returns nothing for a value shorter than the record, so no save can send bytes the
    // device never sent.
    static std::optional<s_CommonUserSettBle> fromBle(QByteArrayView value);
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }

    int servoMode() const { return modeBits & 0x0F; }
    void setServoMode(int mode);
    bool slowdownDirection() const { return (modeBits & 0x10) != 0; }
    void setSlowdownDirection(bool on);
    int rpmComparatorLevel() const { return modeBits >> 5; }
    void setRpmComparatorLevel(int level);

    // Longest log in seconds: N x 4096 x 0.03125 / logger write frequency; 0 while either is 0.
    double longestLogSeconds() const;
};

// ---------------------------------------------------------------------------------------------
// Limit set, 68 bytes, read and written.

struct s_LimitSettBle {
    std::array<char, 32> name{};
    std::uint32_t energyLimit{}; // J (W s)
    float countCurrent{};        // A, energy is counted above it
    float raceTime{};            // s
    std::uint16_t throttleLimit{}; // % after the limit is reached
    std::uint16_t rampDownTime{};  // s
    std::uint16_t limitTime{};     // s
    std::uint8_t resetEnergyOnDisconnect{};
    std::uint8_t aecEnabled{};
    std::uint8_t aecMaxStartConsumption{}; // %
    std::uint8_t aecAdditionalTime{};      // s
    std::uint8_t aecMinLimitingDuty{};     // %
    std::array<std::uint8_t, 9> reserved55{};
    std::uint32_t opaque64{}; // not kept

    // Keeps the name up to its first zero byte (rest of the field zero) and bytes 32-54;
    // bytes 55-67 are zero. Returns nothing for a value shorter than the record.
    static std::optional<s_LimitSettBle> fromBle(QByteArrayView value);
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }
};

// ---------------------------------------------------------------------------------------------
// Motor settings: the 40-byte head (the value of the motor settings characteristic) and the
// 512-byte timing table, which the device sends in two 256-byte halves.

struct s_MotorSettHeadBle {
    float currentStep{};    // A per table column
    float voltageStep{};    // V per table row
    float fixedTiming{};    // degrees
    float maxTimingBoost{}; // degrees
    float maxTimingValue{}; // whole number
    std::uint16_t currentSteps{}; // columns used, at most 16
    std::uint16_t voltageSteps{}; // rows used, at most 16
    std::uint16_t timingMode{};   // 0 fixed, 1 table, 2 fixed and boost, 3 table and boost
    std::uint16_t rpmToVolt{};
    std::uint16_t motorPoles{};
    std::int16_t qepInitialOffset{};
    std::int16_t phaseOffset{};
    std::uint16_t qepDirection{};      // 0 direct, 1 reverse
    std::uint16_t rotationDirection{}; // 0 direct, 1 reverse
    std::array<std::uint8_t, 2> reserved38{};

    // Keeps bytes 0-37; bytes 38 and 39 are zero. Returns nothing for a value shorter than the head.
    static std::optional<s_MotorSettHeadBle> fromBle(QByteArrayView value);
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }
};

inline constexpr int kTimingTableColumns = 16;
inline constexpr int kTimingTableRows = 16;

// Half of the timing table, 256 bytes, read only: eight rows of 16 cells.
struct s_TimingTableBle {
    static constexpr int kRows = 8;
    std::array<std::uint16_t, kRows * kTimingTableColumns> cells{};

    // All 256 bytes are kept; a short value is read with the missing bytes zero.
    static s_TimingTableBle fromBle(QByteArrayView value);
};

// The whole timing table, 512 bytes: the cell of voltage step (row) r and current step
// (column) c is at index r * 16 + c.
struct s_TimingTable {
    std::array<std::uint16_t, kTimingTableRows * kTimingTableColumns> cells{};

    std::uint16_t cell(int row, int column) const { return cells.at(index(row, column)); }
    void setCell(int row, int column, std::uint16_t value) { cells.at(index(row, column)) = value; }
    // half 0 holds rows 0 to 7, half 1 rows 8 to 15.
    void setHalf(int half, const s_TimingTableBle& rows);

private:
    static std::size_t index(int row, int column)
    {
        return static_cast<std::size_t>(row) * kTimingTableColumns + static_cast<std::size_t>(column);
    }
};

// The record the motor page and the timing table page work on, 552 bytes.
struct s_MotorSettBle {
    s_MotorSettHeadBle head;
    s_TimingTable timingTable;
};

// ---------------------------------------------------------------------------------------------
// Motor drive settings, 68 bytes, read and written. The first 24 bytes are the PPM block.

struct s_MotorDriveSettBle {
    float fullThrottlePosition{}; // ms
    float stopPosition{};         // ms
    float failsafePosition{};     // ms
    float maxTimingPosition{};    // ms
    float minTimingPosition{};    // ms
    std::array<std::uint8_t, 4> opaque20{};
    float voltageCutoff{}; // V
    float maxRefDuty{};
    float maxRefRpm{}; // whole number
    float maxRefDcCurrent{};    // A
    float maxRefPhaseCurrent{}; // A
    float maxRefDcPower{};      // W
    std::array<std::uint8_t, 8> opaque48{};
    std::uint16_t opaque56{};
    std::uint16_t motorMode{};  // 0 duty, 1 governor
    std::uint16_t becVoltage{}; // 0 5 V, 1 6 V, 2 7.4 V, 3 8.4 V
    std::uint16_t reserved62{};
    std::uint16_t antiCarrot{};     // 0 or 1
    std::uint16_t rescueLedFlash{}; // 0 or 1

    // Keeps bytes 0-61 and the two flags at offsets 64 and 66, the offsets toBle() sends them
    // at, so a value read and saved unchanged goes back as it came; bytes 62 and 63 are zero.
    // Returns nothing for a value shorter than the record.
    static std::optional<s_MotorDriveSettBle> fromBle(QByteArrayView value);
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }
};

// ---------------------------------------------------------------------------------------------
// Command record, 11 bytes, written only: all bytes zero but the one carrying the command.

enum class FlagsCommand : std::uint8_t {
    ResetCommonSettings = 2,
    ResetEscSettings = 4, // motor and motor drive settings
    SetFullThrottle = 6,
    SetStopPosition = 7,
    SetFailsafePosition = 8,
    SetMaxTimingPosition = 9,
    SetMinTimingPosition = 10,
};

struct s_FlagsWrBle {
    static constexpr std::size_t kResetLimitSetByte = 1;
    std::array<std::uint8_t, 11> bytes{};

    static s_FlagsWrBle command(FlagsCommand command);
    // Byte 1 = limit set index + 1; nothing for an index outside 0 to 13.
    static std::optional<s_FlagsWrBle> resetLimitSet(int limitSetIndex);
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }
};

// ---------------------------------------------------------------------------------------------
// Log transfer records.

// Log read request, 12 bytes, written only.
struct s_LogReadRequestBle {
    std::uint32_t sessionNumber{};
    std::uint32_t reserved4{};
    std::uint8_t clearLogs{};
    std::array<std::uint8_t, 3> reserved9{};

    // All zero: asks for the first and last session number.
    static s_LogReadRequestBle sessionRange() { return {}; }
    static s_LogReadRequestBle readSession(std::uint32_t session);
    static s_LogReadRequestBle clearAll();
    QByteArray toBle() const { return zyr::device::detail::imageOf(*this); }
};

// Session range, 8 bytes, notified.
struct s_LogSessionNum {
    std::uint32_t first{};
    std::uint32_t last{};

    // All 8 bytes; a short value is read with the missing bytes zero.
    static s_LogSessionNum fromBle(QByteArrayView value);
};

enum class LogReadPhase : std::uint32_t { Start = 1, Progress = 2, Done = 3 };

// Log read status, 24 bytes, notified.
struct s_LogReadStatus {
    std::uint32_t sessionNumber{};
    std::uint32_t opaque4{};
    std::uint32_t sessionSize{}; // bytes
    std::uint32_t readSpeed{};
    std::uint32_t crc32{}; // of the whole session, as the device computed it
    std::uint32_t phase{}; // LogReadPhase

    // All 24 bytes; a short value is read with the missing bytes zero.
    static s_LogReadStatus fromBle(QByteArrayView value);
};

// ---------------------------------------------------------------------------------------------
// Link state, argument of LimiterDevice::statusChanged.

enum class LimiterConnectionStatus : std::int32_t {
    Disconnected = 0,       // no link, or closed on request
    ConnectionError = 1,    // the BLE controller reported an error
    Connected = 2,          // service discovery and reading under way
    ServicesDiscovered = 3, // service discovery finished
};

namespace zyr::device {
// Registers the records, the link state and their names with Qt's meta-type system.
void registerDeviceRecordMetaTypes();
} // namespace zyr::device

// ---------------------------------------------------------------------------------------------
// Layout checks.

#define ZYR_RECORD_OFFSET(type, member, offset) static_assert(offsetof(type, member) == (offset))

static_assert(sizeof(s_DeviceModuleBle) == 100);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, name, 4);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, buildText1, 36);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, opaque44, 44);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, buildText2, 48);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, opaque56, 56);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, moduleWord, 60);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, versionWord, 62);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, opaque64, 64);
ZYR_RECORD_OFFSET(s_DeviceModuleBle, reserved68, 68);

static_assert(sizeof(s_DeviceInfoBle) == 336);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, firmware, 100);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, esc, 200);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque300, 300);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque304, 304);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque308, 308);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, passwordRequired, 309);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, authorized, 310);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque311, 311);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, calibration1, 312);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque320, 320);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, calibration2, 324);
ZYR_RECORD_OFFSET(s_DeviceInfoBle, opaque332, 332);

static_assert(sizeof(s_RtmDataBle) == 104);
ZYR_RECORD_OFFSET(s_RtmDataBle, voltage, 4);
ZYR_RECORD_OFFSET(s_RtmDataBle, current, 8);
ZYR_RECORD_OFFSET(s_RtmDataBle, averageCurrent10s, 12);
ZYR_RECORD_OFFSET(s_RtmDataBle, capacityUsed, 16);
ZYR_RECORD_OFFSET(s_RtmDataBle, energyUsed, 20);
ZYR_RECORD_OFFSET(s_RtmDataBle, temperature, 24);
ZYR_RECORD_OFFSET(s_RtmDataBle, relativeConsumption, 28);
ZYR_RECORD_OFFSET(s_RtmDataBle, rpm, 32);
ZYR_RECORD_OFFSET(s_RtmDataBle, power, 36);
ZYR_RECORD_OFFSET(s_RtmDataBle, averagePower, 40);
ZYR_RECORD_OFFSET(s_RtmDataBle, speed, 44);
ZYR_RECORD_OFFSET(s_RtmDataBle, powerToSpeed, 48);
ZYR_RECORD_OFFSET(s_RtmDataBle, satellites, 52);
ZYR_RECORD_OFFSET(s_RtmDataBle, kv, 56);
ZYR_RECORD_OFFSET(s_RtmDataBle, throttle, 60);
ZYR_RECORD_OFFSET(s_RtmDataBle, timing, 64);
ZYR_RECORD_OFFSET(s_RtmDataBle, sessionNumber, 68);
ZYR_RECORD_OFFSET(s_RtmDataBle, raceRunning, 72);
ZYR_RECORD_OFFSET(s_RtmDataBle, rampDownActive, 73);
ZYR_RECORD_OFFSET(s_RtmDataBle, limitingEngaged, 74);
ZYR_RECORD_OFFSET(s_RtmDataBle, limitingComplete, 75);
ZYR_RECORD_OFFSET(s_RtmDataBle, reserved, 76);

static_assert(sizeof(s_CommonUserSettBle) == 112);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, reserved32, 32);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, slowdownTime, 60);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, modeBits, 61);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, opaque62, 62);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, reserved63, 63);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, countryCode, 64);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, registrationNumber, 68);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, limitSetIndex, 70);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, opaque71, 71);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, opaque72, 72);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, telemetryFrequency, 73);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, loggerFrequency, 74);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, opaque76, 76);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, motorPoles, 88);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, loggerCapacity, 90);
ZYR_RECORD_OFFSET(s_CommonUserSettBle, reserved92, 92);

static_assert(sizeof(s_LimitSettBle) == 68);
ZYR_RECORD_OFFSET(s_LimitSettBle, energyLimit, 32);
ZYR_RECORD_OFFSET(s_LimitSettBle, countCurrent, 36);
ZYR_RECORD_OFFSET(s_LimitSettBle, raceTime, 40);
ZYR_RECORD_OFFSET(s_LimitSettBle, throttleLimit, 44);
ZYR_RECORD_OFFSET(s_LimitSettBle, rampDownTime, 46);
ZYR_RECORD_OFFSET(s_LimitSettBle, limitTime, 48);
ZYR_RECORD_OFFSET(s_LimitSettBle, resetEnergyOnDisconnect, 50);
ZYR_RECORD_OFFSET(s_LimitSettBle, aecEnabled, 51);
ZYR_RECORD_OFFSET(s_LimitSettBle, aecMaxStartConsumption, 52);
ZYR_RECORD_OFFSET(s_LimitSettBle, aecAdditionalTime, 53);
ZYR_RECORD_OFFSET(s_LimitSettBle, aecMinLimitingDuty, 54);
ZYR_RECORD_OFFSET(s_LimitSettBle, reserved55, 55);
ZYR_RECORD_OFFSET(s_LimitSettBle, opaque64, 64);

static_assert(sizeof(s_MotorSettHeadBle) == 40);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, voltageStep, 4);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, fixedTiming, 8);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, maxTimingBoost, 12);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, maxTimingValue, 16);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, currentSteps, 20);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, voltageSteps, 22);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, timingMode, 24);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, rpmToVolt, 26);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, motorPoles, 28);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, qepInitialOffset, 30);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, phaseOffset, 32);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, qepDirection, 34);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, rotationDirection, 36);
ZYR_RECORD_OFFSET(s_MotorSettHeadBle, reserved38, 38);

static_assert(sizeof(s_TimingTableBle) == 256);
static_assert(sizeof(s_TimingTable) == 512);
static_assert(sizeof(s_MotorSettBle) == 552);
ZYR_RECORD_OFFSET(s_MotorSettBle, timingTable, 40);

static_assert(sizeof(s_MotorDriveSettBle) == 68);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, stopPosition, 4);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, failsafePosition, 8);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxTimingPosition, 12);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, minTimingPosition, 16);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, opaque20, 20);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, voltageCutoff, 24);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxRefDuty, 28);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxRefRpm, 32);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxRefDcCurrent, 36);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxRefPhaseCurrent, 40);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, maxRefDcPower, 44);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, opaque48, 48);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, opaque56, 56);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, motorMode, 58);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, becVoltage, 60);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, reserved62, 62);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, antiCarrot, 64);
ZYR_RECORD_OFFSET(s_MotorDriveSettBle, rescueLedFlash, 66);

static_assert(sizeof(s_FlagsWrBle) == 11);

static_assert(sizeof(s_LogReadRequestBle) == 12);
ZYR_RECORD_OFFSET(s_LogReadRequestBle, reserved4, 4);
ZYR_RECORD_OFFSET(s_LogReadRequestBle, clearLogs, 8);
ZYR_RECORD_OFFSET(s_LogReadRequestBle, reserved9, 9);

static_assert(sizeof(s_LogSessionNum) == 8);
ZYR_RECORD_OFFSET(s_LogSessionNum, last, 4);

static_assert(sizeof(s_LogReadStatus) == 24);
ZYR_RECORD_OFFSET(s_LogReadStatus, opaque4, 4);
ZYR_RECORD_OFFSET(s_LogReadStatus, sessionSize, 8);
ZYR_RECORD_OFFSET(s_LogReadStatus, readSpeed, 12);
ZYR_RECORD_OFFSET(s_LogReadStatus, crc32, 16);
ZYR_RECORD_OFFSET(s_LogReadStatus, phase, 20);

static_assert(sizeof(LimiterConnectionStatus) == 4);

#undef ZYR_RECORD_OFFSET

static_assert(std::is_trivially_copyable_v<s_DeviceInfoBle> && std::is_trivially_copyable_v<s_RtmDataBle>
              && std::is_trivially_copyable_v<s_CommonUserSettBle> && std::is_trivially_copyable_v<s_LimitSettBle>
              && std::is_trivially_copyable_v<s_MotorSettBle> && std::is_trivially_copyable_v<s_MotorDriveSettBle>
              && std::is_trivially_copyable_v<s_FlagsWrBle> && std::is_trivially_copyable_v<s_LogReadRequestBle>
              && std::is_trivially_copyable_v<s_LogSessionNum> && std::is_trivially_copyable_v<s_LogReadStatus>);

Q_DECLARE_METATYPE(s_DeviceInfoBle)
Q_DECLARE_METATYPE(s_RtmDataBle)
Q_DECLARE_METATYPE(s_CommonUserSettBle)
Q_DECLARE_METATYPE(s_LimitSettBle)
Q_DECLARE_METATYPE(s_MotorSettHeadBle)
Q_DECLARE_METATYPE(s_TimingTable)
Q_DECLARE_METATYPE(s_MotorSettBle)
Q_DECLARE_METATYPE(s_MotorDriveSettBle)
Q_DECLARE_METATYPE(s_LogSessionNum)
Q_DECLARE_METATYPE(s_LogReadStatus)
Q_DECLARE_METATYPE(LimiterConnectionStatus)
