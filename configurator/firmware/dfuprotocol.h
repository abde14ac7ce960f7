#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

// Byte-level pieces of the Secure DFU exchange: request opcodes, response parsers that
// check every length before reading, and CRC-32 over a growing prefix of a buffer.
namespace dfu {

enum class Opcode : std::uint8_t {
    Create = 0x01,
    SetPrn = 0x02,
    CrcReceipt = 0x03,
    Execute = 0x04,
    Select = 0x06,
};

enum class ObjectType : std::uint8_t { Command = 1, Data = 2 };

constexpr std::uint8_t kResultSuccess = 0x01;
constexpr std::uint8_t kResultExtendedError = 0x0B;
constexpr qsizetype kSelectResponseSize = 15;
constexpr qsizetype kReceiptSize = 11;
constexpr qsizetype kShortResponseSize = 3;

// The ATT MTU every BLE link starts with; a write without response carries MTU - 3 bytes.
constexpr int kMinimumAttMtu = 23;
constexpr int kAttWriteHeaderSize = 3;

// The largest write without response a link takes: `mtu` as the stack reports it, or the
// minimum when it reports none (BlueZ reports none through Qt).
qsizetype maxWriteSize(int mtu);

// Address text of the device that follows `address` (48-bit value plus one) into `next`.
// `address` is six pairs of hexadecimal digits separated by ':'; the error text otherwise.
QString nextAddress(const QString& address, QString& next);

QByteArray selectRequest(ObjectType type);
QByteArray createRequest(ObjectType type, std::uint32_t size);
QByteArray setPrnRequest(std::uint32_t value);
QByteArray executeRequest();

struct SelectResponse {
    std::uint32_t maxSize = 0;
    std::uint32_t offset = 0;
    std::uint32_t crc = 0;
};

struct Receipt {
    std::uint32_t offset = 0;
    std::uint32_t crc = 0;
};

// Each returns the error text for a value that cannot be used, else an empty string.
QString parseSelectResponse(QByteArrayView value, SelectResponse& out);
QString checkCreateResponse(QByteArrayView value);
QString checkSetPrnResponse(QByteArrayView value);
QString checkExecuteResponse(QByteArrayView value, ObjectType type);
QString parseReceipt(QByteArrayView value, Receipt& out);

// Text for an offset reported past the end of the object's data.
QString offsetBeyondData(std::uint32_t offset, qsizetype size);

// CRC-32 (IEEE 802.3, as zlib) of the first n bytes of a buffer. Moving forward costs only
// the new bytes; moving back restarts from a mark kept every kMarkSpacing bytes.
class PrefixCrc {
public:
    static constexpr std::uint32_t kMarkSpacing = 4096;

    void reset(const QByteArray& data);
    // n must not exceed the buffer's size.
    std::uint32_t crcOf(std::uint32_t n);

private:
    QByteArray m_data;
    std::uint32_t m_pos = 0;
    std::uint32_t m_crc = 0;
    std::vector<std::uint32_t> m_marks{0};
};

} // namespace dfu
