#include "fileassociation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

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
constexpr qint64 kEntryCap = 1 << 20;

// A "key=value" line of one group of an ini-like XDG file.
struct KeyLine {
    QStringList lines;
    qsizetype index = -1;
};

std::optional<QStringList> readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > kEntryCap)
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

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

QString valueOf(const KeyLine& k)
{
    return k.lines[k.index].section(QLatin1Char('='), 1).trimmed();
}

bool writeLines(const QString& path, const QStringList& lines)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    file.write(lines.join(QLatin1Char('\n')).toUtf8());
    return file.commit();
}

QString unescape(QString value)
{
    return value.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
}

QString escape(QString value)
{
    return value.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
}

// The open command that a desktop entry's Exec line stands for.
std::optional<QString> entryCommand(const QString& path)
{
    const auto lines = readLines(path);
    if (!lines)
        return std::nullopt;
    const KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return std::nullopt;
    QString command = unescape(valueOf(exec));
    if (command.endsWith(QLatin1Char(' ') + kFieldCode))
        command = command.left(command.size() - kFieldCode.size()) + kFilePlaceholder;
    return command;
}

QString commandToExec(QString command)
{
    if (command.endsWith(kFilePlaceholder))
        command = command.left(command.size() - kFilePlaceholder.size()) + kFieldCode;
    return escape(command);
}

} // namespace

AssociationPlaces AssociationPlaces::current()
{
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
    const QString updater = QFileInfo(applicationFilePath).absolutePath() + QStringLiteral("/ZYRUpdater.exe");
    if (QFileInfo::exists(updater))
        return QLatin1Char('"') + QDir::toNativeSeparators(updater) +
               QStringLiteral("\" --launch ZYRLogViewer.exe \"%1\"");
    return QLatin1Char('"') + QDir::toNativeSeparators(applicationFilePath) + QStringLiteral("\" \"%1\"");
}

void migrateFileAssociation()
{
    migrateFileAssociation(AssociationPlaces::current());
}

void migrateFileAssociation(const AssociationPlaces& places)
{
    const QString current = fileOpenCommand(places.applicationFilePath);
    const auto machine = entryCommand(places.machineDataDirectory + QLatin1Char('/') + kMachineEntry);
    if (!machine || machine->compare(current, Qt::CaseInsensitive) != 0)
        return;

    const QString legacyPath = places.userDataDirectory + QLatin1Char('/') + kLegacyEntry;
    const auto legacy = entryCommand(legacyPath);
    if (!legacy)
        return;
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\"([^\"\\r\\n]+)\" \"%1\"")));
    const QRegularExpressionMatch match = pattern.match(*legacy);
    if (!match.hasMatch())
        return;
    const QString program = match.captured(1);
    if (!QDir::isAbsolutePath(QDir::fromNativeSeparators(program)) ||
        QFileInfo(QDir::fromNativeSeparators(program)).fileName().compare(QStringLiteral("ZYRLogViewer.exe"),
                                                                          Qt::CaseInsensitive) != 0)
        return;
    if (legacy->compare(current, Qt::CaseInsensitive) == 0)
        return;

    auto lines = readLines(legacyPath);
    if (!lines)
        return;
    KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return;
    exec.lines[exec.index] = QStringLiteral("Exec=") + commandToExec(current);
    if (!writeLines(legacyPath, exec.lines))
        qWarning() << "Cannot rewrite the per-user log file association" << legacyPath;
}

void removeLegacyFileAssociation()
{
    removeLegacyFileAssociation(AssociationPlaces::current());
}

void removeLegacyFileAssociation(const AssociationPlaces& places)
{
    const QString legacyPath = places.userDataDirectory + QLatin1Char('/') + kLegacyEntry;
    const auto legacy = entryCommand(legacyPath);
    if (!legacy || legacy->compare(fileOpenCommand(places.applicationFilePath), Qt::CaseInsensitive) != 0)
        return;
    auto lines = readLines(legacyPath);
    if (!lines)
        return;
    KeyLine exec = findKey(*lines, kDesktopGroup, QStringLiteral("Exec"));
    if (exec.index < 0)
        return;
    exec.lines.removeAt(exec.index);
    if (!writeLines(legacyPath, exec.lines))
        return;

    const QString mimeapps = places.userConfigDirectory + QStringLiteral("/mimeapps.list");
    const auto defaults = readLines(mimeapps);
    if (!defaults)
        return;
    KeyLine entry = findKey(*defaults, kDefaultsGroup, kMimeType);
    if (entry.index < 0)
        return;
    if (valueOf(entry).compare(kLegacyProgId + QStringLiteral(".desktop"), Qt::CaseInsensitive) == 0 ||
        valueOf(entry).compare(kLegacyProgId + QStringLiteral(".desktop;"), Qt::CaseInsensitive) == 0) {
        entry.lines.removeAt(entry.index);
        writeLines(mimeapps, entry.lines);
    }
}
