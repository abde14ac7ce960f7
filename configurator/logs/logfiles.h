#pragma once

#include "logjson.h"
#include "logsession.h"

#include <QString>

inline constexpr auto kLogArchiveExtension = ".zyrlog";
inline constexpr auto kLogCsvExtension = ".csv";
// Cap on "metadata.json" when reading a header back; real ones are a few KiB.
inline constexpr std::size_t kLogMetadataCap = 1u << 20;

// "<sessionName>_(<country>-<num>)_<date>_<session>[x]", with characters that a file name
// cannot carry (separators, control characters, reserved punctuation) replaced by '_'.
QString logFileBaseName(const LogSession& session);
// The file of a session with the given extension inside logDirectory, in native separators.
// Throws LogFileError when the name would not land directly inside logDirectory.
QString logFilePath(const QString& logDirectory, const LogSession& session, const char* extension);

// Writes the log archive of a finished session and returns its path; the unfinished twin
// ("...x.zyrlog") is removed only after the new archive was written completely.
// Throws LogFileError when the directory or the archive cannot be written.
QString saveLogArchive(const QString& logDirectory, const LogSession& session);
// Writes the CSV twin; false (with a warning) when it cannot be written.
bool exportLogCsv(const QString& logDirectory, const LogSession& session);
// Reads the header and device name of a log archive. Throws LogFileError.
LogSession loadLogArchiveHeader(const QString& path);

// The CSV text without its first line ("Created: ..."), which carries the current time.
void writeLogCsvBody(const LogSession& session, const std::function<void(std::string_view)>& sink);
