/*
 * Converts log headers and records to and from JSON with nlohmann::json. logHeaderToJson and
 * logRecordToJson build objects, and logHeaderFromJson reads a metadata object back into a
 * LogHeader, throwing LogFileError through fail on a missing key, a wrong type or an out-of-range
 * number. writeLogDataText streams the record array as text through ChunkedText instead of
 * building a json tree, in the same four-space layout a dump gives. logDataText collects that text
 * into one string sized by logDataTextEstimate. validUtf8 turns raw field bytes into valid UTF-8
 * before they reach JSON or file names.
 */
#include "logjson.h"

#include "chunkedtext.h"

#include <QDebug>
#include <QString>

#include <charconv>
#include <cmath>
#include <limits>

using nlohmann::json;

namespace {

// The indent of the metadata dump; the streamed data text uses the same four spaces per level.
constexpr int kIndent = 4;

template <std::size_t N>
std::string fieldText(const std::array<char, N>& field)
{
    return validUtf8(logText(field));
}

// Widening to double keeps the float's exact value; a non-finite value is dumped as null, which
// logFloatFromJson reads back as NaN.
json floatJson(float value)
{
    return json(static_cast<double>(value));
}

// --- reading ---

[[noreturn]] void fail(const std::string& what)
{
    // Every reading error goes through here, so callers see one exception type whose message names
    // the key.
    throw LogFileError(what);
}

// where is the dotted path of the enclosing object, for messages only: a missing "header" under
// "head" reports missing key "head.header", and a non-object top level reports that the metadata
// is not an object.
const json& member(const json& object, const char* key, const std::string& where = {})
{
    if (!object.is_object())
        fail(where.empty() ? std::string("metadata is not a JSON object") : where + " is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end())
        fail("missing key \"" + (where.empty() ? std::string() : where + ".") + key + "\"");
    return *it;
}

double numberOf(const json& value, const std::string& name)
{
    // Booleans are accepted as 1 and 0 rather than refused.
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_number())
        fail("\"" + name + "\" is not a number");
    return value.get<double>();
}

// Plain conversion to the field's width (modular for integers, floats truncated toward zero);
// a float whose integral part has no 64-bit form is refused instead of converted undefined.
template <typename T>
T integerOf(const json& value, const std::string& name)
{
    // Unsigned is tested first because the library also counts unsigned values as integers; this
    // way a value above the int64 range is read as uint64. The cast then wraps, so 300 into a
    // uint8_t gives 44.
    if (value.is_number_unsigned())
        return static_cast<T>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<T>(value.get<std::int64_t>());
    if (value.is_boolean())
        return static_cast<T>(value.get<bool>() ? 1 : 0);
    // Fractions are cut toward zero, so -2.7 gives -2; NaN fails both comparisons and is refused,
    // as is 2^63 itself, which int64 cannot hold.
    const double d = std::trunc(numberOf(value, name));
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    if (!(d > -kLimit && d < kLimit))
        fail("\"" + name + "\" is out of range");
    return static_cast<T>(static_cast<std::int64_t>(d));
}

template <std::size_t N>
void textOf(std::array<char, N>& field, const json& value, const std::string& name)
{
    // A string is copied up to N bytes, and a longer one is cut with no terminator. An array needs
    // at least N byte values and its extra entries are ignored; a shorter array or any other type
    // fails.
    field.fill(0);
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        std::memcpy(field.data(), s.data(), std::min(N, s.size()));
        return;
    }
    if (value.is_array() && value.size() >= N) {
        for (std::size_t i = 0; i < N; ++i)
            field[i] = static_cast<char>(integerOf<std::uint8_t>(value[i], name));
        return;
    }
    fail("\"" + name + "\" is not a text");
}

// --- data text ---

// The JSON library's own number form, so this text equals its dump.
void putJsonFloat(ChunkedText& out, float f)
{
    const auto d = static_cast<double>(f);
    // Non-finite values are written as null, as dump writes them, and logFloatFromJson reads that
    // back as NaN.
    if (!std::isfinite(d)) {
        out.put("null");
        return;
    }
    std::array<char, 64> buf{};
    char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
    out.put(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

} // namespace

std::string validUtf8(const QByteArray& bytes)
{
    std::string text = bytes.toStdString();
    // The JSON library's replacement (U+FFFD per maximal invalid subpart, as Python's
    // decoder does), so the values themselves are valid UTF-8.
    const std::string escaped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    // When the dump is exactly the text in quotes, nothing needed escaping or replacing and the
    // text is kept. Otherwise parsing the dump undoes the escapes: a"b comes back unchanged, while
    // a, 0xFF, b comes back as a, the three bytes of U+FFFD, b.
    if (escaped.size() != text.size() + 2 || escaped.compare(1, text.size(), text) != 0)
        text = json::parse(escaped).get<std::string>();
    return text;
}

float logFloatFromJson(const json& value, const std::string& name)
{
    // Null stands for a value that was not finite when written; sign and infinity are not kept, so
    // it comes back as NaN.
    if (value.is_null())
        return std::numeric_limits<float>::quiet_NaN();
    const double d = numberOf(value, name);
    // A value beyond float range, such as 1e39, is refused, because converting it to float has no
    // defined result.
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
        fail("\"" + name + "\" is out of range");
    return static_cast<float>(d);
}

json logHeaderToJson(const LogHeader& h)
{
    json parameters = json::array();
    // Each slot becomes [name, type, exponent] from the low and high nibbles, so byte 0x35 gives
    // type 5 and exponent 3; logHeaderFromJson packs them back.
    for (std::size_t i = 0; i < logParameterSlots(h); ++i) {
        const std::uint8_t t = h.paramTypes[i];
        parameters.push_back(json::array({fieldText(h.paramNames[i]), t & 15, t >> 4}));
    }
    return json{
        {"blVersion", h.blVersion},
        {"date", h.date},
        {"energyRefJ", h.energyRefJ},
        {"escName", fieldText(h.escName)},
        {"escVersion", h.escVersion},
        {"fwVersion", h.fwVersion},
        {"head", json{{"dotsCount", h.dotsCount},
                      {"header", h.header},
                      {"previousSessionAddress", h.previousSessionAddress},
                      {"sessionNumber", h.sessionNumber}}},
        {"hwVersion", h.hwVersion},
        {"latitude", floatJson(h.latitude)},
        {"loggerFreqHz", h.loggerFreqHz},
        {"longitude", floatJson(h.longitude)},
        {"modelName", fieldText(h.modelName)},
        {"motorName", fieldText(h.motorName)},
        {"motorPoles", h.motorPoles},
        {"parametersDesc", json{{"logDotSize", h.logDotSize},
                                {"parameters", std::move(parameters)},
                                {"parametersCount", h.parametersCount},
                                {"version", h.version}}},
        {"settSetName", fieldText(h.settSetName)},
        {"settingsSet", h.settingsSet},
        {"time", h.time},
        {"userName", fieldText(h.userName)},
        {"userRegNum", json{{"country", fieldText(h.country)}, {"num", h.num}}},
    };
}

json logRecordToJson(const LogRecord& record)
{
    json data = json::array();
    data.get_ref<json::array_t&>().reserve(record.data.size());
    for (const LogValue& v : record.data) {
        std::visit(
            [&data](auto x) {
                using T = decltype(x);
                if constexpr (std::is_same_v<T, float>)
                    data.push_back(floatJson(x));
                else if constexpr (std::is_same_v<T, std::byte>)
                    data.push_back(static_cast<unsigned>(x));
                else if constexpr (std::is_signed_v<T>)
                    data.push_back(static_cast<std::int64_t>(x));
                else
                    data.push_back(static_cast<std::uint64_t>(x));
            },
            v);
    }
    return json{{"common", json{{"sessionNumber", record.common.sessionNumber}, {"time_ms", record.common.time_ms}}},
                {"data", std::move(data)}};
}

LogHeader logHeaderFromJson(const json& m)
{
    // Value-initialized, so reserved bytes and the tails of names not written stay zero.
    LogHeader h{};
    h.time = integerOf<std::uint32_t>(member(m, "time"), "time");
    h.date = integerOf<std::uint32_t>(member(m, "date"), "date");

    const json& head = member(m, "head");
    h.header = integerOf<std::uint32_t>(member(head, "header", "head"), "head.header");
    h.sessionNumber = integerOf<std::uint32_t>(member(head, "sessionNumber", "head"), "head.sessionNumber");
    h.dotsCount = integerOf<std::uint32_t>(member(head, "dotsCount", "head"), "head.dotsCount");
    h.previousSessionAddress =
        integerOf<std::uint32_t>(member(head, "previousSessionAddress", "head"), "head.previousSessionAddress");

    const json& desc = member(m, "parametersDesc");
    // The declared count is kept aside; parametersCount is set only at the end, to the number of
    // entries actually loaded.
    const auto declared = integerOf<std::uint8_t>(member(desc, "parametersCount", "parametersDesc"),
                                                  "parametersDesc.parametersCount");
    h.version = integerOf<std::uint8_t>(member(desc, "version", "parametersDesc"), "parametersDesc.version");
    h.logDotSize = integerOf<std::uint8_t>(member(desc, "logDotSize", "parametersDesc"), "parametersDesc.logDotSize");

    h.latitude = logFloatFromJson(member(m, "latitude"), "latitude");
    h.longitude = logFloatFromJson(member(m, "longitude"), "longitude");
    h.hwVersion = integerOf<std::uint16_t>(member(m, "hwVersion"), "hwVersion");
    h.fwVersion = integerOf<std::uint16_t>(member(m, "fwVersion"), "fwVersion");
    h.blVersion = integerOf<std::uint16_t>(member(m, "blVersion"), "blVersion");
    h.escVersion = integerOf<std::uint16_t>(member(m, "escVersion"), "escVersion");
    textOf(h.userName, member(m, "userName"), "userName");
    const json& reg = member(m, "userRegNum");
    textOf(h.country, member(reg, "country", "userRegNum"), "userRegNum.country");
    h.num = integerOf<std::uint16_t>(member(reg, "num", "userRegNum"), "userRegNum.num");
    textOf(h.settSetName, member(m, "settSetName"), "settSetName");
    h.settingsSet = integerOf<std::uint8_t>(member(m, "settingsSet"), "settingsSet");
    h.motorPoles = integerOf<std::uint8_t>(member(m, "motorPoles"), "motorPoles");
    h.energyRefJ = integerOf<std::uint32_t>(member(m, "energyRefJ"), "energyRefJ");
    h.loggerFreqHz = integerOf<std::uint8_t>(member(m, "loggerFreqHz"), "loggerFreqHz");
    textOf(h.modelName, member(m, "modelName"), "modelName");
    textOf(h.motorName, member(m, "motorName"), "motorName");
    textOf(h.escName, member(m, "escName"), "escName");

    // Only parameters that both fit the header and exist in the list are loaded.
    std::size_t available = 0;
    // The list is optional: without it nothing is available, so a declared count above zero loads
    // none and logs a warning.
    const auto params = desc.find("parameters");
    if (params != desc.end()) {
        if (!params->is_array())
            fail("\"parametersDesc.parameters\" is not an array");
        available = params->size();
    }
    // Declared 40 with 35 entries in the list gives min(40, 32, 35) = 32 loaded and a warning.
    // Because count is zero whenever the list is missing, params is dereferenced only when it was
    // found.
    const std::size_t count = std::min({std::size_t{declared}, kLogMaxParameters, available});
    for (std::size_t i = 0; i < count; ++i) {
        const json& entry = (*params)[i];
        const std::string name = "parametersDesc.parameters[" + std::to_string(i) + "]";
        if (!entry.is_array() || entry.size() < 3 || !entry[0].is_string())
            fail("\"" + name + "\" is not [name, type, exponent]");
        const auto& text = entry[0].get_ref<const std::string&>();
        // At most 31 bytes are copied, so a parameter name always keeps a terminating zero, unlike
        // the fields textOf fills.
        std::memcpy(h.paramNames[i].data(), text.data(), std::min(kLogParamNameSize - 1, text.size()));
        const auto type = integerOf<std::uint8_t>(entry[1], name);
        const auto exponent = integerOf<std::uint8_t>(entry[2], name);
        // Both values are masked to four bits, so type 18 with exponent 1 packs as 0x12.
        h.paramTypes[i] = static_cast<std::uint8_t>((type & 15u) | ((exponent & 15u) << 4));
    }
    if (count != declared)
        qWarning().noquote() << QStringLiteral("Log header lists %1 parameters, %2 of them loaded").arg(declared).arg(count);
    h.parametersCount = static_cast<std::uint8_t>(count);
    return h;
}

std::string logMetadataText(const LogSession& session)
{
    json metadata = logHeaderToJson(session.header());
    // deviceName is the only key that is not a header field; it sits beside them at the top level.
    metadata["deviceName"] = session.deviceName().toStdString();
    return metadata.dump(kIndent, ' ', false, json::error_handler_t::replace);
}

void writeLogDataText(const QList<LogRecord>& records, const std::function<void(std::string_view)>& sink,
                      std::size_t chunkSize)
{
    ChunkedText out(sink, chunkSize);
    // An empty list is written "[]", as dump writes an empty array, rather than brackets around an
    // empty line.
    if (records.isEmpty()) {
        out.put("[]");
        out.flush();
        return;
    }
    out.put("[\n");
    bool firstRecord = true;
    for (const LogRecord& r : records) {
        if (!firstRecord)
            out.put(",\n");
        firstRecord = false;
        out.put("    {\n        \"common\": {\n            \"sessionNumber\": ");
        out.putInteger(static_cast<unsigned>(r.common.sessionNumber));
        out.put(",\n            \"time_ms\": ");
        out.putInteger(r.common.time_ms);
        out.put("\n        },\n        \"data\": ");
        if (r.data.empty()) {
            out.put("[]");
        } else {
            out.put("[\n");
            bool firstValue = true;
            for (const LogValue& v : r.data) {
                // The separator goes before every value but the first, so commas end the previous
                // line.
                out.put(firstValue ? std::string_view("            ") : std::string_view(",\n            "));
                firstValue = false;
                std::visit(
                    [&out](auto x) {
                        using T = decltype(x);
                        if constexpr (std::is_same_v<T, float>)
                            putJsonFloat(out, x);
                        else if constexpr (std::is_same_v<T, std::byte>)
                            out.putInteger(static_cast<unsigned>(x));
                        else if constexpr (std::is_signed_v<T>)
                            out.putInteger(static_cast<std::int64_t>(x));
                        else
                            out.putInteger(static_cast<std::uint64_t>(x));
                    },
                    v);
            }
            out.put("\n        ]");
        }
        out.put("\n    }");
        // The buffer is checked against the chunk size once per record, so a chunk never ends part
        // way through a record.
        out.flushIfFull();
    }
    out.put("\n]");
    // Hands over whatever is left after the closing bracket.
    out.flush();
}

std::size_t logDataTextEstimate(const QList<LogRecord>& records)
{
    // A record takes at most about 150 bytes plus 40 per value.
    std::size_t bytes = 16;
    for (const LogRecord& r : records)
        bytes += 150 + 40 * r.data.size();
    return bytes;
}

std::string logDataText(const QList<LogRecord>& records)
{
    std::string text;
    text.reserve(logDataTextEstimate(records));
    writeLogDataText(records, [&text](std::string_view piece) { text.append(piece); });
    return text;
}
