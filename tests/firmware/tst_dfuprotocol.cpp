/*
 * Checks the Secure DFU helpers against exact bytes and exact texts. It covers request encoding,
 * the next device address, the write size for an MTU, the parsing of each kind of control-point
 * response, and the prefix CRC. Each response case pairs raw hex with the message the parser must
 * return, and an empty message means the value was accepted, so the wording of every error is part
 * of what is tested. Every accepted response here starts with 60, then the request's opcode, then
 * result 01. The prefix CRC is compared with zlib's crc32_z for prefixes asked for in any order.
 */
#include "dfuprotocol.h"

#include <QRandomGenerator>
#include <QTest>

#include <zlib.h>

namespace {

// fromHex skips characters that are not hex digits, so a typo in a case can silently shorten the
// bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The reference CRC-32 of the first n bytes, started from 0; for n = 0 it is 0.
std::uint32_t zlibCrc(const QByteArray& data, qsizetype n)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<z_size_t>(n)));
}

} // namespace

class TestDfuProtocol : public QObject {
    Q_OBJECT

private slots:
    void requests();
    void nextAddress_data();
    void nextAddress();
    void maxWriteSize_data();
    void maxWriteSize();
    void selectResponse_data();
    void selectResponse();
    void shortResponses_data();
    void shortResponses();
    void receipt_data();
    void receipt();
    void prefixCrcMatchesZlibInAnyOrder();
};

// Multi-byte arguments are encoded little-endian after the opcode and object type. For example,
// create of a data object with size 0x1000 gives 01 02 00 10 00 00.
void TestDfuProtocol::requests()
{
    QCOMPARE(dfu::selectRequest(dfu::ObjectType::Command), hex("0601"));
    QCOMPARE(dfu::selectRequest(dfu::ObjectType::Data), hex("0602"));
    QCOMPARE(dfu::createRequest(dfu::ObjectType::Data, 0x1000), hex("010200100000"));
    QCOMPARE(dfu::createRequest(dfu::ObjectType::Command, 0x89), hex("010189000000"));
    QCOMPARE(dfu::setPrnRequest(1), hex("0201000000"));
    QCOMPARE(dfu::executeRequest(), hex("04"));
}

// The successor is always written in upper case, even for lower-case input. Input in any other
// form than six colon-separated hex pairs is refused, and the error quotes it exactly.
void TestDfuProtocol::nextAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("error");
    QTest::newRow("plain") << "00:11:22:33:44:55" << "00:11:22:33:44:56" << QString();
    QTest::newRow("carry over a byte") << "00:11:22:33:44:FF" << "00:11:22:33:45:00" << QString();
    QTest::newRow("carry over several bytes") << "C0:11:22:FF:FF:FF" << "C0:11:23:00:00:00" << QString();
    QTest::newRow("lower case") << "aa:bb:cc:dd:ee:0f" << "AA:BB:CC:DD:EE:10" << QString();
    QTest::newRow("not an address") << "not an address" << QString() << "Invalid device address: \"not an address\"";
    QTest::newRow("empty") << "" << QString() << "Invalid device address: \"\"";
    QTest::newRow("five pairs") << "11:22:33:44:55" << QString() << "Invalid device address: \"11:22:33:44:55\"";
    QTest::newRow("no separators") << "C0FFEE000001" << QString() << "Invalid device address: \"C0FFEE000001\"";
    QTest::newRow("other separators") << "C0-FF-EE-00-00-01" << QString()
                                      << "Invalid device address: \"C0-FF-EE-00-00-01\"";
    QTest::newRow("not hexadecimal") << "C0:FF:EE:00:00:0G" << QString()
                                     << "Invalid device address: \"C0:FF:EE:00:00:0G\"";
    QTest::newRow("trailing blank") << "C0:FF:EE:00:00:01 " << QString()
                                    << "Invalid device address: \"C0:FF:EE:00:00:01 \"";
    // The all-zero address is refused as input, not only as a result.
    QTest::newRow("null address") << "00:00:00:00:00:00" << QString() << "Invalid device address: \"00:00:00:00:00:00\"";
    // Its successor would wrap round to the null address.
    QTest::newRow("last address") << "FF:FF:FF:FF:FF:FF" << QString() << "Invalid device address: \"FF:FF:FF:FF:FF:FF\"";
}

void TestDfuProtocol::nextAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, next);
    QFETCH(QString, error);
    // Filling out beforehand shows that nextAddress leaves it unchanged when it refuses the input.
    QString out = QStringLiteral("untouched");
    QCOMPARE(dfu::nextAddress(address, out), error);
    QCOMPARE(out, error.isEmpty() ? next : QStringLiteral("untouched"));
}

// A reported MTU gives MTU − 3 bytes per write. -1 and 0 count as not reported and fall back to
// 20, the size for the minimum MTU of 23.
void TestDfuProtocol::maxWriteSize_data()
{
    QTest::addColumn<int>("mtu");
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("not reported") << -1 << qsizetype{20};
    QTest::newRow("zero") << 0 << qsizetype{20};
    QTest::newRow("minimum") << 23 << qsizetype{20};
    QTest::newRow("100") << 100 << qsizetype{97};
    QTest::newRow("247") << 247 << qsizetype{244};
}

void TestDfuProtocol::maxWriteSize()
{
    QFETCH(int, mtu);
    QFETCH(qsizetype, size);
    QCOMPARE(dfu::maxWriteSize(mtu), size);
}

void TestDfuProtocol::selectResponse_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("error");
    QTest::addColumn<uint>("maxSize");
    QTest::addColumn<uint>("offset");
    QTest::addColumn<uint>("crc");
    // Little-endian fields: bytes 3–6 hold the maximum size 0x1000, bytes 7–10 the offset 0x120,
    // and bytes 11–14 the CRC 0x12345678. Bytes after the fifteenth are ignored.
    QTest::newRow("good") << hex("600601001000002001000078563412") << QString() << 0x1000u << 0x120u << 0x12345678u;
    QTest::newRow("longer than 15 bytes") << hex("600601001000002001000078563412ff") << QString() << 0x1000u
                                          << 0x120u << 0x12345678u;
    QTest::newRow("14 bytes") << hex("6006010010000020010000785634")
                              << "Select response incorrect size: 14 instead of 15" << 0u << 0u << 0u;
    QTest::newRow("empty") << QByteArray() << "Select response incorrect size: 0 instead of 15" << 0u << 0u << 0u;
    // A refusal is answered with the result alone: its code is the news, not its length.
    QTest::newRow("refused") << hex("600608") << "Select refused by the device: Operation not permitted (8)" << 0u
                             << 0u << 0u;
    // Result 11 carries one more byte, which the message reports as the code.
    QTest::newRow("refused, extended error") << hex("60060b05")
                                             << "Select refused by the device: Extended error (11), code 5" << 0u
                                             << 0u << 0u;
    // A failing result wins even at full length, so the other fields are never read.
    QTest::newRow("refused, 15 bytes") << hex("600608001000000000000000000000")
                                       << "Select refused by the device: Operation not permitted (8)" << 0u << 0u
                                       << 0u;
    // Two bytes cannot hold a result, so the size error is given rather than a refusal.
    QTest::newRow("two bytes") << hex("6006") << "Select response incorrect size: 2 instead of 15" << 0u << 0u << 0u;
    // The opcode byte is printed as a signed char, so ff appears as -1.
    QTest::newRow("wrong opcode, signed") << hex("60ff01001000000000000000000000")
                                          << "Select response incorrect header: -1 1 instead of 6 1" << 0u << 0u << 0u;
}

void TestDfuProtocol::selectResponse()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    dfu::SelectResponse r;
    QCOMPARE(dfu::parseSelectResponse(value, r), error);
    if (error.isEmpty()) {
        QFETCH(uint, maxSize);
        QFETCH(uint, offset);
        QFETCH(uint, crc);
        QCOMPARE(r.maxSize, maxSize);
        QCOMPARE(r.offset, offset);
        QCOMPARE(r.crc, crc);
    }
}

void TestDfuProtocol::shortResponses_data()
{
    QTest::addColumn<int>("kind"); // 0 create, 1 set PRN, 2 execute init, 3 execute data
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("create ok") << 0 << hex("600101") << QString();
    QTest::newRow("create short") << 0 << hex("6001") << "Create response incorrect size: 2 instead of 3";
    QTest::newRow("create refused") << 0 << hex("600104") << "Create refused by the device: Insufficient resources (4)";
    QTest::newRow("create refused, extended") << 0 << hex("60010b03")
                                              << "Create refused by the device: Extended error (11), code 3";
    QTest::newRow("create wrong opcode") << 0 << hex("600601") << "Create response incorrect header: 6 1 instead of 1 1";
    QTest::newRow("prn ok") << 1 << hex("600201") << QString();
    QTest::newRow("prn empty") << 1 << QByteArray() << "Set PRN response incorrect size: 0 instead of 3";
    // A wrong opcode for Set PRN or execute gets its own wording, unlike create's header message.
    QTest::newRow("prn wrong opcode") << 1 << hex("600401") << "Unexpected response for Set PRN command: 4";
    QTest::newRow("prn failed") << 1 << hex("600203") << "Set PRN command failed: Invalid parameter (3)";
    QTest::newRow("execute ok") << 2 << hex("600401") << QString();
    QTest::newRow("execute short") << 2 << hex("60") << "Execute response incorrect size: 1 instead of 3";
    QTest::newRow("execute wrong opcode") << 3 << hex("600201") << "Unexpected response for execute state: 2";
    // The same execute response is named after the object type: "Init packet" for a command object
    // and "Firmware" for a data object.
    QTest::newRow("init rejected") << 2 << hex("600405") << "Init packet rejected by the device: Invalid object (5)";
    QTest::newRow("init rejected, extended") << 2 << hex("60040b07")
                                             << "Init packet rejected by the device: Extended error (11), code 7";
    QTest::newRow("firmware rejected") << 3 << hex("600408")
                                       << "Firmware rejected by the device: Operation not permitted (8)";
    // A result code with no name is reported as "Unknown result" with its number.
    QTest::newRow("unknown result") << 3 << hex("600480")
                                    << "Firmware rejected by the device: Unknown result (128)";
}

void TestDfuProtocol::shortResponses()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    switch (kind) {
    case 0:
        QCOMPARE(dfu::checkCreateResponse(value), error);
        break;
    case 1:
        QCOMPARE(dfu::checkSetPrnResponse(value), error);
        break;
    default:
        QCOMPARE(dfu::checkExecuteResponse(value, kind == 2 ? dfu::ObjectType::Command : dfu::ObjectType::Data),
                 error);
        break;
    }
}

void TestDfuProtocol::receipt_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("error");
    // The offset 0x80 is in bytes 3–6 and the CRC 0xdeadbeef in bytes 7–10, both little-endian.
    QTest::newRow("good") << hex("60030180000000efbeadde") << QString();
    QTest::newRow("10 bytes") << hex("60030180000000efbead") << "Receipt incorrect size: 10 instead of 11";
    // Only a successful receipt header that is too short gives a size error. Any other value, even
    // a receipt with a failing result, is reported with every byte in colon-separated hex.
    QTest::newRow("one byte") << hex("60") << "Unexpected data in upload state: 60";
    QTest::newRow("other opcode") << hex("600601") << "Unexpected data in upload state: 60:06:01";
    QTest::newRow("failed result") << hex("60030a80000000efbeadde")
                                   << "Unexpected data in upload state: 60:03:0a:80:00:00:00:ef:be:ad:de";
}

void TestDfuProtocol::receipt()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    dfu::Receipt r;
    QCOMPARE(dfu::parseReceipt(value, r), error);
    if (error.isEmpty()) {
        QCOMPARE(r.offset, 0x80u);
        QCOMPARE(r.crc, 0xdeadbeefu);
    }
}

void TestDfuProtocol::prefixCrcMatchesZlibInAnyOrder()
{
    // 3·4096 + 77 = 12365 bytes: three 4096-byte blocks plus a tail, so the prefixes cross each
    // block boundary.
    QByteArray data(3 * 4096 + 77, Qt::Uninitialized);
    // The fixed seed makes the data and the random prefixes the same on every run.
    QRandomGenerator rng(7);
    for (char& c : data)
        c = static_cast<char>(rng.bounded(256));

    dfu::PrefixCrc crc;
    crc.reset(data);
    QCOMPARE(crc.crcOf(0), 0u);
    // Forward in packets, across marks, then back and forth.
    for (qsizetype n = 0; n <= data.size(); n += 128)
        QCOMPARE(crc.crcOf(static_cast<std::uint32_t>(n)), zlibCrc(data, n));
    // Starts at the whole buffer, then jumps back and forth over the boundaries, with 4096/4097
    // and 8191/8192 on either side of one, and ends near the start.
    const std::uint32_t jumps[] = {static_cast<std::uint32_t>(data.size()), 5, 8192, 8191, 4096, 12000, 0, 4097, 1};
    for (std::uint32_t n : jumps)
        QCOMPARE(crc.crcOf(n), zlibCrc(data, n));
    for (int i = 0; i < 200; ++i) {
        // bounded(size + 1) picks from 0 to the full length inclusive.
        const auto n = static_cast<std::uint32_t>(rng.bounded(static_cast<int>(data.size()) + 1));
        QCOMPARE(crc.crcOf(n), zlibCrc(data, n));
    }
    // A new buffer forgets the marks of the old one.
    const QByteArray other(5000, 'x');
    // The new buffer is shorter than the old one. Asking for 4500 and then 4096 shows that the
    // results come from the new bytes and not from values kept for the old buffer.
    crc.reset(other);
    QCOMPARE(crc.crcOf(4500), zlibCrc(other, 4500));
    QCOMPARE(crc.crcOf(4096), zlibCrc(other, 4096));
}

QTEST_GUILESS_MAIN(TestDfuProtocol)
#include "tst_dfuprotocol.moc"
