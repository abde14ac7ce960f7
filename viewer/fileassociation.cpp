/*
 * Keeps the per-user XDG association of log files in step with the viewer's current open command.
 * Files are read as lists of lines. findKey locates one key's line inside one group, and only that
 * line is replaced or removed before the whole list is written back through WholeFileWriter. An
 * Exec value is first unescaped, then turned by commandOfExec into the shell form that
 * fileOpenCommand produces, so the two compare case-insensitively. execValue goes the other way
 * when a command is written into an entry. Both public operations return true whenever nothing has
 * to change and false only when a write fails.
 */
#include "fileassociation.h"

#include "wholefilewriter.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace {

const QString kMachineEntry = QStringLiteral("applications/ZYRLogViewer.zyrlog.desktop");
const QString kLegacyEntry = QStringLiteral("applications/ZYRLogViewer.desktop");
const QString kLegacyProgId = QStringLiteral("ZYRLogViewer");
const QString kMimeType = QStringLiteral("application/x-zyrlog");
const QString kDesktopGroup = QStringLiteral("[Desktop Entry]");
const QString kDefaultsGroup = QStringLiteral("[Default Applications]");
// Desktop entries pass the file as a field code where the shell's command has "%1".
const QString kFilePlaceholder = QStringLiteral("\"%1\"");
const QString kFieldCode = QStringLiteral("%f");
// Files larger than 1 MiB are treated like unreadable ones.
constexpr qint64 kEntryCap = 1 << 20;

// A "key=value" line of one group of an ini-like XDG file.
struct KeyLine {
    // A copy of the file's lines, with index -1 when the key is absent; callers edit the copy and
    // write it back whole.
    QStringList lines;
    qsizetype index = -1;
};

// Text mode turns "\r\n" into '\n', so a rewritten file has plain '\n' ends. A final newline
// leaves an empty last element, which the join in writeLines turns back into that newline.
std::optional<QStringList> readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > kEntryCap)
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// Any line starting with '[' is a group header, and only an exact match of the trimmed header
// enters the group. The key is the trimmed text before the first '=', and the first match wins.
KeyLine findKey(const QStringList& lines, const QString& group, const QString& key)
{
    KeyLine found{lines, -1};
    bool inGroup = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == group;
            continue;
        }
        if (inGroup && line.section(QLatin1Char('='), 0, 0).trimmed() == key) {
            found.index = i;
            break;
        }
    }
    return found;
}

// Needs index >= 0. Everything after the first '=' is kept, so "Exec = a=b" gives "a=b".
QString valueOf(const KeyLine& k)
{
    return k.lines[k.index].section(QLatin1Char('='), 1).trimmed();
}

bool writeLines(const QString& path, const QStringList& lines)
{
    zyr::platform::WholeFileWriter file(path);
    // The calls short-circuit, so a failed open skips write and commit, and a failed write is
    // never committed.
    if (file.open() && file.write(lines.join(QLatin1Char('\n')).toUtf8()) && file.commit())
        return true;
    qWarning().noquote() << QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
    return false;
}

// The open command as program and arguments; the file follows the arguments.
struct OpenCommand {
    QString program;
    QStringList arguments;
};

// For "/opt/v/ZYRLogViewer.exe" with "/opt/v/ZYRUpdater.exe" present, this gives the updater with
// arguments "--launch" and "ZYRLogViewer.exe". Otherwise it gives the viewer alone with no
// arguments.
OpenCommand openCommand(const QString& applicationFilePath)
{
    const QString updater = QFileInfo(applicationFilePath).absolutePath() + QStringLiteral("/ZYRUpdater.exe");
    if (QFileInfo::exists(updater))
        return {QDir::toNativeSeparators(updater), {QStringLiteral("--launch"), QStringLiteral("ZYRLogViewer.exe")}};
    return {QDir::toNativeSeparators(applicationFilePath), {}};
}

// The string escapes of a desktop entry value.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone backslash at the end of the value is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        if (next == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QLatin1Char('\\') + next;
    }
    return out;
}

QString escapeValue(QString value)
{
    // Backslashes are doubled first, so the backslashes that the later replacements add are not
    // doubled again.
    return value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        .replace(QLatin1Char('\t'), QStringLiteral("\\t"))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"));
}

// One argument of an Exec line: quoted when it holds a reserved character (the program always
// is, as in the shell's command), with '"', '`', '$' and '\' escaped inside the quotes and '%'
// doubled, as field codes require.
QString execArgument(const QString& argument, bool quote)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument is quoted so that it survives as "".
    quote = quote || argument.isEmpty() ||
            std::any_of(argument.cbegin(), argument.cend(), [](QChar c) { return reserved.contains(c); });
    QString out;
    for (const QChar c : argument) {
        if (c == QLatin1Char('%'))
            out += QStringLiteral("%%");
        else if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                           c == QLatin1Char('\\')))
            out += QLatin1Char('\\') + c;
        else
            out += c;
    }
    // For example, "a b$" becomes "\"a b\\$\"", and "50%" stays unquoted as "50%%".
    return quote ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

QString execValue(const OpenCommand& command)
{
    // "/opt/v/ZYRUpdater.exe" with "--launch ZYRLogViewer.exe" becomes "\"/opt/v/ZYRUpdater.exe\"
    // --launch ZYRLogViewer.exe %f". The whole line is then escaped, because Exec is itself a
    // string value.
    QStringList parts{execArgument(command.program, true)};
    for (const QString& argument : command.arguments)
        parts << execArgument(argument, false);
    parts << kFieldCode;
    return escapeValue(parts.join(QLatin1Char(' ')));
}

// The shell's command that an Exec value stands for: the quoting escapes undone where the quotes
// stand, "%%" as '%', and the file's field code as "%1" in quotes. Empty when the quotes do not
// close, which desktop launchers refuse as well.
std::optional<QString> commandOfExec(const QString& exec)
{
    // Quote characters are copied to the output, so a quoted program keeps the quotes that
    // fileOpenCommand puts around it.
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        const QChar next = i + 1 < exec.size() ? exec.at(i + 1) : QChar();
        if (quoted && c == QLatin1Char('\\') && QStringLiteral("\"`$\\").contains(next) && !next.isNull()) {
            out += next;
            ++i;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            out += c;
        } else if (c == QLatin1Char('%') && next == QLatin1Char('%')) {
            out += c;
            ++i;
        } else if (!quoted && c == QLatin1Char('%') && next == QLatin1Char('f') &&
                   (i + 2 == exec.size() || exec.at(i + 2) == QLatin1Char(' ')) &&
                   (i == 0 || exec.at(i - 1) == QLatin1Char(' '))) {
            out += kFilePlaceholder;
            ++i;
        } else {
            out += c;
        }
    }
    if (quoted)
        return std::nullopt;
    return out;
}

// The open command that a desktop entry's Exec line stands for.
std::optional<QString> entryCommand(const QString& path)
{
    const auto lines = readLines(path);
    if (!lines)
        return std::nullopt;
    // Empty when the file is unreadable, has no Exec in [Desktop Entry], or leaves a quote open.
    const KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return std::nullopt;
    return commandOfExec(unescapeValue(valueOf(exec)));
}

} // namespace

AssociationPlaces AssociationPlaces::current()
{
    // The machine directory comes from a build-time macro, and the user directories are the
    // writable generic data and config locations.
    return {QCoreApplication::applicationFilePath(), QStringLiteral(ZYR_MACHINE_XDG_DATA_DIR),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)};
}

QString fileOpenCommand()
{
    return fileOpenCommand(QCoreApplication::applicationFilePath());
}

QString fileOpenCommand(const QString& applicationFilePath)
{
    const OpenCommand command = openCommand(applicationFilePath);
    // The program is always quoted and arguments are not, so "/opt/v/ZYRLogViewer.exe" gives
    // "\"/opt/v/ZYRLogViewer.exe\" \"%1\"".
    QString text = QLatin1Char('"') + command.program + QLatin1Char('"');
    for (const QString& argument : command.arguments)
        text += QLatin1Char(' ') + argument;
    return text + QLatin1Char(' ') + kFilePlaceholder;
}

bool migrateFileAssociation()
{
    return migrateFileAssociation(AssociationPlaces::current());
}

bool migrateFileAssociation(const AssociationPlaces& places)
{
    const QString current = fileOpenCommand(places.applicationFilePath);
    const auto machine = entryCommand(places.machineDataDirectory + QLatin1Char('/') + kMachineEntry);
    // Nothing moves unless the machine-wide entry already opens files with exactly this
    // installation's command.
    if (!machine || machine->compare(current, Qt::CaseInsensitive) != 0)
        return true;

    const QString legacyPath = places.userDataDirectory + QLatin1Char('/') + kLegacyEntry;
    const auto legacy = entryCommand(legacyPath);
    if (!legacy)
        return true;
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\"([^\"\\r\\n]+)\" \"%1\"")));
    const QRegularExpressionMatch match = pattern.match(*legacy);
    if (!match.hasMatch())
        return true;
    const QString program = match.captured(1);
    if (!QDir::isAbsolutePath(QDir::fromNativeSeparators(program)) ||
        QFileInfo(QDir::fromNativeSeparators(program)).fileName().compare(QStringLiteral("ZYRLogViewer.exe"),
                                                                          Qt::CaseInsensitive) != 0)
        return true;
    // An entry that already matches needs no write.
    if (legacy->compare(current, Qt::CaseInsensitive) == 0)
        return true;

    // The file is read again because entryCommand keeps only the command; every line except Exec
    // is written back unchanged.
    auto lines = readLines(legacyPath);
    if (!lines)
        return true;
    KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return true;
    exec.lines[exec.index] = QStringLiteral("Exec=") + execValue(openCommand(places.applicationFilePath));
    if (!writeLines(legacyPath, exec.lines)) {
        qWarning() << "Cannot rewrite the per-user log file association" << legacyPath;
        return false;
    }
    return true;
}

bool removeLegacyFileAssociation()
{
    return removeLegacyFileAssociation(AssociationPlaces::current());
}

bool removeLegacyFileAssociation(const AssociationPlaces& places)
{
    const QString legacyPath = places.userDataDirectory + QLatin1Char('/') + kLegacyEntry;
    const auto legacy = entryCommand(legacyPath);
    // Only an entry whose command is this installation's command is touched. Other lines of that
    // entry stay.
    if (!legacy || legacy->compare(fileOpenCommand(places.applicationFilePath), Qt::CaseInsensitive) != 0)
        return true;
    auto lines = readLines(legacyPath);
    if (!lines)
        return true;
    KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return true;
    exec.lines.removeAt(exec.index);
    // On failure, mimeapps.list is left untouched as well.
    if (!writeLines(legacyPath, exec.lines)) {
        qWarning() << "Cannot remove the per-user log file association from" << legacyPath;
        return false;
    }

    const QString mimeapps = places.userConfigDirectory + QStringLiteral("/mimeapps.list");
    const auto defaults = readLines(mimeapps);
    if (!defaults)
        return true;
    KeyLine entry = findKey(*defaults, kDefaultsGroup, kMimeType);
    if (entry.index < 0)
        return true;
    // The default is dropped only when it names the legacy entry alone, with or without a trailing
    // ';'. A list that also names other applications stays.
    if (valueOf(entry).compare(kLegacyProgId + QStringLiteral(".desktop"), Qt::CaseInsensitive) == 0 ||
        valueOf(entry).compare(kLegacyProgId + QStringLiteral(".desktop;"), Qt::CaseInsensitive) == 0) {
        entry.lines.removeAt(entry.index);
        if (!writeLines(mimeapps, entry.lines)) {
            qWarning() << "Cannot remove the per-user default for log files from" << mimeapps;
            return false;
        }
    }
    return true;
}
