#pragma once

#include "logjson.h"
#include "logsession.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

inline constexpr auto kLogArchiveExtension = ".zyrlog";
inline constexpr auto kLogCsvExtension = ".csv";
// Cap on "metadata.json" when reading a header back; real ones are a few KiB.
inline constexpr std::size_t kLogMetadataCap = 1u << 20;
// The device name that loadLogArchiveHeader gives an archive whose metadata names no device.
inline constexpr auto kLogNoDeviceName = "No name";

// Longest device part of a log file name, in UTF-8 bytes.
inline constexpr qsizetype kLogFileDeviceNameBytes = 100;

// The device part of log file names: characters that a file name cannot carry (separators,
// control characters, reserved punctuation) and leading dots replaced by '_', cut to
// kLogFileDeviceNameBytes. Ordinary device names come out unchanged.
QString logFileDeviceName(const QString& name);
// The device parts of log file names of a device: as written now, then as earlier writers
// named it (leading dots kept, long names uncut) where that differs.
QStringList logFileDeviceNameForms(const QString& name);
// "<device part>_(<country>-<num>)_<date>_<session>[x]", the parts made safe for a file name.
QString logFileBaseName(const LogSession& session);
// The base names (as logFileBaseName gives them, under any device name form) of every
// unfinished log that a read of this session given up part way can have left: the header
// received only in part names such a log after the part.
QStringList logFilePartNames(const LogSession& session);
// The file of a session with the given extension inside logDirectory, in native separators.
// Throws LogFileError when the name would not land directly inside logDirectory.
QString logFilePath(const QString& logDirectory, const LogSession& session, const char* extension);

// What the name of a log archive says. Sessions whose files would take the same name (the same
// number twice without a date, device names that differ only in characters made safe) are kept
// side by side: the first file of a name is copy 1, later ones carry " (2)", " (3)", ... before
// the extension.
struct LogFileName {
    std::uint32_t session = 0;
    bool unfinished = false;
    int copy = 1;
};
// Reads an archive's file name as the writer forms it for sessionName (or as earlier writers
// did, before leading dots and long names were made safe); nullopt for any other name,
// including those of devices whose names merely start the same. An empty sessionName accepts
// every device.
std::optional<LogFileName> parseLogFileName(const QString& fileName, const QString& sessionName);

// Writes the log archive of a finished session and returns its path. A file of that name that
// holds another session is never replaced: the session goes to the next free copy name. The
// unfinished twin ("...x.zyrlog") of the same session is removed only after the new archive was
// written completely. Throws LogFileError when the directory or the archive cannot be written.
QString saveLogArchive(const QString& logDirectory, const LogSession& session);
// Writes the CSV twin beside the session's archive (the same copy name); without an archive,
// under the first name that neither an archive nor a CSV file takes. False (with a warning)
// when it cannot be written.
bool exportLogCsv(const QString& logDirectory, const LogSession& session);
// Writes the CSV text of a session to path, replacing what is there only once the whole text is
// written; false (with a warning, and path as it was) when any of it cannot be written.
bool writeLogCsvFile(const QString& path, const LogSession& session);
// Reads the header and device name of a log archive. Throws LogFileError.
LogSession loadLogArchiveHeader(const QString& path);

// The CSV text without its first line ("Created: ..."), which carries the current time.
void writeLogCsvBody(const LogSession& session, const std::function<void(std::string_view)>& sink);
