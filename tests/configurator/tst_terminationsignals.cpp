// The configurator's executable ended by a signal while device tabs hold links, over the fake
// BlueZ peer: BlueZ keeps a link after the program that made it has gone, so the program ends
// every link before it exits.

#include "fakebluezfixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

constexpr int kTimeoutMs = 60000;
const QString kLimiter = QStringLiteral("C0:FF:EE:00:01:10");
const QString kLogger = QStringLiteral("C0:FF:EE:00:01:30");

} // namespace

class TestTerminationSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void signalEndsEveryLink_data();
    void signalEndsEveryLink();
    void secondSignalEndsTheProgramAtOnce();

private:
    // The configurator with a tab open for each device, on its own settings and home.
    std::unique_ptr<QProcess> startProgram(const QStringList& devices, const QProcessEnvironment& extra = {});
    bool linked(const QString& address);
    // The device's services are started: its link is up and in use.
    bool linkInUse(const QString& address);

    zyr::test::FakeBluez m_bluez;
    QTemporaryDir m_home;
};

void TestTerminationSignals::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_home.isValid());
    zyr::test::FakeBluez::Options options;
    options.devices = {QStringLiteral("limiter,%1,{\"name\": \"ZYR-LIM-0101\"}").arg(kLimiter),
                       QStringLiteral("fsr_logger,%1,{\"name\": \"ZYR-FSR-0103\"}").arg(kLogger)};
    QVERIFY2(m_bluez.start(options), qPrintable(m_bluez.errorString()));
}

void TestTerminationSignals::cleanup()
{
    m_bluez.setDelays({{QStringLiteral("connect"), 2}, {QStringLiteral("disconnect"), 0}});
    for (const QString& address : {kLimiter, kLogger}) {
        m_bluez.clearFaults(address);
        m_bluez.releaseDisconnect(address);
        m_bluez.clearOperations(address);
    }
}

std::unique_ptr<QProcess> TestTerminationSignals::startProgram(const QStringList& devices,
                                                               const QProcessEnvironment& extra)
{
    auto program = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ZYR_TEST_OPEN_DEVICES"), devices.join(QLatin1Char(',')));
    environment.insert(extra);
    program->setProcessEnvironment(environment);
    program->setProcessChannelMode(QProcess::MergedChannels);
    program->start(QStringLiteral(ZYR_CONFIGURATOR), {});
    return program;
}

bool TestTerminationSignals::linked(const QString& address)
{
    const QJsonObject state = m_bluez.state(address);
    return state.value(QStringLiteral("connected")).toBool() || state.value(QStringLiteral("connecting")).toBool();
}

bool TestTerminationSignals::linkInUse(const QString& address)
{
    const QJsonObject state = m_bluez.state(address);
    return state.value(QStringLiteral("connected")).toBool()
           && !state.value(QStringLiteral("notifying")).toArray().isEmpty();
}

void TestTerminationSignals::signalEndsEveryLink_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("devices");
    // The device's connection attempt is still under way when the signal comes.
    QTest::addColumn<bool>("connecting");
    QTest::newRow("SIGTERM, a limiter tab") << SIGTERM << QStringList{kLimiter} << false;
    QTest::newRow("SIGINT, a limiter and an FSR logger tab") << SIGINT << QStringList{kLimiter, kLogger} << false;
    QTest::newRow("SIGHUP, a tab still connecting") << SIGHUP << QStringList{kLimiter} << true;
}

void TestTerminationSignals::signalEndsEveryLink()
{
    QFETCH(int, signal);
    QFETCH(QStringList, devices);
    QFETCH(bool, connecting);
    // A link takes a while to end, as over a real radio: a program that did not wait for BlueZ
    // would be gone before it. Left alone, a pending connect would complete after the whole
    // test, with the program gone.
    QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 500},
                               {QStringLiteral("connect"), connecting ? 10 * kTimeoutMs : 2}}));

    const auto program = startProgram(devices);
    QVERIFY(program->waitForStarted());
    for (const QString& address : devices) {
        if (connecting)
            QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address).value(QStringLiteral("connecting")).toBool(), kTimeoutMs);
        else
            QTRY_VERIFY_WITH_TIMEOUT(linkInUse(address), kTimeoutMs);
    }

    QCOMPARE(::kill(static_cast<pid_t>(program->processId()), signal), 0);
    QVERIFY(program->waitForFinished(kTimeoutMs));
    QVERIFY2(program->exitStatus() == QProcess::NormalExit && program->exitCode() == 128 + signal,
             qPrintable(QStringLiteral("exit status %1, code %2:\n%3")
                            .arg(program->exitStatus())
                            .arg(program->exitCode())
                            .arg(QString::fromLocal8Bit(program->readAll()))));

    // The program has gone: BlueZ holds no link or attempt of it.
    for (const QString& address : devices) {
        QVERIFY2(!linked(address), qPrintable(address + QStringLiteral(" is still linked")));
        const QJsonArray ops = m_bluez.operations(address);
        const QString ended = connecting ? QStringLiteral("connect_cancelled") : QStringLiteral("disconnect");
        QVERIFY2(!zyr::test::FakeBluez::select(ops, ended).isEmpty(), qPrintable(address));
    }
}

// The first signal's exit waits for BlueZ to end the link, which the fake holds; a second
// signal ends the program without waiting.
void TestTerminationSignals::secondSignalEndsTheProgramAtOnce()
{
    QVERIFY(m_bluez.setFaults(kLimiter, {{QStringLiteral("hold_disconnect"), true}}));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("ZYR_TEST_EXIT_LINK_WAIT_MS"), QString::number(10 * kTimeoutMs));
    const auto program = startProgram({kLimiter}, extra);
    QVERIFY(program->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(linkInUse(kLimiter), kTimeoutMs);
    const auto pid = static_cast<pid_t>(program->processId());

    QCOMPARE(::kill(pid, SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(kLimiter).value(QStringLiteral("disconnect_held")).toBool(), kTimeoutMs);
    QCOMPARE(program->state(), QProcess::Running);
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY(program->waitForFinished(kTimeoutMs));
    QCOMPARE(program->exitStatus(), QProcess::CrashExit);
    QCOMPARE(program->exitCode(), SIGTERM);
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"
