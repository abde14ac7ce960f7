#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Reads of the metadata and data JSON of a log file: a missing key reads as null, an integer
// read accepts any number (a float is truncated), a string read accepts only a string.
class MetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace metadata {

const nlohmann::json& member(const nlohmann::json& object, const char* key);
double number(const nlohmann::json& value);
std::int64_t integer(const nlohmann::json& value);
QString string(const nlohmann::json& value);
// The largest "metadata.json" read.
constexpr std::size_t kTextCap = 1u << 20;

// "metadata.json" of a log file that holds both entries; empty when the file is no such archive.
std::string archiveText(const QString& path);

// A 32-bit float of the header, required: null stands for a value that is not finite, as the log
// writer stores it. A missing key, a value that is no number, or one beyond the float range throws.
float float32(const nlohmann::json& object, const char* key);

} // namespace metadata
