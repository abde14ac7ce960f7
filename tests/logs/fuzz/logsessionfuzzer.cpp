// The log session decoder fed in arbitrary chunks, and the writers of what it decoded.
//
// Input: byte 0 flags (bit 0: the session size is announced before the data, bit 1: as a
// u32 from bytes 1-4, else as the stream's own length), byte 5 the number n of chunk sizes
// (0 to 15), then n u16 sizes, then the stream, cut into chunks by the sizes in turn (a size
// of 0 counts as 1; without sizes the stream is one chunk).
//
// What must hold for any stream and any cut: the CRC is that of the whole stream; the header
// is its first 1536 bytes; no more records than announced, each with one value per described
// parameter; bytes taken add up; the metadata reads back as the header; data.json and the CSV
// text have one entry or line per record; the file name reads back as the session's.
#include "logfiles.h"
#include "logfuzzcheck.h"

#include <QtGlobal>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16
           | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone with a summer-time gap, so race dates in it go through that path too.
    setenv("TZ", "Europe/London", 1);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const std::uint8_t flags = data[0];
    const std::size_t sizeCount = data[5] % 16u;
    std::size_t at = 6;
    if (size < at + 2 * sizeCount)
        return 0;
    QList<std::size_t> sizes;
    for (std::size_t i = 0; i < sizeCount; ++i, at += 2)
        sizes.append(std::max<std::size_t>(1, data[at] | static_cast<std::size_t>(data[at + 1]) << 8));
    const QByteArray stream(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(size - at));

    LogSession session;
    if (flags & 1)
        session.fullSessionSize = (flags & 2) ? le32(data + 1) : static_cast<std::uint64_t>(stream.size());
    qsizetype pos = 0;
    for (int i = 0; pos < stream.size(); ++i) {
        const auto n = sizes.isEmpty() ? stream.size() : static_cast<qsizetype>(sizes[i % sizes.size()]);
        session.appendData(stream.mid(pos, n));
        pos += n;
    }

    const auto crc = static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(stream.constData()), static_cast<std::size_t>(stream.size())));
    if (session.crc32() != crc)
        logfuzz::fail("the CRC depends on how the stream was cut");

    const LogHeader h = session.header();
    const auto headerLength = std::min<qsizetype>(stream.size(), static_cast<qsizetype>(kLogHeaderSize));
    if (std::memcmp(&h, stream.constData(), static_cast<std::size_t>(headerLength)) != 0)
        logfuzz::fail("the header is not the stream's first bytes");

    const QList<LogRecord> records = session.records();
    const auto recordCount = static_cast<std::uint64_t>(records.size());
    if (session.fullSessionSize != 0 && recordCount > session.sessionDots())
        logfuzz::fail("more records than announced");
    if (recordCount > 0 && stream.size() < static_cast<qsizetype>(kLogHeaderSize))
        logfuzz::fail("records without a header");
    if (session.bytesRead() != static_cast<std::uint64_t>(headerLength) + recordCount * h.logDotSize)
        logfuzz::fail("bytes taken do not add up");
    for (const LogRecord& r : records) {
        if (r.data.size() != logParameterSlots(h))
            logfuzz::fail("a record without one value per parameter");
    }

    logfuzz::expectRoundTrip(h);

    const nlohmann::json dataJson = nlohmann::json::parse(logDataText(records));
    if (!dataJson.is_array() || dataJson.size() != recordCount)
        logfuzz::fail("data.json does not hold one entry per record");

    std::string csv;
    writeLogCsvBody(session, [&csv](std::string_view piece) { csv.append(piece); });
    if (static_cast<std::uint64_t>(std::count(csv.begin(), csv.end(), '\n')) != 4 + recordCount)
        logfuzz::fail("the CSV text does not hold one line per record");

    session.sessionName = QStringLiteral("Dev:1");
    const auto name = parseLogFileName(logFileBaseName(session) + QLatin1String(kLogArchiveExtension), session.sessionName);
    if (!name || name->session != h.sessionNumber || name->unfinished != (h.dotsCount == kLogDotsNotComplete) || name->copy != 1)
        logfuzz::fail("the file name does not read back as the session's");
    return 0;
}
