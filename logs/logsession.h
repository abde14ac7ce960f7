#pragma once

#include "logheader.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

// One decoded value; the order of the alternatives is the tag.
using LogValue = std::variant<float, std::uint64_t, std::int64_t, std::uint32_t, std::int32_t, std::uint16_t,
                              std::int16_t, std::uint8_t, std::int8_t, std::byte>;

struct s_CommonLogData {
    std::uint32_t time_ms = 0;
    std::uint8_t sessionNumber = 0;
};

struct LogRecord {
    s_CommonLogData common;
    std::vector<LogValue> data;
};

// How a finished read compares with what the device said it sent.
enum class LogIntegrity {
    Complete,    // CRC matches and every announced record was taken
    CrcMismatch, // the bytes received differ from the device's
    Incomplete,  // CRC matches, but record data was dropped or records are missing
};

// BCD date 0xDDMMYYxx and time 0xHHMMSSxx as a local date-time; invalid when either is. A time
// that the local zone skips (clocks put forward) gives the first local time after the gap.
QDateTime bcdToDateTime(std::uint32_t date, std::uint32_t time);

// One log session streamed by a device: the 1536-byte header, then fixed-size records.
class LogSession {
public:
    LogSession() = default;

    // Consumes one LOG DATA chunk.
    void appendData(const QByteArray& chunk);
    // Decodes the record at data; at most the header's logDotSize bytes are read.
    LogRecord decodeRecord(const char* data) const;

    std::uint32_t crc32() const { return m_crc32; }
    QDateTime raceDateTime() const;

    LogHeader header() const { return m_header; }
    void setHeader(const LogHeader& header) { m_header = header; }
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString& name) { m_deviceName = name; }
    QList<LogRecord> records() const { return m_records; }

    std::uint64_t bytesRead() const { return m_bytesRead; }
    std::uint64_t sessionDots() const { return m_sessionDots; }
    // Bytes of record data that could not be cut into records (and were not otherwise accounted for).
    std::uint64_t droppedBytes() const { return m_droppedBytes; }
    // Compares with the device's final CRC; a matching CRC is not enough when record data was lost.
    LogIntegrity checkIntegrity(std::uint32_t deviceCrc32) const;

    QString sessionName;
    std::uint64_t fullSessionSize = 0;

private:
    void headerCompleted();
    void updateSessionDots();

    std::uint64_t m_sessionDots = 0;
    LogHeader m_header{};
    QString m_deviceName;
    std::uint64_t m_bytesRead = 0;
    std::uint32_t m_crc32 = 0;
    QList<LogRecord> m_records;
    std::uint64_t m_droppedBytes = 0;
    bool m_sessionDotsKnown = false;
    bool m_unknownSizeWarned = false;
};
