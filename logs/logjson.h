#pragma once

#include "logsession.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised for a log file that cannot be written or read; what() says which file and why.
class LogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes as UTF-8 text, every maximal invalid subpart replaced by U+FFFD.
std::string validUtf8(const QByteArray& bytes);

// The metadata object of a header, without "deviceName".
nlohmann::json logHeaderToJson(const LogHeader& header);
nlohmann::json logRecordToJson(const LogRecord& record);
// Throws LogFileError for a missing key or a value of the wrong kind or out of range.
LogHeader logHeaderFromJson(const nlohmann::json& metadata);
// A 32-bit float field: null stands for the non-finite values that the writer stores as null and
// reads back as NaN. Throws LogFileError for a value that is neither null, a number nor a boolean
// (0 or 1), or that lies beyond the float range.
float logFloatFromJson(const nlohmann::json& value, const std::string& name);

// Pretty-printed "metadata.json" text of a session (header and device name).
std::string logMetadataText(const LogSession& session);
// Pretty-printed "data.json" text, handed to sink in pieces of about chunkSize bytes; the same
// text as dumping an array of logRecordToJson objects, without building them.
void writeLogDataText(const QList<LogRecord>& records, const std::function<void(std::string_view)>& sink,
                      std::size_t chunkSize = 1u << 20);
std::string logDataText(const QList<LogRecord>& records);
// Room that logDataText reserves: enough for the text of almost every session in one piece.
std::size_t logDataTextEstimate(const QList<LogRecord>& records);
