#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

// The viewer's maintenance switches, through the built executable.
class TestViewerSwitches : public QObject
{
    Q_OBJECT

private slots:
    void switchesTouchOnlyTheAssociation();

private:
    static int run(const QTemporaryDir& home, const QStringList& arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ZYR_VIEWER_EXE), arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

void TestViewerSwitches::switchesTouchOnlyTheAssociation()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString entryPath = home.path() + QStringLiteral("/data/applications/ZYRLogViewer.desktop");
    QVERIFY(QDir().mkpath(QFileInfo(entryPath).path()));
    const QString exe = QFileInfo(QStringLiteral(ZYR_VIEWER_EXE)).absoluteFilePath();
    {
        QFile entry(entryPath);
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(QStringLiteral("[Desktop Entry]\nName=Log viewer\nExec=\"%1\" %f\n").arg(exe).toUtf8());
    }

    QCOMPARE(run(home, {QStringLiteral("--migrate-file-association")}), 0);
    QFile entry(entryPath);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    QVERIFY(entry.readAll().contains("Exec="));
    entry.close();

    QCOMPARE(run(home, {QStringLiteral("--remove-legacy-file-association")}), 0);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray after = entry.readAll();
    QVERIFY(!after.contains("Exec="));
    QVERIFY(after.contains("Name=Log viewer"));
    // No window was made, so no geometry was saved to the viewer's own store.
    QVERIFY(!QFile::exists(home.path() + QStringLiteral("/config/ZYRRacing/ZYRLogViewer.conf")));
}

QTEST_GUILESS_MAIN(TestViewerSwitches)
#include "tst_viewerswitches.moc"
