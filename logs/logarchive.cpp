#include "logfiles.h"

#include "platform/zip/ziparchive.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Sessions that all take one name are rare (the same number without a date, again and again);
// past this many the directory is in a state that the user has to look at.
constexpr int kMaxCopies = 100;

std::string localPath(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

QString copyBase(const QString& basePath, int copy)
{
    return copy == 1 ? basePath : QStringLiteral("%1 (%2)").arg(basePath).arg(copy);
}

// Whether the archive at path holds this metadata text, i.e. the same session of the same device.
bool holdsMetadata(const QString& path, const std::string& metadata)
{
    try {
        zyr::platform::ZipArchive zip;
        zip.open(localPath(path));
        return zip.readEntry("metadata.json", kLogMetadataCap) == metadata;
    } catch (const std::exception&) {
        return false; // unreadable: not known to be this session, so it is left alone
    }
}

// The base path (without extension) of a session's files: the copy whose archive already holds
// this session, otherwise the first copy that neither an archive nor a CSV file takes.
QString sessionBasePath(const QString& logDirectory, const LogSession& session, const std::string& metadata)
{
    const QString first = logFilePath(logDirectory, session, "");
    int firstFree = 0;
    for (int copy = 1; copy <= kMaxCopies; ++copy) {
        const QString base = copyBase(first, copy);
        const QString archive = base + QLatin1String(kLogArchiveExtension);
        if (QFileInfo::exists(archive)) {
            if (holdsMetadata(archive, metadata))
                return base;
        } else if (firstFree == 0 && !QFileInfo::exists(base + QLatin1String(kLogCsvExtension))) {
            firstFree = copy;
        }
    }
    if (firstFree == 0)
        throw LogFileError(QStringLiteral("Too many logs named %1 in %2").arg(QFileInfo(first).fileName(), logDirectory).toStdString());
    if (firstFree > 1)
        qInfo().noquote() << QStringLiteral("%1 holds another log; this one is kept as copy %2")
                                 .arg(first + QLatin1String(kLogArchiveExtension))
                                 .arg(firstFree);
    return copyBase(first, firstFree);
}

// Whether an unfinished header holds the first bytes of this complete one and nothing else: a
// read given up before the whole header had come keeps the bytes received and zeros after them,
// with the unfinished mark and the session number set.
bool isReceivedPartOf(LogHeader partial, LogHeader complete)
{
    // Both as an archive holds them: texts end at their first zero, bytes not interpreted are zero.
    partial = logHeaderFromJson(logHeaderToJson(partial));
    complete = logHeaderFromJson(logHeaderToJson(complete));
    if (partial.sessionNumber != complete.sessionNumber)
        return false;
    partial.dotsCount = complete.dotsCount;
    const auto* got = reinterpret_cast<const unsigned char*>(&partial);
    const auto* whole = reinterpret_cast<const unsigned char*>(&complete);
    std::size_t i = 0;
    while (i < sizeof(LogHeader) && got[i] == whole[i])
        ++i;
    return std::all_of(got + i, got + sizeof(LogHeader), [](unsigned char b) { return b == 0; });
}

// Removes the unfinished archives of this very session, in any copy and under whatever name
// the part of the header received gave them; they hold nothing that the complete archive does
// not. Unfinished logs of other sessions, and archives that cannot be read, stay. Only the
// names such an archive can have are looked at, never the whole directory: a save costs the
// same however many logs the directory holds.
void removeUnfinishedTwins(const QString& logDirectory, const LogSession& session)
{
    const QDir dir(logDirectory);
    const LogHeader complete = session.header();
    for (const QString& base : logFilePartNames(session)) {
        for (int copy = 1; copy <= kMaxCopies; ++copy) {
            const QString path = dir.filePath(copyBase(base, copy) + QLatin1String(kLogArchiveExtension));
            if (!QFileInfo::exists(path))
                continue;
            try {
                const LogSession unfinished = loadLogArchiveHeader(path);
                if (unfinished.deviceName() != session.deviceName() || !isReceivedPartOf(unfinished.header(), complete))
                    continue;
            } catch (const std::exception&) {
                continue;
            }
            if (!QFile::remove(path))
                qWarning().noquote() << QStringLiteral("Cannot remove the unfinished log file %1").arg(QDir::toNativeSeparators(path));
        }
    }
}

} // namespace

QString saveLogArchive(const QString& logDirectory, const LogSession& session)
{
    const std::string metadata = logMetadataText(session);
    std::string data = logDataText(session.records());

    if (!QDir().mkpath(logDirectory))
        throw LogFileError(QStringLiteral("Cannot create the log directory %1").arg(logDirectory).toStdString());
    const QString path = sessionBasePath(logDirectory, session, metadata) + QLatin1String(kLogArchiveExtension);

    try {
        zyr::platform::ZipArchive zip;
        zip.create(localPath(path));
        zip.addEntry("metadata.json", metadata);
        zip.addEntry("data.json", std::move(data));
        zip.save();
    } catch (const std::exception& e) {
        throw LogFileError(QStringLiteral("Cannot write the log file %1: %2")
                               .arg(path, QString::fromLocal8Bit(e.what()))
                               .toStdString());
    }

    // Only now that the finished archive exists may the unfinished one of the same session go.
    if (session.header().dotsCount != kLogDotsNotComplete)
        removeUnfinishedTwins(logDirectory, session);
    return path;
}

bool exportLogCsv(const QString& logDirectory, const LogSession& session)
{
    QString path;
    try {
        if (!QDir().mkpath(logDirectory))
            throw LogFileError(QStringLiteral("Cannot create the log directory %1").arg(logDirectory).toStdString());
        path = sessionBasePath(logDirectory, session, logMetadataText(session)) + QLatin1String(kLogCsvExtension);
    } catch (const LogFileError& e) {
        qWarning().noquote() << QStringLiteral("CSV export failed: %1").arg(QString::fromStdString(e.what()));
        return false;
    }
    return writeLogCsvFile(path, session);
}

LogSession loadLogArchiveHeader(const QString& path)
{
    nlohmann::json metadata;
    try {
        zyr::platform::ZipArchive zip;
        zip.open(localPath(path));
        const std::string text = zip.readEntry("metadata.json", kLogMetadataCap);
        metadata = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        throw LogFileError(QStringLiteral("Cannot read the log file %1: %2")
                               .arg(path, QString::fromLocal8Bit(e.what()))
                               .toStdString());
    }

    LogSession session;
    try {
        const LogHeader header = logHeaderFromJson(metadata);
        session.setHeader(header);
        const auto name = metadata.find("deviceName");
        if (name == metadata.end())
            session.setDeviceName(QLatin1String(kLogNoDeviceName));
        else if (name->is_string())
            session.setDeviceName(QString::fromStdString(name->get<std::string>()));
        else
            throw LogFileError("\"deviceName\" is not a text");
    } catch (const std::exception& e) {
        throw LogFileError(QStringLiteral("Log file %1 has a bad header: %2")
                               .arg(path, QString::fromUtf8(e.what()))
                               .toStdString());
    }
    return session;
}
