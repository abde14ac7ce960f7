/*
 * Builds and checks the control-point messages of a DFU transfer over BLE, and keeps a CRC-32 of
 * any prefix of the data being sent. Requests are an opcode byte, for most an object type byte,
 * and then little-endian 32-bit values. A response's byte 1 is checked against the opcode it
 * answers and byte 2 holds the result, with fields read little-endian from byte 3. Each check
 * returns an empty string on success and an error text otherwise, and fills its out-parameter only
 * on success. PrefixCrc keeps a running CRC plus a saved value every kMarkSpacing bytes, so asking
 * for a shorter prefix restarts from the nearest mark instead of from the start.
 */
#include "dfuprotocol.h"

#include <QBluetoothAddress>
#include <QRegularExpression>

#include <zlib.h>

#include <algorithm>

namespace dfu {

namespace {

std::uint8_t byteAt(QByteArrayView v, qsizetype i)
{
    // The byte is read as unsigned, so shifts and comparisons see values from 0 to 255.
    return static_cast<std::uint8_t>(v[i]);
}

// Bytes put into error texts are shown as signed decimal numbers.
QString signedByte(QByteArrayView v, qsizetype i)
{
    // For example, the byte 0xFF is shown as -1.
    return QString::number(static_cast<std::int8_t>(byteAt(v, i)));
}

std::uint32_t le32(QByteArrayView v, qsizetype pos)
{
    // Least significant byte first: the bytes 01 02 03 04 give 0x04030201.
    return static_cast<std::uint32_t>(byteAt(v, pos))
        | static_cast<std::uint32_t>(byteAt(v, pos + 1)) << 8
        | static_cast<std::uint32_t>(byteAt(v, pos + 2)) << 16
        | static_cast<std::uint32_t>(byteAt(v, pos + 3)) << 24;
}

void appendLe32(QByteArray& out, std::uint32_t value)
{
    // Appends four bytes, lowest first, so 0x12345678 becomes 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xFFu));
}

QString sizeError(const char* what, qsizetype got, qsizetype want)
{
    return QStringLiteral("%1 response incorrect size: %2 instead of %3")
        .arg(QLatin1String(what)).arg(got).arg(want);
}

QString resultName(std::uint8_t result)
{
    switch (result) {
    case 0x00: return QStringLiteral("Invalid opcode");
    case 0x02: return QStringLiteral("Opcode not supported");
    case 0x03: return QStringLiteral("Invalid parameter");
    case 0x04: return QStringLiteral("Insufficient resources");
    case 0x05: return QStringLiteral("Invalid object");
    case 0x07: return QStringLiteral("Unsupported type");
    case 0x08: return QStringLiteral("Operation not permitted");
    case 0x0A: return QStringLiteral("Operation failed");
    case kResultExtendedError: return QStringLiteral("Extended error");
    default: return QStringLiteral("Unknown result");
    }
}

// "<name> (<n>)", with the extended error code when the device sent one.
QString resultText(QByteArrayView v)
{
    const std::uint8_t result = byteAt(v, 2);
    QString text = QStringLiteral("%1 (%2)").arg(resultName(result)).arg(result);
    // Byte 3 is read only when the response has one.
    if (result == kResultExtendedError && v.size() > 3)
        text += QStringLiteral(", code %1").arg(byteAt(v, 3));
    return text;
}

} // namespace

qsizetype maxWriteSize(int mtu)
{
    // An MTU below kMinimumAttMtu counts as that minimum, so the result never falls below
    // kMinimumAttMtu minus the write header.
    return std::max(mtu, kMinimumAttMtu) - kAttWriteHeaderSize;
}

QString nextAddress(const QString& address, QString& next)
{
    // Strictly the form the link gives; QBluetoothAddress would also take other spellings.
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    constexpr quint64 kLast = (quint64{1} << 48) - 1;
    // An address that fails the pattern is still converted here, but it is rejected below before
    // value is used.
    const quint64 value = QBluetoothAddress(address).toUInt64();
    // Neither the null address nor the one before it (whose successor wraps to null) is a
    // device's.
    if (!form.match(address).hasMatch() || value == 0 || value == kLast)
        return QStringLiteral("Invalid device address: \"%1\"").arg(address);
    // The carry moves into the next byte, so AA:BB:CC:DD:EE:FF becomes AA:BB:CC:DD:EF:00.
    next = QBluetoothAddress(value + 1).toString();
    // An empty string means success with `next` set; on an error `next` is left untouched.
    return {};
}

QByteArray selectRequest(ObjectType type)
{
    QByteArray r;
    r.append(static_cast<char>(Opcode::Select));
    r.append(static_cast<char>(type));
    return r;
}

QByteArray createRequest(ObjectType type, std::uint32_t size)
{
    QByteArray r;
    r.append(static_cast<char>(Opcode::Create));
    r.append(static_cast<char>(type));
    // Select and create both carry the object type second; create then adds the size as four
    // little-endian bytes, six bytes in all.
    appendLe32(r, size);
    return r;
}

QByteArray setPrnRequest(std::uint32_t value)
{
    QByteArray r;
    r.append(static_cast<char>(Opcode::SetPrn));
    appendLe32(r, value);
    return r;
}

QByteArray executeRequest()
{
    // Execute is the opcode byte alone.
    return QByteArray(1, static_cast<char>(Opcode::Execute));
}

QString parseSelectResponse(QByteArrayView value, SelectResponse& out)
{
    // A refused select is a 3-byte response (4 with an extended error): its result tells why.
    if (value.size() >= kShortResponseSize && byteAt(value, 1) == static_cast<std::uint8_t>(Opcode::Select)
        && byteAt(value, 2) != kResultSuccess)
        return QStringLiteral("Select refused by the device: %1").arg(resultText(value));
    if (value.size() < kSelectResponseSize)
        return QStringLiteral("Select response incorrect size: %1 instead of 15").arg(value.size());
    // A full-size response can still answer a different opcode, so the header is checked again
    // here.
    if (byteAt(value, 1) != static_cast<std::uint8_t>(Opcode::Select) || byteAt(value, 2) != kResultSuccess)
        return QStringLiteral("Select response incorrect header: %1 %2 instead of 6 1")
            .arg(signedByte(value, 1), signedByte(value, 2));
    // Fields at bytes 3, 7 and 11, each four bytes little-endian: the maximum object size, the
    // current offset and the CRC.
    out.maxSize = le32(value, 3);
    out.offset = le32(value, 7);
    out.crc = le32(value, 11);
    return {};
}

QString checkCreateResponse(QByteArrayView value)
{
    if (value.size() < kShortResponseSize)
        return sizeError("Create", value.size(), kShortResponseSize);
    // The opcode is checked before the result, so an answer to another command is not read as a
    // refusal.
    if (byteAt(value, 1) != static_cast<std::uint8_t>(Opcode::Create))
        return QStringLiteral("Create response incorrect header: %1 %2 instead of 1 1")
            .arg(signedByte(value, 1), signedByte(value, 2));
    if (byteAt(value, 2) != kResultSuccess)
        return QStringLiteral("Create refused by the device: %1").arg(resultText(value));
    return {};
}

QString checkSetPrnResponse(QByteArrayView value)
{
    if (value.size() < kShortResponseSize)
        return sizeError("Set PRN", value.size(), kShortResponseSize);
    if (byteAt(value, 1) != static_cast<std::uint8_t>(Opcode::SetPrn))
        return QStringLiteral("Unexpected response for Set PRN command: %1").arg(signedByte(value, 1));
    if (byteAt(value, 2) != kResultSuccess)
        return QStringLiteral("Set PRN command failed: %1").arg(resultText(value));
    return {};
}

QString checkExecuteResponse(QByteArrayView value, ObjectType type)
{
    if (value.size() < kShortResponseSize)
        return sizeError("Execute", value.size(), kShortResponseSize);
    if (byteAt(value, 1) != static_cast<std::uint8_t>(Opcode::Execute))
        return QStringLiteral("Unexpected response for execute state: %1").arg(signedByte(value, 1));
    if (byteAt(value, 2) != kResultSuccess) {
        // The rejected object's type picks the text: a command object means the init packet, and
        // any other type means the firmware.
        return type == ObjectType::Command
            ? QStringLiteral("Init packet rejected by the device: %1").arg(resultText(value))
            : QStringLiteral("Firmware rejected by the device: %1").arg(resultText(value));
    }
    return {};
}

QString parseReceipt(QByteArrayView value, Receipt& out)
{
    // Anything that is not a receipt, or a receipt-shaped response with a failure result, is
    // reported as colon-separated hex; the bytes 0x01 0x02 show as 01:02.
    if (value.size() < 2 || byteAt(value, 1) != static_cast<std::uint8_t>(Opcode::CrcReceipt)
        || (value.size() >= kShortResponseSize && byteAt(value, 2) != kResultSuccess)) {
        return QStringLiteral("Unexpected data in upload state: %1")
            .arg(QString::fromLatin1(value.toByteArray().toHex(':')));
    }
    // A two-byte receipt passes the first check and fails here.
    if (value.size() < kReceiptSize)
        return QStringLiteral("Receipt incorrect size: %1 instead of 11").arg(value.size());
    out.offset = le32(value, 3);
    out.crc = le32(value, 7);
    return {};
}

QString offsetBeyondData(std::uint32_t offset, qsizetype size)
{
    return QStringLiteral("Offset reported by the device is beyond the data: %1 of %2 bytes")
        .arg(offset).arg(size);
}

void PrefixCrc::reset(const QByteArray& data)
{
    // Starts over for new data, with a single mark holding CRC 0 at offset 0.
    m_data = data;
    m_pos = 0;
    m_crc = 0;
    m_marks.assign(1, 0);
}

std::uint32_t PrefixCrc::crcOf(std::uint32_t n)
{
    // Asking past the end gives the CRC of the whole data.
    n = std::min(n, static_cast<std::uint32_t>(m_data.size()));
    // Going backwards restarts from the last mark at or below n. Say kMarkSpacing is 4096: at
    // m_pos 10000, a call for 5000 restarts at 4096 from m_marks[1]. That mark exists, because
    // every boundary up to m_pos was passed going forward and saved then.
    if (n < m_pos) {
        const std::uint32_t mark = n / kMarkSpacing;
        m_pos = mark * kMarkSpacing;
        m_crc = m_marks[mark];
    }
    const auto* bytes = reinterpret_cast<const Bytef*>(m_data.constData());
    while (m_pos < n) {
        // Steps stop at each mark boundary so the CRC there can be saved; with a spacing of 4096,
        // going from 4000 to 9000 takes steps of 96, 4096 and 808.
        const std::uint32_t step = std::min(n - m_pos, kMarkSpacing - m_pos % kMarkSpacing);
        // crc32_z continues from the running value, so the pieces give the same CRC as a single
        // pass over the prefix.
        m_crc = static_cast<std::uint32_t>(crc32_z(m_crc, bytes + m_pos, step));
        m_pos += step;
        // A mark is pushed only the first time its boundary is reached, so after a rewind the
        // boundaries already saved are passed without being stored again.
        if (m_pos % kMarkSpacing == 0 && m_marks.size() == m_pos / kMarkSpacing)
            m_marks.push_back(m_crc);
    }
    return m_crc;
}

} // namespace dfu
