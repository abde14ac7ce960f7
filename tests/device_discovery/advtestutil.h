/*
 * Builds the over-the-air advertisement bytes that tests feed to the decoder. AdvPayload fills the
 * 11 descrambled payload bytes through chained setters addressed 1 to 11. packet() passes those
 * bytes and a type byte to scrambleAdvertisement, which puts the type first and encodes the rest.
 * namePieces splits a name across three such packets.
 */
#pragma once

#include "advertisedstate.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <cstring>

// Builds air bytes from a descrambled payload, the inverse of descrambleAdvertisement.
inline QByteArray scrambleAdvertisement(std::uint8_t type, const std::array<std::uint8_t, 11> &payload)
{
    std::array<std::uint8_t, 12> r{};
    r[0] = type;
    // The key depends only on the type's low five bits.
    const std::uint8_t k = advTypeTable[type & 0x1F];
    std::uint8_t tail = 0;  // XOR of r[i+2..11]
    // Walking down from 11 lets tail hold the XOR of r[i+2..11] already written; r[11] and r[10]
    // get no tail.
    for (std::size_t i = 11; i >= 1; --i) {
        r[i] = static_cast<std::uint8_t>(k ^ payload[i - 1] ^ tail);
        if (i + 1 < 12)
            tail = static_cast<std::uint8_t>(tail ^ r[i + 1]);
    }
    return QByteArray(reinterpret_cast<const char *>(r.data()), 12);
}

// Payload builder: o[offset] in the descrambled numbering (1 to 11).
struct AdvPayload
{
    std::array<std::uint8_t, 11> bytes{};

    AdvPayload &u8(std::size_t offset, std::uint8_t v)
    {
        // Offset 1 maps to bytes[0], so offsets must be 1 to 11.
        bytes[offset - 1] = v;
        return *this;
    }
    AdvPayload &u16(std::size_t offset, std::uint16_t v)
    {
        bytes[offset - 1] = static_cast<std::uint8_t>(v & 0xFF);
        // Low byte first: u16(3, 0x1234) sets bytes[2]=0x34 and bytes[3]=0x12.
        bytes[offset] = static_cast<std::uint8_t>(v >> 8);
        return *this;
    }
    AdvPayload &u32(std::size_t offset, std::uint32_t v)
    {
        for (std::size_t i = 0; i < 4; ++i)
            bytes[offset - 1 + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    AdvPayload &f32(std::size_t offset, float v)
    {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        return u32(offset, u);
    }
    AdvPayload &text(std::size_t offset, const QByteArray &t, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i)
            bytes[offset - 1 + i] = i < static_cast<std::size_t>(t.size()) ? static_cast<std::uint8_t>(t[static_cast<qsizetype>(i)]) : 0;
        return *this;
    }
    QByteArray packet(std::uint8_t type) const { return scrambleAdvertisement(type, bytes); }
};

// The three name pieces of a user name (bytes beyond 32 are cut).
inline std::array<QByteArray, 3> namePieces(const QByteArray &name, bool fsr = false)
{
    // Pieces span 11+11+10 = 32 bytes, with types 12–14 when fsr is set and 5–7 otherwise.
    const std::uint8_t base = fsr ? 12 : 5;
    return {AdvPayload{}.text(1, name.mid(0, 11), 11).packet(base),
            AdvPayload{}.text(1, name.mid(11, 11), 11).packet(static_cast<std::uint8_t>(base + 1)),
            AdvPayload{}.text(1, name.mid(22, 10), 10).packet(static_cast<std::uint8_t>(base + 2))};
}
