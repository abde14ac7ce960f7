/*
 * Checks the viewer's file association code against real files in a fresh temporary tree. Before
 * each test, init makes a viewer executable and four places: the viewer path, machine data, user
 * data and user config. Tests write desktop entries and a mimeapps.list there, call
 * fileOpenCommand, migrateFileAssociation or removeLegacyFileAssociation, and read the files back.
 * The machine entry is the command the legacy user entry is judged against. execLinesLaunch also
 * hands both entries to a Python peer that launches them as a GLib desktop does, so quoting is
 * checked against a real parser.
 */
#include "viewer/fileassociation.h"

#include "filesizelimit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Parent directories are created first so nested entry paths can be written; a failed open fails
// the test but only returns from this helper, so the caller goes on.
void writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// Gives an empty string when the file can't be opened, so a missing file compares as empty text.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Only the Exec value varies between entries, so two entries built here compare equal exactly when
// their commands do.
QString entry(const QString& exec)
{
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Log viewer\nExec=%1\nMimeType=application/x-zyrlog;\n")
        .arg(exec);
}

// A stand-in program that writes the arguments it was started with where ZYR_ARGS_OUT says.
void writeProgram(const QString& path)
{
    // printf repeats its format for each argument, so $0, every argument and a final end word are
    // each written NUL-terminated to the file ZYR_ARGS_OUT names.
    writeFile(path, QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" end > \"$ZYR_ARGS_OUT\"\n"));
    // The script must be executable to be launched; read and execute go to owner, group and
    // others.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

// An installer's Exec line, quoted by hand by the desktop entry rules: the program in double
// quotes with '"', '`', '$' and '\' escaped, '%' doubled, then backslashes escaped once more.
QString installerExec(const QString& program, const QStringList& arguments)
{
    QString quoted;
    for (const QChar c : program) {
        if (QStringLiteral("\"`$\\").contains(c))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Doubling '%' keeps a literal percent in the path from being read as a field code, e.g.
    // "100%" becomes "100%%".
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    QString exec = QLatin1Char('"') + quoted + QLatin1Char('"');
    // Arguments are appended as they are; the only ones passed here, --launch and
    // ZYRLogViewer.exe, hold nothing to escape.
    for (const QString& argument : arguments)
        exec += QLatin1Char(' ') + argument;
    exec += QStringLiteral(" %f");
    // The second escaping is applied to the whole line, field code and arguments included: the
    // program /t/a"b gives "/t/a\"b" %f and then "/t/a\\"b" %f.
    return exec.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
}

// The arguments a GLib desktop launches an entry's program with, for one file; empty when GLib
// refuses the entry.
QStringList launchedArguments(const QString& entryPath, const QString& file, const QString& scratch)
{
    QString python = qEnvironmentVariable("ZYR_PYTHON");
    if (python.isEmpty())
        python = QStringLiteral("/usr/bin/python3");
    QProcess peer;
    // The peer gets the entry, the file to open and the path where the launched program writes its
    // arguments; ZYR_DESKTOP_PEER is a compile-time path to its script.
    peer.start(python, {QStringLiteral(ZYR_DESKTOP_PEER), entryPath, file, scratch + QStringLiteral("/args.out")});
    // A timeout after 60 s, a crash or a non-zero exit all give an empty list, which fails any
    // comparison with expected arguments.
    if (!peer.waitForFinished(60000) || peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0) {
        qWarning() << "desktop peer:" << peer.exitCode() << peer.readAllStandardError();
        return {};
    }
    // Each line of the peer's output becomes one argument.
    return QString::fromUtf8(peer.readAllStandardOutput()).split(QLatin1Char('\n'));
}

} // namespace

// Each test function and each data row gets fresh places from init; the three helpers name the
// files the association code reads and writes under them.
class TestFileAssociation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void openCommandForms();
    void migration_data();
    void migration();
    void removal_data();
    void removal();
    void execLinesLaunch_data();
    void execLinesLaunch();
    void failedWritesAreReported();

private:
    // Held by pointer so init can replace it for each test; replacing it deletes the previous
    // directory and its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Filled by init in the order viewer path, machine data, user data, user config.
    AssociationPlaces m_places;
    QString machineEntry() const { return m_places.machineDataDirectory + "/applications/ZYRLogViewer.zyrlog.desktop"; }
    QString legacyEntry() const { return m_places.userDataDirectory + "/applications/ZYRLogViewer.desktop"; }
    QString mimeapps() const { return m_places.userConfigDirectory + "/mimeapps.list"; }
};

void TestFileAssociation::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString root = m_dir->path();
    QDir().mkpath(root + "/app");
    // A one-byte file, so the application path names a real file.
    writeFile(root + "/app/ZYRLogViewer.exe", "x");
    m_places = {root + "/app/ZYRLogViewer.exe", root + "/machine", root + "/data", root + "/config"};
}

void TestFileAssociation::openCommandForms()
{
    const QString app = m_places.applicationFilePath;
    // With no updater beside the viewer, the command starts the viewer directly with the file
    // quoted as %1.
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(app) + "\" \"%1\"");
    const QString updater = QFileInfo(app).path() + "/ZYRUpdater.exe";
    writeFile(updater, "u");
    // Once ZYRUpdater.exe exists next to the viewer, the command goes through it with --launch and
    // the viewer's file name.
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(updater) + "\" --launch ZYRLogViewer.exe \"%1\"");
    QVERIFY(QFile::remove(updater));
    // The updater is looked for on each call: removing it brings back the direct form.
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(app) + "\" \"%1\"");
}

void TestFileAssociation::migration_data()
{
    QTest::addColumn<QString>("machineExec");
    QTest::addColumn<QString>("legacyExec");
    QTest::addColumn<bool>("rewritten");

    // "@" stands for the current viewer path.
    QTest::newRow("other copy of the viewer") << "\"@\" %f" << "\"/old/place/ZYRLogViewer.exe\" %f" << true;
    // A legacy entry is rewritten only when the machine entry runs this viewer and the legacy Exec
    // is one quoted absolute path to a program named ZYRLogViewer.exe, in any letter case,
    // followed by %f alone.
    QTest::newRow("program name in other case") << "\"@\" %f" << "\"/old/zyrlogviewer.EXE\" %f" << true;
    // %F_CASE marks the row whose machine command holds the current path in upper case; migration
    // still has to take it as this viewer.
    QTest::newRow("machine command differs in case only") << "\"@\" %F_CASE" << "\"/old/ZYRLogViewer.exe\" %f" << true;
    QTest::newRow("machine command differs") << "\"/elsewhere/ZYRLogViewer.exe\" %f"
                                             << "\"/old/ZYRLogViewer.exe\" %f" << false;
    // Without a machine entry there is nothing to migrate to.
    QTest::newRow("no machine association") << QString() << "\"/old/ZYRLogViewer.exe\" %f" << false;
    QTest::newRow("extra arguments") << "\"@\" %f" << "\"/old/ZYRLogViewer.exe\" %f --x" << false;
    QTest::newRow("unquoted path") << "\"@\" %f" << "/old/ZYRLogViewer.exe %f" << false;
    QTest::newRow("relative path") << "\"@\" %f" << "\"old/ZYRLogViewer.exe\" %f" << false;
    QTest::newRow("another program") << "\"@\" %f" << "\"/old/Other.exe\" %f" << false;
    // An entry already holding the current command is left byte for byte.
    QTest::newRow("already current") << "\"@\" %f" << "\"@\" %f" << false;
}

void TestFileAssociation::migration()
{
    QFETCH(QString, machineExec);
    QFETCH(QString, legacyExec);
    QFETCH(bool, rewritten);
    const QString app = QDir::toNativeSeparators(m_places.applicationFilePath);
    // The marker is turned back into %f and '@' into the upper-cased path before the generic
    // replacement below.
    if (machineExec.contains("%F_CASE"))
        machineExec = machineExec.replace("%F_CASE", "%f").replace("@", app.toUpper());
    if (!machineExec.isEmpty())
        writeFile(machineEntry(), entry(machineExec.replace("@", app)));
    const QString legacyText = entry(legacyExec.replace("@", app));
    writeFile(legacyEntry(), legacyText);
    // Kept as bytes so the unchanged case is checked byte for byte, not only as text.
    const QByteArray before = readFile(legacyEntry()).toUtf8();

    migrateFileAssociation(m_places);
    const QString after = readFile(legacyEntry());
    if (rewritten) {
        // Rewritten means the whole entry matches with only Exec changed to the quoted current
        // path; Name, Type and MimeType must stay.
        QCOMPARE(after, entry("\"" + app + "\" %f"));
    } else {
        QCOMPARE(after.toUtf8(), before);
    }
}

void TestFileAssociation::removal_data()
{
    QTest::addColumn<QString>("legacyExec");
    QTest::addColumn<QString>("defaultApp");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("defaultRemoved");

    // Removal strips Exec only from an entry pointing at the current viewer, and clears the MIME
    // default only when it names ZYRLogViewer.desktop.
    QTest::newRow("points here") << "\"@\" %f" << "ZYRLogViewer.desktop" << true << true;
    // The default is matched case-insensitively and with a trailing semicolon.
    QTest::newRow("default in other case") << "\"@\" %f" << "zyrlogviewer.DESKTOP;" << true << true;
    // The entry's Exec is still stripped while another program's default is kept.
    QTest::newRow("default of another program") << "\"@\" %f" << "other.desktop" << true << false;
    QTest::newRow("points elsewhere") << "\"/old/ZYRLogViewer.exe\" %f" << "ZYRLogViewer.desktop" << false << false;
}

void TestFileAssociation::removal()
{
    QFETCH(QString, legacyExec);
    QFETCH(QString, defaultApp);
    QFETCH(bool, removed);
    QFETCH(bool, defaultRemoved);
    const QString app = QDir::toNativeSeparators(m_places.applicationFilePath);
    writeFile(legacyEntry(), entry(legacyExec.replace("@", app)));
    // text/plain is a second default that must survive whatever happens to the log type's default.
    const QString mime = "[Default Applications]\ntext/plain=editor.desktop\napplication/x-zyrlog=" + defaultApp + "\n";
    writeFile(mimeapps(), mime);

    removeLegacyFileAssociation(m_places);
    const QString legacy = readFile(legacyEntry());
    // removed is judged by the Exec line vanishing.
    QCOMPARE(!legacy.contains("Exec="), removed);
    QVERIFY(legacy.contains("Name=Log viewer")); // the entry itself stays
    const QString defaults = readFile(mimeapps());
    // defaultRemoved is judged by the log type's key vanishing from mimeapps.list.
    QCOMPARE(!defaults.contains("application/x-zyrlog="), defaultRemoved);
    QVERIFY(defaults.contains("text/plain=editor.desktop"));
}

void TestFileAssociation::execLinesLaunch_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("updater");
    QTest::addColumn<bool>("launchable");
    // Each folder name puts characters into the program path that the desktop entry quoting must
    // escape; launchable says whether the peer is run.
    QTest::newRow("plain") << "viewer" << false << true;
    QTest::newRow("double quotes") << "my \"racing\" tools" << false << true;
    QTest::newRow("dollar and backtick") << "cost$HOME`id`" << false << true;
    QTest::newRow("backslash") << "back\\slash" << false << true;
    // Through the updater, the quoted path and the plain --launch arguments have to survive
    // together.
    QTest::newRow("double quotes beside the updater") << "my \"racing\" tools" << true << true;
    // GLib looks the program up before it expands the field codes, so it finds no program
    // whose path holds '%' in any entry; the entry still has to read back as written.
    QTest::newRow("percent and a field code") << "100% viewer %f" << false << false;
}

void TestFileAssociation::execLinesLaunch()
{
    QFETCH(QString, folder);
    QFETCH(bool, updater);
    QFETCH(bool, launchable);
    // The folder becomes part of the viewer path, so its characters reach the Exec line.
    const QString root = m_dir->path() + QLatin1Char('/') + folder;
    const QString app = root + "/ZYRLogViewer.exe";
    writeProgram(app);
    // With the updater the machine entry runs it, and the viewer is only named in its arguments.
    const QString program = updater ? root + "/ZYRUpdater.exe" : app;
    if (updater)
        writeProgram(program);
    const QStringList arguments = updater ? QStringList{"--launch", "ZYRLogViewer.exe"} : QStringList{};
    m_places.applicationFilePath = app;

    // The machine entry holds the hand-quoted installer line that migration has to accept as this
    // viewer.
    writeFile(machineEntry(), entry(installerExec(program, arguments)));
    const QString legacyBefore = entry("\"/old/place/ZYRLogViewer.exe\" %f");
    writeFile(legacyEntry(), legacyBefore);
    // The legacy entry points at /old/place, a different copy of the viewer, so migration must
    // rewrite it.
    QVERIFY(migrateFileAssociation(m_places));
    QVERIFY(readFile(legacyEntry()) != legacyBefore);

    if (launchable) {
        const QString target = m_dir->path() + "/race log (1).zyrlog";
        // The expected list starts with the program path as $0 records it, then the updater's
        // arguments, then the file; the file name holds spaces and parentheses, so it must arrive
        // as one argument.
        const QStringList expected = QStringList{program} + arguments + QStringList{target};
        // The hand-quoted installer entry first: it shows the peer and the test's quoting agree.
        QCOMPARE(launchedArguments(machineEntry(), target, m_dir->path()), expected);
        // The entry migration wrote must launch with exactly the same arguments as the
        // installer's.
        QCOMPARE(launchedArguments(legacyEntry(), target, m_dir->path()), expected);
    }
    // A second migration with the entry already migrated must still succeed.
    QVERIFY(migrateFileAssociation(m_places));
    // The legacy entry must now read exactly as the installer's line, the '%' row included, where
    // GLib finds no program to launch.
    QCOMPARE(readFile(legacyEntry()), entry(installerExec(program, arguments)));

    // Read back as the current command: the removal finds it.
    QVERIFY(removeLegacyFileAssociation(m_places));
    // Removal recognises the migrated command as the current one, so Exec goes.
    QVERIFY(!readFile(legacyEntry()).contains("Exec="));
}

void TestFileAssociation::failedWritesAreReported()
{
    const QString app = QDir::toNativeSeparators(m_places.applicationFilePath);
    // The machine entry runs this viewer, so migration of the /old/place entry has work to do.
    writeFile(machineEntry(), entry("\"" + app + "\" %f"));
    const QString legacy = entry("\"/old/place/ZYRLogViewer.exe\" %f");
    writeFile(legacyEntry(), legacy);
    {
        // While this limit is alive the rewrite is expected to fail; migration must report it and
        // leave the old entry untouched.
        const FileSizeLimit limit(16);
        QVERIFY(!migrateFileAssociation(m_places));
    }
    QCOMPARE(readFile(legacyEntry()), legacy);
    // Once the limit is gone the same migration succeeds.
    QVERIFY(migrateFileAssociation(m_places));

    const QString current = readFile(legacyEntry());
    {
        const FileSizeLimit limit(16);
        // Removal under the limit must fail the same way and keep the migrated entry whole.
        QVERIFY(!removeLegacyFileAssociation(m_places));
    }
    QCOMPARE(readFile(legacyEntry()), current);

    // Nothing to change is no failure.
    QVERIFY(removeLegacyFileAssociation(m_places));
    {
        // Exec is already gone, so neither call has anything to write and the limit can't make
        // them fail.
        const FileSizeLimit limit(16);
        QVERIFY(removeLegacyFileAssociation(m_places));
        QVERIFY(migrateFileAssociation(m_places));
    }
}

QTEST_GUILESS_MAIN(TestFileAssociation)
#include "tst_fileassociation.moc"
