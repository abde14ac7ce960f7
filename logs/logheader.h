/*
 * Defines the packed 1536-byte image of the header a device sends before a session's records, with
 * compile-time checks that pin its size and field offsets. It also gives helpers for the
 * zero-padded fixed-width text fields and for the number of parameter slots that can be indexed.
 * Code elsewhere copies this struct byte by byte, so any added, moved or resized field fails the
 * static_asserts below.
 */
#pragma once

#include <QByteArray>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Multi-byte fields are taken from the bytes in host order, so a big-endian host would read
// swapped numbers; the build stops there instead.
static_assert(std::endian::native == std::endian::little, "log records are little-endian byte images");

inline constexpr std::size_t kLogHeaderSize = 1536;
inline constexpr std::size_t kLogMaxParameters = 32;
inline constexpr std::size_t kLogParamNameSize = 32;
// A dotsCount with all bits set marks a session whose log is not complete.
inline constexpr std::uint32_t kLogDotsNotComplete = 0xFFFFFFFFu;

#pragma pack(push, 1)
// The header a device sends in front of a log session's records, byte for byte.
struct LogHeader {
    std::uint32_t header = 0;
    std::uint32_t sessionNumber = 0;
    std::uint32_t dotsCount = 0;
    std::uint32_t previousSessionAddress = 0;
    std::uint8_t parametersCount = 0;
    std::uint8_t version = 0;
    std::uint8_t logDotSize = 0;
    std::uint8_t reserved0 = 0;
    // Each byte packs a parameter's type in its low four bits and its exponent in the high four.
    std::array<std::uint8_t, kLogMaxParameters> paramTypes{};
    // 32 names of 32 bytes fill 1024 bytes, so with the offset 52 the next field, time, starts at
    // 1076.
    std::array<std::array<char, kLogParamNameSize>, kLogMaxParameters> paramNames{};
    std::uint32_t time = 0;
    std::uint32_t date = 0;
    float latitude = 0.0f;
    float longitude = 0.0f;
    std::uint16_t hwVersion = 0;
    std::uint16_t fwVersion = 0;
    std::uint16_t blVersion = 0;
    std::uint16_t escVersion = 0;
    std::array<char, 32> userName{};
    std::array<char, 4> country{};
    std::uint16_t num = 0;
    std::array<std::uint8_t, 2> reserved1{};
    std::uint32_t energyRefJ = 0;
    std::array<char, 32> settSetName{};
    std::uint8_t settingsSet = 0;
    std::uint8_t motorPoles = 0;
    std::uint8_t loggerFreqHz = 0;
    std::array<std::uint8_t, 5> reserved2{};
    std::array<char, 32> modelName{};
    std::array<char, 32> motorName{};
    std::array<char, 32> escName{};
    std::array<std::uint8_t, 256> reserved3{};
};
#pragma pack(pop)

// Packing leaves no padding: escName ends at 1248 + 32 = 1280, and reserved3's 256 bytes bring the
// total to 1536.
static_assert(sizeof(LogHeader) == kLogHeaderSize);
static_assert(offsetof(LogHeader, parametersCount) == 16);
static_assert(offsetof(LogHeader, logDotSize) == 18);
static_assert(offsetof(LogHeader, paramTypes) == 20);
static_assert(offsetof(LogHeader, paramNames) == 52);
static_assert(offsetof(LogHeader, time) == 1076);
static_assert(offsetof(LogHeader, date) == 1080);
static_assert(offsetof(LogHeader, latitude) == 1084);
static_assert(offsetof(LogHeader, hwVersion) == 1092);
static_assert(offsetof(LogHeader, escVersion) == 1098);
static_assert(offsetof(LogHeader, userName) == 1100);
static_assert(offsetof(LogHeader, country) == 1132);
static_assert(offsetof(LogHeader, num) == 1136);
static_assert(offsetof(LogHeader, energyRefJ) == 1140);
static_assert(offsetof(LogHeader, settSetName) == 1144);
static_assert(offsetof(LogHeader, settingsSet) == 1176);
static_assert(offsetof(LogHeader, loggerFreqHz) == 1178);
static_assert(offsetof(LogHeader, modelName) == 1184);
static_assert(offsetof(LogHeader, motorName) == 1216);
static_assert(offsetof(LogHeader, escName) == 1248);

// A fixed-width text field ends at its first zero byte or at the end of the field.
template <std::size_t N>
QByteArray logText(const std::array<char, N>& field)
{
    // With no zero byte the whole field is text, so a completely filled field reads back as all N
    // bytes.
    const void* zero = std::memchr(field.data(), 0, N);
    const auto length = zero ? static_cast<qsizetype>(static_cast<const char*>(zero) - field.data())
                             : static_cast<qsizetype>(N);
    return QByteArray(field.data(), length);
}

// Writes text zero-filled and cut to the field's width.
template <std::size_t N>
void setLogText(std::array<char, N>& field, const QByteArray& text)
{
    // Clearing first leaves no old bytes after a shorter text; a text of N bytes or more fills the
    // field with no terminating zero.
    field.fill(0);
    std::memcpy(field.data(), text.constData(), std::min<std::size_t>(N, static_cast<std::size_t>(text.size())));
}

inline std::size_t logParameterSlots(const LogHeader& header)
{
    // parametersCount is a raw byte of up to 255 while the arrays hold 32 slots, so a count of 40
    // gives 32 and loops stay in bounds.
    return std::min<std::size_t>(header.parametersCount, kLogMaxParameters);
}
