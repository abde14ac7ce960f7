/*
 * Runs the built viewer executable as a child process to check its file-association maintenance
 * switches against a throwaway home directory. run() points HOME and the XDG data and config paths
 * into a QTemporaryDir, forces the offscreen platform, and returns the child's exit code, or -1
 * after a timeout or abnormal exit. The first test writes a desktop entry, then checks that
 * migration keeps its Exec line, that removal drops only that line, and that no settings file
 * appears. The second test caps the child's file writes so the removal's rewrite fails, then
 * checks for exit code 1 and an untouched entry.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

// The viewer's maintenance switches, through the built executable.
class TestViewerSwitches : public QObject
{
    Q_OBJECT

private slots:
    void switchesTouchOnlyTheAssociation();
    void aFailedRemovalExitsWithFailure();

private:
    // fileSizeLimit > 0: the program's writes of regular files stop after that many bytes.
    static int run(const QTemporaryDir& home, const QStringList& arguments, rlim_t fileSizeLimit = 0)
    {
        QProcess process;
        if (fileSizeLimit > 0) {
            // The modifier runs in the child before exec, so the limit binds only the viewer.
            // SIGXFSZ is ignored so a write past the limit fails with an error rather than killing
            // the process. Without that, the exit would be abnormal and run would return -1.
            process.setChildProcessModifier([fileSizeLimit] {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                // Only the soft limit is lowered. The hard limit read here is written back
                // unchanged.
                getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = fileSizeLimit;
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and both XDG paths point into the temporary dir, so the entries and settings the
        // viewer touches are the test's own.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ZYR_VIEWER_EXE), arguments);
        // A hang is killed after 60 seconds and reported as -1, as is any crash, so neither can
        // match an expected 0 or 1.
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
    // The path lies under the data directory that run passes as XDG_DATA_HOME.
    const QString entryPath = home.path() + QStringLiteral("/data/applications/ZYRLogViewer.desktop");
    QVERIFY(QDir().mkpath(QFileInfo(entryPath).path()));
    const QString exe = QFileInfo(QStringLiteral(ZYR_VIEWER_EXE)).absoluteFilePath();
    {
        QFile entry(entryPath);
        QVERIFY(entry.open(QIODevice::WriteOnly));
        // Exec quotes the absolute path of the executable under test, followed by %f.
        entry.write(QStringLiteral("[Desktop Entry]\nName=Log viewer\nExec=\"%1\" %f\n").arg(exe).toUtf8());
    }

    // Migration must succeed and leave the Exec line in place.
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

void TestViewerSwitches::aFailedRemovalExitsWithFailure()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString entryPath = home.path() + QStringLiteral("/data/applications/ZYRLogViewer.desktop");
    QVERIFY(QDir().mkpath(QFileInfo(entryPath).path()));
    const QString exe = QFileInfo(QStringLiteral(ZYR_VIEWER_EXE)).absoluteFilePath();
    const QByteArray text = QStringLiteral("[Desktop Entry]\nName=Log viewer\nExec=\"%1\" %f\n").arg(exe).toUtf8();
    {
        QFile entry(entryPath);
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(text);
    }
    // The rewritten entry is cut at its 16th byte: the switch fails and the entry stays whole.
    QCOMPARE(run(home, {QStringLiteral("--remove-legacy-file-association")}, 16), 1);
    QFile entry(entryPath);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // Byte-for-byte comparison with the text first written, so a partly rewritten entry would fail
    // here.
    QCOMPARE(entry.readAll(), text);
    entry.close();
    // Without the limit, the same switch succeeds on the entry left behind.
    QCOMPARE(run(home, {QStringLiteral("--remove-legacy-file-association")}), 0);
}

// The test process needs no GUI; the viewer runs as a separate process.
QTEST_GUILESS_MAIN(TestViewerSwitches)
#include "tst_viewerswitches.moc"
