// libFuzzer target for the Secure DFU response parsers, the address arithmetic and the prefix
// CRC. Input: one selector byte, then the data.
//   0: the data as a notification of the control point, given to every response parser
//   1: the data as Latin-1 address text for nextAddress
//   2: the first half of the data as an object's bytes, the rest as a walk of prefix
//      lengths (2 bytes each) whose CRC-32 must equal zlib's
// A parser must accept only what it can read in full and say why it refuses anything else.
#include "dfuprotocol.h"

#include <QBluetoothAddress>
#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "DFU response fuzzer: %s\n", what);
        std::abort();
    }
}

std::uint32_t le32(QByteArrayView v, qsizetype pos)
{
    std::uint32_t out = 0;
    for (int i = 3; i >= 0; --i)
        out = (out << 8) | static_cast<std::uint8_t>(v[pos + i]);
    return out;
}

void responses(QByteArrayView value)
{
    const auto byte = [&value](qsizetype i) { return static_cast<std::uint8_t>(value[i]); };

    dfu::SelectResponse select;
    if (dfu::parseSelectResponse(value, select).isEmpty()) {
        check(value.size() >= dfu::kSelectResponseSize, "select accepted short");
        check(byte(1) == 0x06 && byte(2) == dfu::kResultSuccess, "select accepted a wrong header");
        check(select.maxSize == le32(value, 3) && select.offset == le32(value, 7) && select.crc == le32(value, 11),
              "select fields misread");
    }
    const bool shortHeaderOk = value.size() >= dfu::kShortResponseSize;
    if (dfu::checkCreateResponse(value).isEmpty())
        check(shortHeaderOk && byte(1) == 0x01 && byte(2) == dfu::kResultSuccess, "create accepted wrongly");
    if (dfu::checkSetPrnResponse(value).isEmpty())
        check(shortHeaderOk && byte(1) == 0x02 && byte(2) == dfu::kResultSuccess, "PRN accepted wrongly");
    for (const auto type : {dfu::ObjectType::Command, dfu::ObjectType::Data}) {
        if (dfu::checkExecuteResponse(value, type).isEmpty())
            check(shortHeaderOk && byte(1) == 0x04 && byte(2) == dfu::kResultSuccess, "execute accepted wrongly");
    }
    dfu::Receipt receipt;
    if (dfu::parseReceipt(value, receipt).isEmpty()) {
        check(value.size() >= dfu::kReceiptSize && byte(1) == 0x03 && byte(2) == dfu::kResultSuccess,
              "receipt accepted wrongly");
        check(receipt.offset == le32(value, 3) && receipt.crc == le32(value, 7), "receipt fields misread");
    }
}

void address(const QByteArray& data)
{
    const QString text = QString::fromLatin1(data);
    QString next;
    const QString error = dfu::nextAddress(text, next);
    if (!error.isEmpty()) {
        check(next.isEmpty(), "an address refused with a result");
        return;
    }
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    check(form.match(text).hasMatch(), "an address of another form accepted");
    check(form.match(next).hasMatch(), "a next address of another form");
    check(QBluetoothAddress(next).toUInt64() == QBluetoothAddress(text).toUInt64() + 1, "next is not plus one");
}

void prefixCrc(const QByteArray& data)
{
    const qsizetype half = data.size() / 2;
    const QByteArray object = data.left(half);
    const QByteArray walk = data.mid(half);
    dfu::PrefixCrc crc;
    crc.reset(object);
    for (qsizetype i = 0; i + 1 < walk.size(); i += 2) {
        const auto raw = static_cast<std::uint32_t>(static_cast<std::uint8_t>(walk[i])
                                                    | static_cast<std::uint8_t>(walk[i + 1]) << 8);
        const auto n = static_cast<std::uint32_t>(object.isEmpty() ? 0 : raw % (object.size() + 1));
        const auto expected = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(object.constData()), n));
        check(crc.crcOf(n) == expected, "prefix CRC differs from zlib");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    switch (data[0] % 3) {
    case 0:
        responses(bytes);
        break;
    case 1:
        address(bytes);
        break;
    default:
        prefixCrc(bytes);
        break;
    }
    return 0;
}
