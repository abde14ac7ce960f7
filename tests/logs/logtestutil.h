#pragma once

#include "logsession.h"

#include <QByteArray>

#include <cstring>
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
