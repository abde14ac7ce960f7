#pragma once

#include "logsession.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

// Byte images of headers and records, built the way a device sends them.
inline QByteArray headerBytes(const LogHeader& h)
{
    return QByteArray(reinterpret_cast<const char*>(&h), static_cast<qsizetype>(sizeof h));
}

inline LogHeader makeHeader(std::initializer_list<std::pair<const char*, std::uint8_t>> params, std::uint8_t dotSize)
{
    LogHeader h{};
    h.sessionNumber = 7;
    h.dotsCount = 10;
    h.logDotSize = dotSize;
    std::size_t i = 0;
    for (const auto& [name, type] : params) {
        setLogText(h.paramNames[i], QByteArray(name));
        h.paramTypes[i] = type;
        ++i;
    }
    h.parametersCount = static_cast<std::uint8_t>(params.size());
    h.date = 0x14122400;
    h.time = 0x10304500;
    setLogText(h.country, "GB");
    h.num = 1234;
    return h;
}

template <typename T>
void appendLe(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, static_cast<qsizetype>(sizeof(T)));
}

// A record: time, session byte, the value bytes, zero padding up to size.
inline QByteArray recordBytes(std::uint32_t timeMs, const QByteArray& values, std::size_t size)
{
    QByteArray r;
    appendLe(r, timeMs);
    r.append(char(7));
    r.append(values);
    r.resize(static_cast<qsizetype>(size), '\0');
    return r;
}

// The record size of voltageSession's logs: time, session byte and one float.
constexpr std::size_t kVoltageDotSize = 9;

// A session as a device sends it: header, then `records` records of time and one float, "V".
inline QByteArray voltageSession(std::uint32_t number, std::uint32_t records)
{
    LogHeader h = makeHeader({{"V", 0x51}}, kVoltageDotSize);
    h.sessionNumber = number;
    h.dotsCount = records;
    setLogText(h.userName, "Racer1");
    QByteArray out = headerBytes(h);
    for (std::uint32_t i = 0; i < records; ++i) {
        QByteArray value;
        appendLe(value, 7.5f + static_cast<float>(i));
        out += recordBytes(i * 40, value, kVoltageDotSize);
    }
    return out;
}

// The CRC-32 a device reports for a stream.
inline quint32 crc32Of(const QByteArray& data)
{
    return static_cast<quint32>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

// Local times in these tests are those of a zone that puts its clocks forward: at 01:00 on
// 31 March 2024 London went to 02:00, so 01:00 to 01:59:59 that night never happened. Child
// processes (the Python oracle) inherit the zone.
inline void useZoneWithSummerTimeGap()
{
    qputenv("TZ", "Europe/London");
    tzset();
}
inline constexpr std::uint32_t kGapDate = 0x31032400;  // 31.03.2024
inline constexpr std::uint32_t kGapTime = 0x01300000;  // 01:30:00, inside the gap

#ifdef ZYR_LOGPEER_SCRIPT
// Has the independent Python peer rebuild the archive and the CSV twin of the bytes a device
// sent and compare them with ours; empty when they match, else what differs.
inline QString logPeerMismatch(const QByteArray& stream, const QString& sessionName, const QString& device,
                               const QString& archive, const QString& csv)
{
    QTemporaryDir dir;
    QFile bin(dir.filePath(QStringLiteral("session.bin")));
    if (!bin.open(QIODevice::WriteOnly) || bin.write(stream) != stream.size())
        return QStringLiteral("cannot write the stream");
    bin.close();
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(qEnvironmentVariable("ZYR_PYTHON", QStringLiteral("/usr/bin/python3")),
                 {QStringLiteral(ZYR_LOGPEER_SCRIPT), QStringLiteral("verify-stream"), bin.fileName(), sessionName, device,
                  archive, csv});
    if (!python.waitForFinished(120000))
        return QStringLiteral("the peer did not finish");
    if (python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0)
        return {};
    const QString output = QString::fromUtf8(python.readAll());
    return output.isEmpty() ? QStringLiteral("the peer failed without a word") : output;
}
#endif
