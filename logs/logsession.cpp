/*
 * Decodes a log session that arrives in chunks. appendData keeps a running CRC-32 of every byte,
 * fills the raw header, then cuts the remaining bytes into records of the header's logDotSize and
 * decodes each with decodeRecord. Once the public fullSessionSize is set, updateSessionDots fixes
 * how many records are kept, and further ones are ignored. At the end, checkIntegrity compares the
 * CRC and reports lost or missing data. Race dates come from BCD header fields read as local time,
 * with a time that the zone skips moved to the first instant after the gap.
 */
#include "logsession.h"

#include <QDebug>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Reads byte byteIndex (0 is the lowest) as two decimal digits: 0x25 gives 2 * 10 + 5 = 25.
// Nibbles above 9 are not rejected: 0x1A gives 10 + 10 = 20.
int bcd(std::uint32_t word, int byteIndex)
{
    const auto b = static_cast<int>((word >> (8 * byteIndex)) & 0xFFu);
    return (b >> 4) * 10 + (b & 0x0F);
}

// Scale 10^(e - 5) for each exponent code, as 32-bit float powers.
const std::array<float, 16>& logScales()
{
    // Filled once, on the first call. Index 5 gives scale 1, index 0 gives 1e-5 and index 15 gives
    // 1e10; the index is the high nibble of a type byte.
    static const std::array<float, 16> scales = [] {
        std::array<float, 16> s{};
        for (int e = 0; e < 16; ++e)
            s[static_cast<std::size_t>(e)] = std::pow(10.0f, static_cast<float>(e - 5));
        return s;
    }();
    return scales;
}

// Width of a value by type code; 0 for codes that carry no value.
constexpr std::array<std::size_t, 16> kTypeWidth = {0, 4, 8, 8, 4, 4, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0};

// memcpy lets p be unaligned; the bytes are taken in host order, which is little-endian only on a
// little-endian host.
template <typename T>
T readLe(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Why records of this header cannot be decoded as laid out; empty when they can.
QString layoutProblem(const LogHeader& h)
{
    // A zero record size is returned as the only problem, without the slot checks.
    if (h.logDotSize == 0)
        return QStringLiteral("record size is 0");
    QStringList problems;
    if (h.parametersCount > kLogMaxParameters)
        problems << QStringLiteral("%1 parameters announced, only %2 are described").arg(h.parametersCount).arg(kLogMaxParameters);
    // Five bytes of common data (the 32-bit time and the session byte) come before the values. For
    // example, slots of type float, uint16 and byte need 5 + 4 + 2 + 1 = 12 bytes.
    std::size_t need = 5;
    for (std::size_t i = 0; i < logParameterSlots(h); ++i)
        need += kTypeWidth[h.paramTypes[i] & 15u];
    if (need > h.logDotSize)
        problems << QStringLiteral("records need %1 bytes but are %2 bytes long; values that do not fit read as 0").arg(need).arg(h.logDotSize);
    return problems.join(QStringLiteral("; "));
}

// A wall-clock time that the local zone skips (clocks put forward) is not a valid QDateTime;
// a device clock that does not follow the change still logs it. Such a time stands for the
// first instant after the gap, the same wherever the race date is shown or used in a name.
QDateTime firstLocalTimeAfterGap(const QDate& date, const QTime& time)
{
    // The wall-clock fields read as UTC give a plain second count to compare local readings with;
    // offsetAt gives the zone's UTC offset at a real instant.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const auto offsetAt = [](qint64 instant) {
        return QDateTime::fromSecsSinceEpoch(instant, Qt::LocalTime).offsetFromUtc();
    };
    // Offsets two days before and after stand for each side of a gap. If the later one is not
    // larger, no forward change lies near this time and the result stays invalid.
    constexpr qint64 kAway = 2 * 86400;
    const int before = offsetAt(wall - kAway);
    const int after = offsetAt(wall + kAway);
    if (after <= before)
        return {};
    // The local time of lo lies before the gap, that of hi after it; find the instant the gap ends.
    qint64 lo = wall - after;
    qint64 hi = wall - before;
    // Bisection on whether an instant's local reading is past the wall time. With offsets +1h then
    // +2h and wall 02:30: lo = 00:30 UTC (local 01:30), hi = 01:30 UTC (local 03:30); it ends with
    // hi = 01:00 UTC, local 03:00.
    while (hi - lo > 1) {
        const qint64 mid = lo + (hi - lo) / 2;
        if (mid + offsetAt(mid) > wall)
            hi = mid;
        else
            lo = mid;
    }
    return QDateTime::fromSecsSinceEpoch(hi, Qt::LocalTime);
}

} // namespace

QDateTime bcdToDateTime(std::uint32_t date, std::uint32_t time)
{
    // Day, month and two-digit year sit in bytes 3, 2 and 1; the lowest byte is not read, and the
    // year is 2000 plus its two digits.
    const QDate d(2000 + bcd(date, 1), bcd(date, 2), bcd(date, 3));
    // Hours, minutes and seconds sit in bytes 3, 2 and 1; milliseconds are 0.
    const QTime t(bcd(time, 3), bcd(time, 2), bcd(time, 1), 0);
    if (!d.isValid() || !t.isValid())
        return {};
    const QDateTime local(d, t, Qt::LocalTime);
    // A valid date and time that still gives an invalid local QDateTime is one that the zone
    // skips.
    return local.isValid() ? local : firstLocalTimeAfterGap(d, t);
}

QDateTime LogSession::raceDateTime() const
{
    return bcdToDateTime(m_header.date, m_header.time);
}

void LogSession::appendData(const QByteArray& chunk)
{
    const auto length = static_cast<std::size_t>(chunk.size());
    // The CRC covers every byte of every chunk in arrival order, header and dropped data included,
    // so it can match the device's even when records were lost; checkIntegrity relies on this.
    m_crc32 = static_cast<std::uint32_t>(
        ::crc32_z(m_crc32, reinterpret_cast<const Bytef*>(chunk.constData()), length));

    const char* part = chunk.constData();
    std::size_t partLength = length;
    // The header may be split across chunks. m_bytesRead counts header bytes until it reaches
    // kLogHeaderSize, then also counts the bytes of kept records.
    if (m_bytesRead < kLogHeaderSize) {
        const auto missing = static_cast<std::size_t>(kLogHeaderSize - m_bytesRead);
        // Bytes are copied straight into the LogHeader object, so its memory layout has to match
        // the device's byte layout.
        auto* headerBytes = reinterpret_cast<char*>(&m_header);
        if (length < missing) {
            std::memcpy(headerBytes + m_bytesRead, part, length);
            m_bytesRead += length;
            qDebug().noquote() << QStringLiteral("HEADER: Bytes read: %1").arg(m_bytesRead);
            return;
        }
        std::memcpy(headerBytes + m_bytesRead, part, missing);
        m_bytesRead = kLogHeaderSize;
        part += missing;
        partLength -= missing;
        // Runs once, on the chunk that completes the header, before any record of that chunk is
        // cut.
        headerCompleted();
    }

    if (partLength == 0)
        return;
    // The session size may be set after the header arrived, so each chunk retries until the record
    // count is fixed.
    if (!m_sessionDotsKnown)
        updateSessionDots();

    const std::size_t dotSize = m_header.logDotSize;
    if (dotSize == 0) {
        qWarning().noquote() << QStringLiteral("Log record size is 0, record data dropped. Data size: %1").arg(partLength);
        m_droppedBytes += partLength;
        return;
    }
    // A chunk's record part is kept or dropped as a whole. With 20-byte records, a 50-byte part is
    // dropped entirely and counted in m_droppedBytes, so a record never spans chunks.
    if (partLength % dotSize != 0) {
        qWarning().noquote() << QStringLiteral("Not aligned log data!!! Data size: %1").arg(partLength);
        m_droppedBytes += partLength;
        return;
    }

    std::uint64_t count = partLength / dotSize;
    // Records beyond the announced count are discarded without being counted as dropped. For
    // example, with 98 of 100 held, a chunk of 5 records keeps 2.
    if (m_sessionDotsKnown) {
        const auto held = static_cast<std::uint64_t>(m_records.size());
        const std::uint64_t left = m_sessionDots > held ? m_sessionDots - held : 0;
        if (left == 0)
            return;
        if (count > left) {
            qDebug().noquote() << QStringLiteral("last dotsLeft = %1").arg(left);
            qDebug().noquote() << QStringLiteral("last recordsInPacket = %1").arg(count);
            count = left;
        }
    }

    // m_bytesRead grows only by kept records; discarded and dropped bytes are not added.
    for (std::uint64_t i = 0; i < count; ++i) {
        m_records.append(decodeRecord(part + i * dotSize));
        m_bytesRead += dotSize;
    }
}

void LogSession::headerCompleted()
{
    // Now that logDotSize is known the record count can be computed; if no size is set yet, this
    // only warns once and appendData retries on later chunks.
    updateSessionDots();
    qDebug().noquote() << QStringLiteral("Header read finished. Session: %1").arg(m_header.sessionNumber);
    qDebug().noquote() << QStringLiteral("fullSessionSize: %1").arg(fullSessionSize);
    qDebug().noquote() << QStringLiteral("User: %1 %2-%3")
                              .arg(QString::fromLocal8Bit(logText(m_header.userName)),
                                   QString::fromLocal8Bit(logText(m_header.country)))
                              .arg(m_header.num);
    qDebug().noquote() << QStringLiteral("LogSize: %1").arg(fullSessionSize);
    qDebug().noquote() << QStringLiteral("header log dots: %1").arg(m_header.dotsCount);
    if (m_header.dotsCount == kLogDotsNotComplete)
        qDebug().noquote() << QStringLiteral("this is not full log. LogSize: %1").arg(fullSessionSize);
    // Only logged: such records are still decoded, with the values that do not fit read as 0.
    if (const QString problem = layoutProblem(m_header); !problem.isEmpty())
        qWarning().noquote() << QStringLiteral("Log header of session %1 has an impossible record layout: %2")
                                    .arg(m_header.sessionNumber)
                                    .arg(problem);
}

// Until the device has announced the session size there is no record count to stop at:
// records are taken as they come rather than computed from a size below the header's.
void LogSession::updateSessionDots()
{
    // Without a size the count stays unknown, and appendData keeps every aligned record it
    // receives.
    if (fullSessionSize == 0) {
        if (!m_unknownSizeWarned) {
            qWarning().noquote() << QStringLiteral("Log data arrived before the session size was known");
            m_unknownSizeWarned = true;
        }
        return;
    }
    m_sessionDotsKnown = true;
    // For example, a size of 1536 + 100 * 20 with 20-byte records gives (3536 - 1536) / 20 = 100
    // records. A size below the header gives 0.
    if (m_header.logDotSize == 0 || fullSessionSize < kLogHeaderSize)
        m_sessionDots = 0;
    else
        m_sessionDots = (fullSessionSize - kLogHeaderSize) / m_header.logDotSize;
    // Room for the announced records up front; the size comes from the device, so only up to a bound.
    constexpr std::uint64_t kReserveLimit = 4u << 20;
    // Capped at 4u << 20 = 4194304 records, so a wrong size from the device cannot force a huge
    // allocation.
    m_records.reserve(static_cast<qsizetype>(std::min(m_sessionDots, kReserveLimit)));
}

LogRecord LogSession::decodeRecord(const char* data) const
{
    const std::size_t size = m_header.logDotSize;
    LogRecord record;
    // The common fields are read only when the record is long enough for them; shorter records
    // keep 0.
    if (size >= 4)
        record.common.time_ms = readLe<std::uint32_t>(data);
    if (size >= 5)
        record.common.sessionNumber = static_cast<std::uint8_t>(data[4]);

    const auto& scales = logScales();
    // One value per parameter slot, in slot order, so indices into data follow the header's
    // parameters even where a value reads as 0.
    const std::size_t valueCount = logParameterSlots(m_header);
    record.data.reserve(valueCount);
    std::size_t pos = 5;
    for (std::size_t i = 0; i < valueCount; ++i) {
        const std::uint8_t t = m_header.paramTypes[i];
        const unsigned code = t & 15u;
        // The low nibble picks the type, the high nibble the scale. Type byte 0x46 is a uint16
        // scaled by 10^(4 - 5) = 0.1, so raw 1234 becomes 123.4.
        const float s = scales[t >> 4];
        const std::size_t width = kTypeWidth[code];
        if (width == 0 || pos + width > size) {
            // Unknown codes carry no value; a value running past the record reads as the same neutral 0.
            record.data.emplace_back(std::int32_t{0});
            // pos still advances past a value that runs over the record; an unknown code has width
            // 0 and leaves pos unchanged.
            pos += width;
            continue;
        }
        const char* p = data + pos;
        pos += width;
        switch (code) {
        case 1:
            record.data.emplace_back(readLe<float>(p) * s);
            break;
        case 2:
            // 64-bit values are scaled in double and only then narrowed to float.
            record.data.emplace_back(static_cast<float>(static_cast<double>(readLe<std::uint64_t>(p)) * static_cast<double>(s)));
            break;
        case 3:
            record.data.emplace_back(static_cast<float>(static_cast<double>(readLe<std::int64_t>(p)) * static_cast<double>(s)));
            break;
        case 4:
            record.data.emplace_back(static_cast<float>(readLe<std::uint32_t>(p)) * s);
            break;
        case 5:
            record.data.emplace_back(static_cast<float>(readLe<std::int32_t>(p)) * s);
            break;
        case 6:
            record.data.emplace_back(static_cast<float>(readLe<std::uint16_t>(p)) * s);
            break;
        case 7:
            record.data.emplace_back(static_cast<float>(readLe<std::int16_t>(p)) * s);
            break;
        case 8: {
            // At most 255 * 10^10: truncation through 64 bits is exact and defined.
            const float product = static_cast<float>(static_cast<std::uint8_t>(*p)) * s;
            // Scaled, truncated toward zero, then wrapped to 0 to 255. Raw 200 with scale 10 gives
            // 2000, kept as 2000 & 0xFF = 208.
            record.data.emplace_back(static_cast<std::uint8_t>(static_cast<std::int64_t>(product) & 0xFF));
            break;
        }
        case 9:
            // Code 9 reads the byte as unsigned and keeps the scaled result as a float.
            record.data.emplace_back(static_cast<float>(static_cast<std::uint8_t>(*p)) * s);
            break;
        case 10:
            // Code 10 keeps the raw byte, without any scale.
            record.data.emplace_back(static_cast<std::byte>(*p));
            break;
        default:
            break;
        }
    }
    return record;
}

LogIntegrity LogSession::checkIntegrity(std::uint32_t deviceCrc32) const
{
    // A CRC mismatch is returned before any completeness test and hides it.
    if (m_crc32 != deviceCrc32)
        return LogIntegrity::CrcMismatch;
    const auto held = static_cast<std::uint64_t>(m_records.size());
    const bool headerMissing = m_bytesRead < kLogHeaderSize;
    // Missing records count only when a record count was announced; without fullSessionSize any
    // number of records passes.
    const bool recordsMissing = m_sessionDotsKnown && held < m_sessionDots;
    if (headerMissing || recordsMissing || m_droppedBytes > 0) {
        qWarning().noquote() << QStringLiteral("Log session %1 is incomplete: %2 of %3 records, %4 bytes of record data dropped%5")
                                    .arg(m_header.sessionNumber)
                                    .arg(held)
                                    .arg(m_sessionDotsKnown ? QString::number(m_sessionDots) : QStringLiteral("?"))
                                    .arg(m_droppedBytes)
                                    .arg(headerMissing ? QStringLiteral(", header incomplete") : QString());
        return LogIntegrity::Incomplete;
    }
    return LogIntegrity::Complete;
}
