/*
 * Pulls the "metadata.json" text out of a log archive and turns JSON values into the viewer's
 * types. Every type mismatch becomes a MetadataError, so callers catch one exception type. A
 * caller first looks a key up with member, which never throws, and then reads the value with the
 * typed read it requires.
 */
#include "metadatareader.h"

#include "logjson.h"

#include "platform/zip/ziparchive.h"

#include <cmath>
#include <limits>

namespace metadata {

std::string archiveText(const QString& path)
{
    try {
        zyr::platform::ZipArchive archive;
        archive.open(path.toLocal8Bit().toStdString());
        // An archive that lacks either entry reads as empty, the same as a file that cannot be
        // opened.
        if (!archive.hasEntry("metadata.json") || !archive.hasEntry("data.json"))
            return {};
        return archive.readEntry("metadata.json", kTextCap);
    } catch (const zyr::platform::ZipError&) {
        return {};
    }
}

const nlohmann::json& member(const nlohmann::json& object, const char* key)
{
    // One shared null, returned by reference for both a non-object and a missing key, stays valid
    // after the call returns.
    static const nlohmann::json null;
    if (!object.is_object())
        return null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

double number(const nlohmann::json& value)
{
    if (!value.is_number())
        throw MetadataError("not a number");
    return value.get<double>();
}

std::int64_t integer(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                          : value.get<std::int64_t>();
    const double d = number(value);
    // Out-of-range floats have no integer to truncate to.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        throw MetadataError("integer out of range");
    return static_cast<std::int64_t>(d);
}

QString string(const nlohmann::json& value)
{
    if (!value.is_string())
        throw MetadataError("not a string");
    return QString::fromStdString(value.get<std::string>());
}

float float32(const nlohmann::json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key))
        throw MetadataError(std::string("missing \"") + key + '"');
    const nlohmann::json& value = object[key];
    if (!value.is_null() && !value.is_number())
        throw MetadataError("not a number");
    try {
        return logFloatFromJson(value, key);
    } catch (const LogFileError& error) {
        throw MetadataError(error.what());
    }
}

} // namespace metadata
