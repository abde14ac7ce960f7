#include "logfiles.h"

#include "chunkedtext.h"
#include "wholefilewriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace {

bool unsafeInFileName(QChar c)
{
    static constexpr QStringView kReserved = u"/\\:*?\"<>|";
    return c.unicode() < 0x20 || c.unicode() == 0x7F || kReserved.contains(c);
}

QString safeFileNamePart(QString text)
{
    for (QChar& c : text) {
        if (unsafeInFileName(c))
            c = u'_';
    }
    return text;
}

// A CSV column name may not carry the separator, a quote or a line break.
QString csvColumnName(const QByteArray& raw)
{
    QString name = QString::fromStdString(validUtf8(raw)).replace(QStringLiteral(", "), QStringLiteral("_"));
    for (QChar& c : name) {
        if (c == u',' || c == u'"' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'_';
    }
    return name;
}

QString csvLineText(const QByteArray& raw)
{
    QString text = QString::fromStdString(validUtf8(raw));
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u' ';
    }
    return text;
}

// CSV floats: general form, 6 significant digits.
void putCsvFloat(ChunkedText& out, float f)
{
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<double>(f), std::chars_format::general, 6);
    out.put(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

constexpr std::size_t kCsvChunk = 1u << 20;

} // namespace

QString logFileDeviceName(const QString& name)
{
    QString safe = safeFileNamePart(name);
    // A leading dot makes a hidden file that directory lists skip, and "." or ".." a name
    // that is no file at all.
    for (QChar& c : safe) {
        if (c != u'.')
            break;
        c = u'_';
    }
    // Cut at a whole character, so that the rest of the name and a writer's temporary
    // suffix still fit the file system's limit on one name.
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < safe.size();) {
        const bool pair = safe.at(i).isHighSurrogate() && i + 1 < safe.size() && safe.at(i + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const qsizetype size = QStringView(safe).mid(i, units).toUtf8().size();
        if (bytes + size > kLogFileDeviceNameBytes) {
            safe.truncate(i);
            break;
        }
        bytes += size;
        i += units;
    }
    return safe;
}

namespace {

QString baseName(const QString& devicePart, const LogHeader& h, const QString& noDate)
{
    const QString registration =
        QStringLiteral("%1-%2").arg(QString::fromStdString(validUtf8(logText(h.country)))).arg(h.num);
    const QDateTime race = bcdToDateTime(h.date, h.time);
    const QString date = race.isValid() ? race.toString(QStringLiteral("dd.MM.yyyy_hh.mm")) : noDate;
    QString name = QStringLiteral("%1_(%2)_%3_%4")
                       .arg(devicePart, safeFileNamePart(registration), safeFileNamePart(date))
                       .arg(h.sessionNumber, 3, 10, QLatin1Char('0'));
    if (h.dotsCount == kLogDotsNotComplete)
        name += u'x';
    return name;
}

QString noDateText()
{
    return QCoreApplication::translate("QObject", "NoDate");
}

} // namespace

QString logFileBaseName(const LogSession& session)
{
    return baseName(logFileDeviceName(session.sessionName), session.header(), noDateText());
}

QStringList logFilePartNames(const LogSession& session)
{
    // A part keeps the header bytes received and zeros after them. Of the header the name reads
    // only the race time and date and the registration, so the cuts within those fields give
    // every name a part can have. The text for no date as the language gives it now, and as the
    // source text that every language carried so far.
    static_assert(offsetof(LogHeader, time) < offsetof(LogHeader, date));
    static_assert(offsetof(LogHeader, country) < offsetof(LogHeader, num));
    const LogHeader whole = session.header();
    QStringList noDates{noDateText()};
    if (noDates.constFirst() != QLatin1String("NoDate"))
        noDates.append(QStringLiteral("NoDate"));
    const QStringList devices = logFileDeviceNameForms(session.sessionName);
    QStringList names;
    const auto addCut = [&](std::size_t received) {
        LogHeader part{};
        std::memcpy(&part, &whole, received);
        part.sessionNumber = whole.sessionNumber;
        part.dotsCount = kLogDotsNotComplete;
        for (const QString& device : devices) {
            for (const QString& noDate : noDates)
                names.append(baseName(device, part, noDate));
        }
    };
    for (std::size_t received = offsetof(LogHeader, time); received <= offsetof(LogHeader, date) + sizeof whole.date; ++received)
        addCut(received);
    for (std::size_t received = offsetof(LogHeader, country); received <= offsetof(LogHeader, num) + sizeof whole.num; ++received)
        addCut(received);
    names.removeDuplicates();
    return names;
}

QString logFilePath(const QString& logDirectory, const LogSession& session, const char* extension)
{
    const QString directory = QDir::cleanPath(QDir(logDirectory).absolutePath());
    const QString fileName = logFileBaseName(session) + QLatin1String(extension);
    const QString path = QDir::cleanPath(directory + u'/' + fileName);
    const QFileInfo info(path);
    if (info.absolutePath() != directory || info.fileName() != fileName)
        throw LogFileError(QStringLiteral("Log file name \"%1\" does not stay inside %2").arg(fileName, directory).toStdString());
    return QDir::toNativeSeparators(directory) + QDir::separator() + fileName;
}

namespace {

// "_(<country>-<num>)_<date>_<number>[x][ (<copy>)].zyrlog", what follows the device part of an
// archive's name: the country is at most four characters, the date "dd.MM.yyyy_hh.mm" or the
// text for no date.
QString logFileTailPattern()
{
    return QStringLiteral(R"(_\(.{0,4}-[0-9]{1,5}\)_(?:[0-9]{2}\.[0-9]{2}\.[0-9]{4}_[0-9]{2}\.[0-9]{2}|[^_]*))"
                          R"(_([0-9]+)(x?)(?: \(([0-9]+)\))?)")
           + QRegularExpression::escape(QLatin1String(kLogArchiveExtension)) + u'$';
}

std::optional<LogFileName> readLogFileName(const QRegularExpressionMatch& match)
{
    if (!match.hasMatch())
        return std::nullopt;
    LogFileName name;
    bool ok = false;
    name.session = match.captured(1).toUInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    name.unfinished = !match.captured(2).isEmpty();
    if (match.hasCaptured(3)) {
        name.copy = match.captured(3).toInt(&ok, 10);
        if (!ok || name.copy < 2)
            return std::nullopt;
    }
    return name;
}

} // namespace

QStringList logFileDeviceNameForms(const QString& name)
{
    const QString current = logFileDeviceName(name);
    // As earlier writers named it, before leading dots and long names were made safe.
    const QString earlier = safeFileNamePart(name);
    return earlier == current ? QStringList{current} : QStringList{current, earlier};
}

std::optional<LogFileName> parseLogFileName(const QString& fileName, const QString& sessionName)
{
    // Built once: the device part is compared as text, only the rest of the name is matched.
    static const QRegularExpression anyDevice(QStringLiteral("^.*") + logFileTailPattern(),
                                              QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression afterDevice(logFileTailPattern(), QRegularExpression::DotMatchesEverythingOption);
    if (sessionName.isEmpty())
        return readLogFileName(anyDevice.match(fileName));
    for (const QString& device : logFileDeviceNameForms(sessionName)) {
        if (!fileName.startsWith(device))
            continue;
        const auto name = readLogFileName(afterDevice.match(fileName, device.size(), QRegularExpression::NormalMatch,
                                                            QRegularExpression::AnchorAtOffsetMatchOption));
        if (name)
            return name;
    }
    return std::nullopt;
}

bool writeLogCsvFile(const QString& path, const LogSession& session)
{
    zyr::platform::WholeFileWriter file(path);
    if (!file.open()) {
        qWarning().noquote() << QStringLiteral("CSV export failed: cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    file.write(QStringLiteral("# ZYRLimiter Log File. Created: %1\n")
                   .arg(QDateTime::currentDateTime().toString(Qt::TextDate))
                   .toUtf8());
    writeLogCsvBody(session, [&file](std::string_view piece) {
        file.write(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    });
    if (!file.commit()) {
        qWarning().noquote() << QStringLiteral("CSV export failed: cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

void writeLogCsvBody(const LogSession& session, const std::function<void(std::string_view)>& sink)
{
    const LogHeader h = session.header();
    ChunkedText out(sink, kCsvChunk);
    out.put("# Race date: ");
    out.put(session.raceDateTime().toString(Qt::TextDate).toStdString());
    out.put("\n# User: ");
    out.put(csvLineText(logText(h.userName)).toStdString());
    out.put("\n# Session: ");
    out.putInteger(h.sessionNumber);
    out.put("\n# Time_ms, ");
    for (std::size_t i = 0; i < logParameterSlots(h); ++i) {
        out.put(csvColumnName(logText(h.paramNames[i])).toStdString());
        out.put(", ");
    }
    out.put("\n");
    const QList<LogRecord> records = session.records();
    for (const LogRecord& r : records) {
        out.putInteger(r.common.time_ms);
        out.put(", ");
        for (const LogValue& v : r.data) {
            std::visit(
                [&out](auto x) {
                    using T = decltype(x);
                    if constexpr (std::is_same_v<T, float>)
                        putCsvFloat(out, x);
                    else if constexpr (std::is_same_v<T, std::byte> || std::is_same_v<T, std::uint8_t>)
                        out.putInteger(static_cast<unsigned>(x));
                    else if constexpr (std::is_same_v<T, std::int8_t>)
                        out.putInteger(static_cast<int>(x));
                    else
                        out.putInteger(x);
                },
                v);
            out.put(", ");
        }
        out.put("\n");
        out.flushIfFull();
    }
    out.flush();
}
