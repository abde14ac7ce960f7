/*
 * Writes and reads log archives, zip files holding a "metadata.json" and a "data.json" entry.
 * saveLogArchive builds both texts first, creates the directory, writes the archive and only then
 * removes the same session's unfinished archive. loadLogArchiveHeader reads back only the metadata
 * entry, capped by kLogMetadataCap, and rebuilds a session holding the header and device name.
 * Every failure leaves as a LogFileError that names the path.
 */
#include "logfiles.h"

#include "platform/zip/ziparchive.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace {

// ZipArchive takes a std::string path, so the path is passed in the local 8-bit encoding.
std::string localPath(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

} // namespace

QString saveLogArchive(const QString& logDirectory, const LogSession& session)
{
    // Both texts are built before any directory or file is created.
    const std::string metadata = logMetadataText(session);
    std::string data = logDataText(session.records());

    if (!QDir().mkpath(logDirectory))
        throw LogFileError(QStringLiteral("Cannot create the log directory %1").arg(logDirectory).toStdString());
    const QString path = logFilePath(logDirectory, session, kLogArchiveExtension);

    // Any exception from the zip code is rethrown as LogFileError carrying the archive path and
    // the original message.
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
    if (session.header().dotsCount != kLogDotsNotComplete) {
        // The twin's name comes from a copy of the session whose header differs only in dotsCount,
        // so logFilePath yields exactly the name an unfinished save of this session would have
        // had.
        LogSession unfinished = session;
        LogHeader h = unfinished.header();
        h.dotsCount = kLogDotsNotComplete;
        unfinished.setHeader(h);
        const QString twin = logFilePath(logDirectory, unfinished, kLogArchiveExtension);
        // A twin that cannot be removed only causes a warning; the finished archive's path is
        // still returned.
        if (QFile::exists(twin) && !QFile::remove(twin))
            qWarning().noquote() << QStringLiteral("Cannot remove the unfinished log file %1").arg(twin);
    }
    return path;
}

LogSession loadLogArchiveHeader(const QString& path)
{
    nlohmann::json metadata;
    try {
        zyr::platform::ZipArchive zip;
        zip.open(localPath(path));
        const std::string text = zip.readEntry("metadata.json", kLogMetadataCap);
        // Comments are not allowed in the JSON and malformed text throws, which the handler below
        // turns into a read error.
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
        // A missing "deviceName" becomes "No name"; one that is present but not a string fails as
        // a bad header.
        const auto name = metadata.find("deviceName");
        if (name == metadata.end())
            session.setDeviceName(QStringLiteral("No name"));
        else if (name->is_string())
            session.setDeviceName(QString::fromStdString(name->get<std::string>()));
        else
            throw LogFileError("\"deviceName\" is not a text");
    } catch (const std::exception& e) {
        // Header errors are reported as a bad header, apart from the read errors above, so the
        // message tells which step failed.
        throw LogFileError(QStringLiteral("Log file %1 has a bad header: %2")
                               .arg(path, QString::fromUtf8(e.what()))
                               .toStdString());
    }
    return session;
}
