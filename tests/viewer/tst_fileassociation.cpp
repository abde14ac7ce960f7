#include "viewer/fileassociation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

void writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString entry(const QString& exec)
{
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Log viewer\nExec=%1\nMimeType=application/x-zyrlog;\n")
        .arg(exec);
}

} // namespace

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

private:
    std::unique_ptr<QTemporaryDir> m_dir;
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
    writeFile(root + "/app/ZYRLogViewer.exe", "x");
    m_places = {root + "/app/ZYRLogViewer.exe", root + "/machine", root + "/data", root + "/config"};
}

void TestFileAssociation::openCommandForms()
{
    const QString app = m_places.applicationFilePath;
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(app) + "\" \"%1\"");
    const QString updater = QFileInfo(app).path() + "/ZYRUpdater.exe";
    writeFile(updater, "u");
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(updater) + "\" --launch ZYRLogViewer.exe \"%1\"");
    QVERIFY(QFile::remove(updater));
    QCOMPARE(fileOpenCommand(app), "\"" + QDir::toNativeSeparators(app) + "\" \"%1\"");
}

void TestFileAssociation::migration_data()
{
    QTest::addColumn<QString>("machineExec");
    QTest::addColumn<QString>("legacyExec");
    QTest::addColumn<bool>("rewritten");

    // "@" stands for the current viewer path.
    QTest::newRow("other copy of the viewer") << "\"@\" %f" << "\"/old/place/ZYRLogViewer.exe\" %f" << true;
    QTest::newRow("program name in other case") << "\"@\" %f" << "\"/old/zyrlogviewer.EXE\" %f" << true;
    QTest::newRow("machine command differs in case only") << "\"@\" %F_CASE" << "\"/old/ZYRLogViewer.exe\" %f" << true;
    QTest::newRow("machine command differs") << "\"/elsewhere/ZYRLogViewer.exe\" %f"
                                             << "\"/old/ZYRLogViewer.exe\" %f" << false;
    QTest::newRow("no machine association") << QString() << "\"/old/ZYRLogViewer.exe\" %f" << false;
    QTest::newRow("extra arguments") << "\"@\" %f" << "\"/old/ZYRLogViewer.exe\" %f --x" << false;
    QTest::newRow("unquoted path") << "\"@\" %f" << "/old/ZYRLogViewer.exe %f" << false;
    QTest::newRow("relative path") << "\"@\" %f" << "\"old/ZYRLogViewer.exe\" %f" << false;
    QTest::newRow("another program") << "\"@\" %f" << "\"/old/Other.exe\" %f" << false;
    QTest::newRow("already current") << "\"@\" %f" << "\"@\" %f" << false;
}

void TestFileAssociation::migration()
{
    QFETCH(QString, machineExec);
    QFETCH(QString, legacyExec);
    QFETCH(bool, rewritten);
    const QString app = QDir::toNativeSeparators(m_places.applicationFilePath);
    if (machineExec.contains("%F_CASE"))
        machineExec = machineExec.replace("%F_CASE", "%f").replace("@", app.toUpper());
    if (!machineExec.isEmpty())
        writeFile(machineEntry(), entry(machineExec.replace("@", app)));
    const QString legacyText = entry(legacyExec.replace("@", app));
    writeFile(legacyEntry(), legacyText);
    const QByteArray before = readFile(legacyEntry()).toUtf8();

    migrateFileAssociation(m_places);
    const QString after = readFile(legacyEntry());
    if (rewritten) {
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

    QTest::newRow("points here") << "\"@\" %f" << "ZYRLogViewer.desktop" << true << true;
    QTest::newRow("default in other case") << "\"@\" %f" << "zyrlogviewer.DESKTOP;" << true << true;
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
    const QString mime = "[Default Applications]\ntext/plain=editor.desktop\napplication/x-zyrlog=" + defaultApp + "\n";
    writeFile(mimeapps(), mime);

    removeLegacyFileAssociation(m_places);
    const QString legacy = readFile(legacyEntry());
    QCOMPARE(!legacy.contains("Exec="), removed);
    QVERIFY(legacy.contains("Name=Log viewer")); // the entry itself stays
    const QString defaults = readFile(mimeapps());
    QCOMPARE(!defaults.contains("application/x-zyrlog="), defaultRemoved);
    QVERIFY(defaults.contains("text/plain=editor.desktop"));
}

QTEST_GUILESS_MAIN(TestFileAssociation)
#include "tst_fileassociation.moc"
