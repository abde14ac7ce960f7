// The configurator's executable starting up: its first log lines on standard error.
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Runs the configurator as a child process with a temporary home, no system bus and the offscreen
// platform.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void logsItsStartAndShowsTheWindow();
};

void TestStartup::logsItsStartAndShowsTheWindow()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // The socket path does not exist, so the program runs without a system D-Bus.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no_bus")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZYR_CONFIGURATOR), {});
    QVERIFY(program.waitForStarted());

    // Before the window exists, lines go to standard error in the configurator's pattern.
    const QRegularExpression started(QStringLiteral(
        "^\\[\\d{8} \\d{1,2}:\\d{2}:\\d{2}\\.\\d{3} D\\] \\{ui\\} \\S*main\\.cpp:\\d+:main - "
        "Aplication started:  \"Quarvel\" \"26\\.2\"$"));
    QString err;
    // Standard error is collected across polls, since a line may be split between reads, and every
    // line gathered so far is matched again on each call.
    const auto sawStart = [&] {
        err += QString::fromLocal8Bit(program.readAllStandardError());
        const QStringList lines = err.split(QLatin1Char('\n'));
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return started.match(line).hasMatch(); });
    };
    // Everything read so far is printed when the line never appears within 60 s.
    QTRY_VERIFY2_WITH_TIMEOUT(sawStart(), qPrintable(err), 60000);

    // Still running: the event loop of the window.
    QTest::qWait(500);
    QCOMPARE(program.state(), QProcess::Running);
    // After the start line and half a second, the process must still be running before it is asked
    // to terminate, with up to 30 s for it to finish.
    program.terminate();
    QVERIFY(program.waitForFinished(30000));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
