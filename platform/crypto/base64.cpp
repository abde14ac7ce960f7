/*
 * Decodes Base64 strictly. A compile-time table maps each byte to its sextet or to kInvalid, and
 * decodeBase64Strict rejects any text that is not the one canonical encoding of its bytes.
 */
#include "platform/crypto/base64.h"

#include <array>
#include <cstddef>

namespace zyr::platform::crypto {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the 64-letter alphabet stays kInvalid, and that includes '='.
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table {};
    for (auto& entry : table)
        entry = kInvalid;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

std::uint8_t sextet(char c)
{
    return kDecode[static_cast<unsigned char>(c)];
}

} // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text)
{
    std::vector<std::uint8_t> out;
    if (text.empty())
        return out;
    if (text.size() % 4 != 0)
        return std::nullopt;

    std::size_t padding = 0;
    // Only trailing '=' are counted as padding; an '=' anywhere else reaches sextet and fails as
    // kInvalid.
    if (text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=')
            padding = 2;
    }
    const std::size_t dataChars = text.size() - padding;
    out.reserve(text.size() / 4 * 3);

    std::uint32_t bits = 0;
    int bitCount = 0;
    // Each time 8 bits are complete they are emitted as a byte; bits that drop off the top of the
    // 32-bit accumulator have already been written out. Example: "TWE=" gives 18 bits, which yield
    // bytes 77 and 97 and leave 2 bits that are zero.
    for (std::size_t i = 0; i < dataChars; ++i) {
        const std::uint8_t value = sextet(text[i]);
        if (value == kInvalid)
            return std::nullopt;
        bits = (bits << 6) | value;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> bitCount) & 0xFFu));
        }
    }
    // With one '=' 2 bits are left over, with two '=' 4 bits; they must be zero.
    if ((bits & ((1u << bitCount) - 1u)) != 0)
        return std::nullopt;
    return out;
}

} // namespace zyr::platform::crypto
