/*
 * Unit tests for LogSession: how appendData builds the fixed-size header and fixed-size records
 * from arbitrary chunks, and how bytes are counted, dropped and folded into the running CRC-32.
 * They also cover how record values are decoded by type code and how the header's BCD date, time
 * and text fields are read. The helpers build a two-parameter header and records whose fields
 * follow their index (time 100*i ms, u16 i, f32 0.5*i), so every decoded record can be recognised.
 * Most tests set fullSessionSize through sessionFor before feeding data. They use
 * QTest::ignoreMessage for each warning or debug line the session is expected to log.
 */
#include "logsession.h"
#include "logtestutil.h"

#include <QTest>

#include <zlib.h>

#include <cmath>
#include <limits>

// Registers LogValue and its vector so that QTest data columns can carry expected decoded values.
Q_DECLARE_METATYPE(LogValue)
Q_DECLARE_METATYPE(std::vector<LogValue>)

namespace {

// Worked out: 4 + 1 + 2 + 4 = 11 bytes of fields, plus 1 of padding.
constexpr std::size_t kDot = 12; // time, session byte, u16, f32, padding

// Header with two parameters, U and T, and records of kDot bytes. twoValueRecord writes the values
// in the same order.
LogHeader twoValueHeader()
{
    return makeHeader({{"U", 0x46}, {"T", 0x51}}, kDot);
}

// The u16 and f32 are written little-endian after the common part, and recordBytes pads the record
// to kDot.
QByteArray twoValueRecord(std::uint32_t timeMs, std::uint16_t u, float t)
{
    QByteArray values;
    appendLe(values, u);
    appendLe(values, t);
    return recordBytes(timeMs, values, kDot);
}

// Record i has time 100*i ms, u16 i and f32 0.5*i. For example, records(2, 3) has times 200, 300
// and 400, following on from records(0, 2).
QByteArray records(int first, int count)
{
    QByteArray out;
    for (int i = first; i < first + count; ++i)
        out += twoValueRecord(static_cast<std::uint32_t>(100 * i), static_cast<std::uint16_t>(i), 0.5f * float(i));
    return out;
}

// zlib's CRC-32 of the whole buffer, started from 0. The session's CRC, built up chunk by chunk,
// must equal it.
std::uint32_t zlibCrc(const QByteArray& bytes)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
}

// fullSessionSize for a header plus recordCount records. For example, sessionFor(10) is
// kLogHeaderSize + 120, which makes sessionDots 10.
LogSession sessionFor(int recordCount)
{
    LogSession s;
    s.fullSessionSize = kLogHeaderSize + static_cast<std::uint64_t>(recordCount) * kDot;
    return s;
}

} // namespace

class TestLogSession : public QObject {
    Q_OBJECT

private slots:
    // The summer-time rows of bcdDateTime rely on the zone this selects.
    void initTestCase() { useZoneWithSummerTimeGap(); }
    void headerAssembly_data();
    void headerAssembly();
    void misalignedPartIsDroppedButCounted();
    void recordsBeyondSessionSizeAreDropped();
    void crcIndependentOfChunking();
    void decode_data();
    void decode();
    void impossibleLayoutsStayInsideTheRecord_data();
    void impossibleLayoutsStayInsideTheRecord();
    void zeroRecordSizeDoesNotDivide();
    void dataBeforeSessionSizeDoesNotWrap();
    void integrity();
    void bcdDateTime_data();
    void bcdDateTime();
    void textFieldsStopAtTheirWidth();
};

void TestLogSession::headerAssembly_data()
{
    // Each row feeds the header plus five 12-byte records in the listed chunks, and the row names
    // assume a 1536-byte header. In the first row, 200 + 1000 + 336 completes the header and the
    // last chunk also carries two records.
    QTest::addColumn<QList<int>>("chunks");
    QTest::addColumn<int>("expectedRecords");
    QTest::newRow("200+1000+336, two records with the last header bytes")
        << QList<int>{200, 1000, 336 + 2 * int(kDot)} << 2;
    QTest::newRow("exactly 1536 then three records") << QList<int>{1536, 3 * int(kDot)} << 3;
    QTest::newRow("exactly 1536 alone") << QList<int>{1536} << 0;
    QTest::newRow("one byte short") << QList<int>{1535} << 0;
    QTest::newRow("everything at once") << QList<int>{1536 + 5 * int(kDot)} << 5;
}

void TestLogSession::headerAssembly()
{
    QFETCH(QList<int>, chunks);
    QFETCH(int, expectedRecords);
    LogHeader h = twoValueHeader();
    for (std::size_t i = 0; i < h.reserved3.size(); ++i)
        h.reserved3[i] = static_cast<std::uint8_t>(i); // every byte must land where it belongs
    const QByteArray stream = headerBytes(h) + records(0, 5);

    LogSession s = sessionFor(10);
    qsizetype offset = 0;
    for (int n : chunks) {
        s.appendData(stream.mid(offset, n));
        offset += n;
    }
    const LogHeader got = s.header();
    // Only the header bytes actually delivered are compared. For "one byte short", 1535 bytes are
    // compared and bytesRead must be 1535.
    const qsizetype headerBytesSeen = std::min<qsizetype>(offset, qsizetype(kLogHeaderSize));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&got), headerBytesSeen), stream.left(headerBytesSeen));
    QCOMPARE(s.records().size(), expectedRecords);
    // bytesRead counts the header bytes plus whole accepted records, for example 1536 + 5*12 =
    // 1596 for "everything at once".
    QCOMPARE(s.bytesRead(), std::uint64_t(headerBytesSeen) + std::uint64_t(expectedRecords) * kDot);
    for (int i = 0; i < expectedRecords; ++i) {
        const LogRecord r = s.records().at(i);
        QCOMPARE(r.common.time_ms, std::uint32_t(100 * i));
        QCOMPARE(r.common.sessionNumber, std::uint8_t(7));
        QCOMPARE(r.data.size(), std::size_t(2));
        QCOMPARE(std::get<float>(r.data[1]), 0.5f * float(i));
    }
    // sessionDots is checked only once the full header has arrived, and sessionFor(10) makes it
    // 10.
    if (offset >= qsizetype(kLogHeaderSize))
        QCOMPARE(s.sessionDots(), std::uint64_t(10));
}

void TestLogSession::misalignedPartIsDroppedButCounted()
{
    LogSession s = sessionFor(10);
    s.appendData(headerBytes(twoValueHeader()));
    s.appendData(records(0, 2));
    const std::uint64_t before = s.bytesRead();
    const std::uint32_t crcBefore = s.crc32();

    QTest::ignoreMessage(QtWarningMsg, "Not aligned log data!!! Data size: 30");
    // kDot*5/2 = 30 bytes is two and a half records, not a multiple of 12. The whole chunk is
    // dropped, its two complete records included, yet it still enters the CRC and droppedBytes.
    s.appendData(records(2, 3).left(int(kDot * 5 / 2)));
    QCOMPARE(s.bytesRead(), before);
    QCOMPARE(s.records().size(), 2);
    QVERIFY(s.crc32() != crcBefore);
    QCOMPARE(s.droppedBytes(), std::uint64_t(30));

    s.appendData(records(2, 1)); // later aligned chunks are still taken
    QCOMPARE(s.records().size(), 3);
}

void TestLogSession::recordsBeyondSessionSizeAreDropped()
{
    LogSession s = sessionFor(10);
    s.appendData(headerBytes(twoValueHeader()));
    // With room for 10 records and 12 in the packet, the session logs both counts and keeps the
    // first 10, times 0 to 900.
    QTest::ignoreMessage(QtDebugMsg, "last dotsLeft = 10");
    QTest::ignoreMessage(QtDebugMsg, "last recordsInPacket = 12");
    s.appendData(records(0, 12));
    QCOMPARE(s.records().size(), 10);
    QCOMPARE(s.records().last().common.time_ms, std::uint32_t(900));
    QCOMPARE(s.bytesRead(), kLogHeaderSize + 10 * kDot);

    const std::uint32_t crc = s.crc32();
    // Once the session is full, further records still change the CRC but are neither kept nor
    // counted as dropped.
    s.appendData(records(12, 2));
    QCOMPARE(s.records().size(), 10);
    QVERIFY(s.crc32() != crc);
    QCOMPARE(s.droppedBytes(), std::uint64_t(0)); // surplus records are not a loss
}

void TestLogSession::crcIndependentOfChunking()
{
    // The standard check value of CRC-32, fed in pieces.
    LogSession check;
    // The empty piece must leave the CRC unchanged.
    for (const char* piece : {"1", "2345", "", "6789"})
        check.appendData(QByteArray(piece));
    QCOMPARE(check.crc32(), 0xCBF43926u);

    // Header, ten records and 7 stray bytes, 1536 + 120 + 7 = 1663 bytes. Steps from 1 byte to
    // more than the whole stream cut it at many different points, most of them misaligned.
    const QByteArray stream = headerBytes(twoValueHeader()) + records(0, 10) + QByteArray(7, 'z');
    const std::uint32_t whole = zlibCrc(stream);
    // Misaligned pieces log warnings, so a no-op handler silences them until the previous handler
    // is restored.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    for (int step : {1, 3, 20, 244, 1536, 5000}) {
        LogSession s = sessionFor(10);
        for (qsizetype at = 0; at < stream.size(); at += step)
            s.appendData(stream.mid(at, step));
        QCOMPARE(s.crc32(), whole);
    }
    qInstallMessageHandler(previous);
}

void TestLogSession::decode_data()
{
    QTest::addColumn<QByteArray>("types");
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<std::vector<LogValue>>("expected");

    // Encodes any value little-endian into a byte array of its own.
    auto le = [](auto v) {
        QByteArray b;
        appendLe(b, v);
        return b;
    };
    using V = std::vector<LogValue>;
    // The float rows show scaling by 10^(exponent-5): 1234 with exponent 4 gives 123.4, 1.5 with
    // exponent 6 gives 15, and 3 with exponent 15 gives 3e10.
    QTest::newRow("u16 exponent 4") << QByteArray("\x46") << le(std::uint16_t(1234)) << V{123.4f};
    // 250 scaled by 10^-2 is 2.5, and the u8 result keeps 2.
    QTest::newRow("u8 truncated, exponent 3") << QByteArray("\x38") << le(std::uint8_t(250)) << V{std::uint8_t(2)};
    QTest::newRow("u8 keeps the low 8 bits") << QByteArray("\x68") << le(std::uint8_t(200)) << V{std::uint8_t(208)};
    QTest::newRow("raw byte, then next value one byte on")
        << QByteArray("\x5A\x46") << le(std::uint8_t(0xAB)) + le(std::uint16_t(1234)) << V{std::byte{0xAB}, 123.4f};
    QTest::newRow("i16 of 0xFFFF") << QByteArray("\x57") << le(std::uint16_t(0xFFFF)) << V{-1.0f};
    QTest::newRow("u16 of 0xFFFF") << QByteArray("\x56") << le(std::uint16_t(0xFFFF)) << V{65535.0f};
    // Unknown codes decode as i32 0 and consume no bytes, so the two u16 values are still read,
    // for the third and eighth parameters.
    QTest::newRow("unknown codes take no bytes")
        << QByteArray("\x50\x5B\x46\x5F\x5C\x5D\x5E\x56", 8) << le(std::uint16_t(1234)) + le(std::uint16_t(9))
        << V{std::int32_t(0), std::int32_t(0), 123.4f, std::int32_t(0), std::int32_t(0), std::int32_t(0),
             std::int32_t(0), 9.0f};
    QTest::newRow("f32 exponent 6") << QByteArray("\x61") << le(1.5f) << V{15.0f};
    // The largest u64 converted to float rounds up to 2^64.
    QTest::newRow("u64 through double") << QByteArray("\x52") << le(std::uint64_t(0xFFFFFFFFFFFFFFFFull))
                                        << V{18446744073709551616.0f};
    QTest::newRow("i64 exponent 6") << QByteArray("\x63") << le(std::int64_t(-5)) << V{-50.0f};
    // 4000000001 has no exact float, so the nearest one, 4000000000, is expected.
    QTest::newRow("u32 as float") << QByteArray("\x54") << le(std::uint32_t(4000000001u)) << V{4000000000.0f};
    QTest::newRow("i32 exponent 7") << QByteArray("\x75") << le(std::int32_t(-7)) << V{-700.0f};
    QTest::newRow("u8 as float, exponent 0") << QByteArray("\x09") << le(std::uint8_t(200)) << V{200.0f * 0.00001f};
    QTest::newRow("exponent 15") << QByteArray("\xF6") << le(std::uint16_t(3)) << V{3e10f};
}

void TestLogSession::decode()
{
    QFETCH(QByteArray, types);
    QFETCH(QByteArray, values);
    QFETCH(std::vector<LogValue>, expected);
    // Each row's header holds just its type codes. The record size is 5 bytes of common part, plus
    // the values, plus 2 spare bytes.
    LogHeader h{};
    h.parametersCount = static_cast<std::uint8_t>(types.size());
    std::memcpy(h.paramTypes.data(), types.constData(), static_cast<std::size_t>(types.size()));
    h.logDotSize = static_cast<std::uint8_t>(5 + values.size() + 2);
    LogSession s;
    s.setHeader(h);
    const QByteArray record = recordBytes(4321, values, h.logDotSize);
    // decodeRecord is called directly on one record's bytes, without going through appendData.
    const LogRecord r = s.decodeRecord(record.constData());
    QCOMPARE(r.common.time_ms, 4321u);
    QCOMPARE(r.data.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The alternative is compared on its own, so a wrong type is reported separately from a
        // wrong value.
        QCOMPARE(r.data[i].index(), expected[i].index());
        QVERIFY2(r.data[i] == expected[i], qPrintable(QStringLiteral("value %1").arg(i)));
    }
}

void TestLogSession::impossibleLayoutsStayInsideTheRecord_data()
{
    QTest::addColumn<int>("dotSize");
    QTest::addColumn<int>("parametersCount");
    QTest::addColumn<QByteArray>("types");
    QTest::addColumn<int>("fitting"); // values read from the record; the rest read as i32 0

    QTest::newRow("f32 runs past the record") << 8 << 1 << QByteArray("\x51") << 0;
    // 20 bytes hold the 5-byte common part and one 8-byte u64 (13 bytes), but not a second one
    // (21).
    QTest::newRow("second u64 runs past") << 20 << 2 << QByteArray("\x52\x52") << 1;
    // After a value that did not fit, later values read as i32 0 as well, even a smaller one that
    // would fit.
    QTest::newRow("a smaller value after one that did not fit") << 8 << 2 << QByteArray("\x51\x59") << 0;
    QTest::newRow("record shorter than its common part") << 3 << 1 << QByteArray("\x59") << 0;
    // 255 parameters are declared but only 32 type codes are given. Decoding yields 32 values, all
    // of which fit in 5 + 32 bytes of the 200.
    QTest::newRow("255 parameters, only 32 described") << 200 << 255 << QByteArray(32, '\x59') << 32;
}

void TestLogSession::impossibleLayoutsStayInsideTheRecord()
{
    QFETCH(int, dotSize);
    QFETCH(int, parametersCount);
    QFETCH(QByteArray, types);
    QFETCH(int, fitting);
    LogHeader h{};
    h.logDotSize = static_cast<std::uint8_t>(dotSize);
    h.parametersCount = static_cast<std::uint8_t>(parametersCount);
    std::memcpy(h.paramTypes.data(), types.constData(), static_cast<std::size_t>(types.size()));

    // Each record in its own heap block of exactly dotSize bytes, so a read beyond it is caught.
    QByteArray stream(dotSize * 2, '\x01');
    LogSession s;
    // Room for exactly the two records, so both are kept when the stream is fed below.
    s.fullSessionSize = kLogHeaderSize + 2u * static_cast<std::uint64_t>(dotSize);
    // The header's layout warning is expected when the header goes in.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Log header of session 0 has an impossible record layout: .+"));
    s.appendData(headerBytes(h));
    for (int i = 0; i < 2; ++i) {
        auto exact = std::make_unique<char[]>(static_cast<std::size_t>(dotSize));
        std::memcpy(exact.get(), stream.constData() + i * dotSize, static_cast<std::size_t>(dotSize));
        const LogRecord r = s.decodeRecord(exact.get());
        // The value count is capped at 32, whatever parametersCount says.
        QCOMPARE(r.data.size(), std::min<std::size_t>(std::size_t(parametersCount), 32));
        for (std::size_t v = 0; v < r.data.size(); ++v) {
            if (int(v) < fitting)
                QVERIFY(!std::holds_alternative<std::int32_t>(r.data[v]));
            else
                QVERIFY(r.data[v] == LogValue(std::int32_t(0)));
        }
        // With fewer than 5 bytes the common part does not fit, so the session number reads 0
        // rather than a record byte's 1.
        if (dotSize < 5)
            QCOMPARE(r.common.sessionNumber, std::uint8_t(0));
    }
    // Even with an impossible layout, appendData still stores both records.
    s.appendData(stream);
    QCOMPARE(s.records().size(), 2);
}

void TestLogSession::zeroRecordSizeDoesNotDivide()
{
    LogHeader h = twoValueHeader();
    // A zero record size must give sessionDots 0 rather than a division by zero.
    h.logDotSize = 0;
    LogSession s = sessionFor(10);
    QTest::ignoreMessage(QtWarningMsg, "Log header of session 7 has an impossible record layout: record size is 0");
    s.appendData(headerBytes(h));
    QCOMPARE(s.sessionDots(), std::uint64_t(0));
    QTest::ignoreMessage(QtWarningMsg, "Log record size is 0, record data dropped. Data size: 24");
    // Both 12-byte records, 24 bytes, are dropped and counted.
    s.appendData(records(0, 2));
    QCOMPARE(s.records().size(), 0);
    QCOMPARE(s.droppedBytes(), std::uint64_t(24));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Log session 7 is incomplete: 0 of 0 records, 24 bytes.*"));
    // Checking against the session's own CRC shows that dropped data alone makes the session
    // Incomplete.
    QCOMPARE(s.checkIntegrity(s.crc32()), LogIntegrity::Incomplete);
}

void TestLogSession::dataBeforeSessionSizeDoesNotWrap()
{
    LogSession s; // the read status with the size has not come yet
    QTest::ignoreMessage(QtWarningMsg, "Log data arrived before the session size was known");
    // Without a size, the records are still kept after the warning, and sessionDots stays 0.
    s.appendData(headerBytes(twoValueHeader()) + records(0, 3));
    QCOMPARE(s.records().size(), 3);
    QCOMPARE(s.sessionDots(), std::uint64_t(0));

    // Room for 4 records with 3 already in, so only 1 of the next 3 is taken.
    s.fullSessionSize = kLogHeaderSize + 4 * kDot;
    QTest::ignoreMessage(QtDebugMsg, "last dotsLeft = 1");
    QTest::ignoreMessage(QtDebugMsg, "last recordsInPacket = 3");
    s.appendData(records(3, 3));
    QCOMPARE(s.sessionDots(), std::uint64_t(4));
    QCOMPARE(s.records().size(), 4);

    // A size below the header's is not a huge count either.
    LogSession tiny;
    tiny.fullSessionSize = 100;
    // Unlike an unknown size, a size too small for the header keeps no records at all.
    tiny.appendData(headerBytes(twoValueHeader()) + records(0, 2));
    QCOMPARE(tiny.sessionDots(), std::uint64_t(0));
    QCOMPARE(tiny.records().size(), 0);
}

void TestLogSession::integrity()
{
    const QByteArray stream = headerBytes(twoValueHeader()) + records(0, 10);
    LogSession good = sessionFor(10);
    good.appendData(stream);
    QCOMPARE(good.checkIntegrity(zlibCrc(stream)), LogIntegrity::Complete);
    // Flipping the lowest bit of the expected CRC gives CrcMismatch for an otherwise complete
    // session.
    QCOMPARE(good.checkIntegrity(zlibCrc(stream) ^ 1u), LogIntegrity::CrcMismatch);

    // The device's CRC covers the misaligned bytes too, so the CRC alone would call this good.
    LogSession lossy = sessionFor(10);
    // Header and 4 records go in aligned. Then 35 bytes (3 records less one) and the remaining 37
    // bytes (3 records plus one) are both dropped: 35 + 37 = 72 bytes, leaving 4 of 10 records.
    lossy.appendData(stream.left(qsizetype(kLogHeaderSize) + 4 * qsizetype(kDot)));
    QTest::ignoreMessage(QtWarningMsg, "Not aligned log data!!! Data size: 35");
    QTest::ignoreMessage(QtWarningMsg, "Not aligned log data!!! Data size: 37");
    lossy.appendData(stream.mid(qsizetype(kLogHeaderSize) + 4 * qsizetype(kDot), 3 * qsizetype(kDot) - 1));
    lossy.appendData(stream.mid(qsizetype(kLogHeaderSize) + 7 * qsizetype(kDot) - 1));
    QCOMPARE(lossy.crc32(), zlibCrc(stream));
    QTest::ignoreMessage(QtWarningMsg, "Log session 7 is incomplete: 4 of 10 records, 72 bytes of record data dropped");
    QCOMPARE(lossy.checkIntegrity(zlibCrc(stream)), LogIntegrity::Incomplete);

    LogSession shortened = sessionFor(12); // the device announced more than it sent
    shortened.appendData(stream);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Log session 7 is incomplete: 10 of 12 records.*"));
    // Data and CRC agree, yet 10 of 12 announced records still makes the session Incomplete.
    QCOMPARE(shortened.checkIntegrity(zlibCrc(stream)), LogIntegrity::Incomplete);
}

void TestLogSession::bcdDateTime_data()
{
    // The row data treat the date word as BCD day, month and year from the high byte down, and the
    // time word as hours, minutes and seconds. The lowest byte of each is ignored.
    QTest::addColumn<uint>("date");
    QTest::addColumn<uint>("time");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("14 Dec 2024 10:30:45") << 0x14122400u << 0x10304500u
                                          << QDateTime(QDate(2024, 12, 14), QTime(10, 30, 45), Qt::LocalTime);
    QTest::newRow("byte 0 ignored") << 0x010100FFu << 0x235959FFu
                                    << QDateTime(QDate(2000, 1, 1), QTime(23, 59, 59), Qt::LocalTime);
    // A zero date, an hour of 25 and a 30th of February all give an invalid QDateTime.
    QTest::newRow("date word 0") << 0u << 0x10304500u << QDateTime();
    QTest::newRow("hour 25") << 0x14122400u << 0x25000000u << QDateTime();
    QTest::newRow("30 February") << 0x30022400u << 0u << QDateTime();
    // BCD nibbles are not range-checked: the year byte 0xFA counts as 15*10 + 10 = 160.
    QTest::newRow("nibble above 9") << 0x1412FA00u << 0u << QDateTime(QDate(2160, 12, 14), QTime(0, 0), Qt::LocalTime);
    // The clocks went from 01:00 GMT to 02:00 BST: a time in between is the first one after it.
    const QDateTime gapEnd(QDate(2024, 3, 31), QTime(2, 0), Qt::LocalTime);
    QTest::newRow("summer-time gap") << kGapDate << kGapTime << gapEnd;
    QTest::newRow("first second of the gap") << kGapDate << 0x01000000u << gapEnd;
    QTest::newRow("last second of the gap") << kGapDate << 0x01595900u << gapEnd;
    QTest::newRow("last second before the gap") << kGapDate << 0x00595900u
                                                << QDateTime(QDate(2024, 3, 31), QTime(0, 59, 59), Qt::LocalTime);
    QTest::newRow("end of the gap") << kGapDate << 0x02000000u << gapEnd;
    // A repeated autumn hour is not an error, because only the wall-clock date and time are
    // compared below.
    QTest::newRow("hour that autumn repeats") << 0x27102400u << 0x01300000u
                                             << QDateTime(QDate(2024, 10, 27), QTime(1, 30), Qt::LocalTime);
}

void TestLogSession::bcdDateTime()
{
    QFETCH(uint, date);
    QFETCH(uint, time);
    QFETCH(QDateTime, expected);
    const QDateTime got = bcdToDateTime(date, time);
    // Invalid rows check validity only.
    QCOMPARE(got.isValid(), expected.isValid());
    if (expected.isValid()) {
        // Wall-clock time: in the hour that autumn repeats either instant is right.
        QCOMPARE(got.date(), expected.date());
        QCOMPARE(got.time(), expected.time());
        QCOMPARE(got.timeSpec(), Qt::LocalTime);
    }
    // The same date and time placed in a header must give raceDateTime equal to what bcdToDateTime
    // returned.
    LogSession s;
    LogHeader h{};
    h.date = date;
    h.time = time;
    s.setHeader(h);
    QCOMPARE(s.raceDateTime(), got);
}

void TestLogSession::textFieldsStopAtTheirWidth()
{
    LogHeader h{};
    // 40 characters written into userName come back as only 32.
    setLogText(h.userName, QByteArray(40, 'u'));
    setLogText(h.country, "GBRX");
    h.num = 0x3131; // "11" if a text ran on into it
    QCOMPARE(logText(h.userName), QByteArray(32, 'u'));
    QCOMPARE(logText(h.country), QByteArray("GBRX"));
    // Writing a shorter text after a longer one clears the rest of the field, so nothing of "RX"
    // remains after "GB".
    setLogText(h.country, "GB");
    QCOMPARE(logText(h.country), QByteArray("GB"));
    QCOMPARE(h.country[2], '\0');
}

QTEST_GUILESS_MAIN(TestLogSession)
#include "tst_logsession.moc"
