#pragma once

// Checks shared by the log fuzzers: a header written as metadata must read back as itself.

#include "logjson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace logfuzz {

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "log fuzzer: %s\n", what);
    std::abort();
}

template <std::size_t N>
bool isUtf8Text(const std::array<char, N>& field)
{
    const QByteArray raw = logText(field);
    return validUtf8(raw) == raw.toStdString();
}

// Compares what reading back the metadata of expected gave with what it can give at best: the
// bytes not interpreted are zero, at most 32 parameters with names of up to 31 bytes,
// non-finite floats a quiet NaN. Text fields of expected that are not UTF-8 come back with
// U+FFFD and are left out (zeroed in both).
inline void expectSameHeader(LogHeader got, LogHeader expected)
{
    expected.reserved0 = 0;
    expected.reserved1.fill(0);
    expected.reserved2.fill(0);
    expected.reserved3.fill(0);
    const std::size_t count = logParameterSlots(expected);
    expected.parametersCount = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < kLogMaxParameters; ++i) {
        if (i >= count) {
            expected.paramNames[i].fill(0);
            expected.paramTypes[i] = 0;
        } else if (!isUtf8Text(expected.paramNames[i])) {
            expected.paramNames[i].fill(0);
            got.paramNames[i].fill(0);
        }
        setLogText(expected.paramNames[i], logText(expected.paramNames[i]));
        expected.paramNames[i][kLogParamNameSize - 1] = 0;
    }
    // A text ends at its first zero byte; what follows it in the field is not part of it.
    const auto text = [](auto& mine, auto& theirs) {
        if (!isUtf8Text(theirs)) {
            mine.fill(0);
            theirs.fill(0);
        }
        setLogText(theirs, logText(theirs));
    };
    text(got.userName, expected.userName);
    text(got.country, expected.country);
    text(got.settSetName, expected.settSetName);
    text(got.modelName, expected.modelName);
    text(got.motorName, expected.motorName);
    text(got.escName, expected.escName);
    for (float* f : {&expected.latitude, &expected.longitude}) {
        if (!std::isfinite(*f))
            *f = std::numeric_limits<float>::quiet_NaN();
    }
    const auto* a = reinterpret_cast<const unsigned char*>(&got);
    const auto* b = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t i = 0; i < sizeof got; ++i) {
        if (a[i] != b[i]) {
            std::fprintf(stderr, "header byte %zu: read back 0x%02x, written 0x%02x\n", i, a[i], b[i]);
            fail("a header does not read back as written");
        }
    }
}

// The metadata text of h must parse and read back as h.
inline void expectRoundTrip(const LogHeader& h)
{
    const nlohmann::json written = logHeaderToJson(h);
    const nlohmann::json parsed = nlohmann::json::parse(written.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
    LogHeader back{};
    try {
        back = logHeaderFromJson(parsed);
    } catch (const LogFileError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fail("a written header is refused by the reader");
    }
    expectSameHeader(back, h);
}

} // namespace logfuzz
