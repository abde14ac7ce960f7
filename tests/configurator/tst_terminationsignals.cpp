// The configurator's executable ended by a signal while device tabs hold links, over the fake
// BlueZ peer: BlueZ keeps a link after the program that made it has gone, so the program ends
// every link before it exits.

#include "fakebluezfixture.h"

#include "platform/os/terminationsignals.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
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
    void repeatedSignalIsTheSameRequest_data();
    void repeatedSignalIsTheSameRequest();
    void secondSignalEndsTheProgramAtOnce();
    void signalIgnoredAtStartStaysIgnored_data();
    void signalIgnoredAtStartStaysIgnored();
    void exitWaitForALinkThatNeverEndsIsBounded();

private:
    // The configurator with a tab open for each device, on its own settings and home.
    // `inChild` runs in the child between fork and exec.
    std::unique_ptr<QProcess> startProgram(const QStringList& devices, const QProcessEnvironment& extra = {},
                                           std::function<void()> inChild = {});
    // The program ended normally with this code and BlueZ holds no link or attempt of it:
    // the configurator ended each device's link itself.
    void verifyEndedEveryLink(QProcess& program, int exitCode, const QStringList& devices, bool connecting = false);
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
                                                               const QProcessEnvironment& extra,
                                                               std::function<void()> inChild)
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
    if (inChild)
        program->setChildProcessModifier(std::move(inChild));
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
    verifyEndedEveryLink(*program, 128 + signal, devices, connecting);
}

void TestTerminationSignals::verifyEndedEveryLink(QProcess& program, int exitCode, const QStringList& devices,
                                                  bool connecting)
{
    QVERIFY(program.waitForFinished(kTimeoutMs));
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == exitCode,
             qPrintable(QStringLiteral("exit status %1, code %2:\n%3")
                            .arg(program.exitStatus())
                            .arg(program.exitCode())
                            .arg(QString::fromLocal8Bit(program.readAll()))));

    // The program has gone: BlueZ holds no link or attempt of it.
    for (const QString& address : devices) {
        QVERIFY2(!linked(address), qPrintable(address + QStringLiteral(" is still linked")));
        const QJsonArray ops = m_bluez.operations(address);
        const QString ended = connecting ? QStringLiteral("connect_cancelled") : QStringLiteral("disconnect");
        QVERIFY2(!zyr::test::FakeBluez::select(ops, ended).isEmpty(), qPrintable(address));
    }
}

namespace {

// Whether `signal` sent to the process waits to be taken by one of its threads.
bool pending(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("ShdPnd:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1U;
    }
    return false;
}

} // namespace

void TestTerminationSignals::repeatedSignalIsTheSameRequest_data()
{
    QTest::addColumn<int>("signal");
    // The second signal is sent once the program has started closing, rather than as soon as
    // it has taken the first.
    QTest::addColumn<bool>("whileClosing");
    QTest::newRow("SIGTERM twice microseconds apart, as GNU timeout sends it") << SIGTERM << false;
    QTest::newRow("SIGINT from the terminal and again from a parent that forwards it") << SIGINT << true;
}

// A second signal within a moment of the first is the same request: the program still ends
// every link. The first signal has been taken before the second is sent, which is when a
// repeat could be mistaken for a person's second request.
void TestTerminationSignals::repeatedSignalIsTheSameRequest()
{
    QFETCH(int, signal);
    QFETCH(bool, whileClosing);
    const QStringList devices{kLimiter, kLogger};
    QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 500}}));
    if (whileClosing)
        QVERIFY(m_bluez.setFaults(kLimiter, {{QStringLiteral("hold_disconnect"), true}}));
    // The moment is made long enough that no pace of this machine leaves it.
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("ZYR_TEST_SIGNAL_REPEAT_MS"), QString::number(10 * kTimeoutMs));
    const auto program = startProgram(devices, extra);
    QVERIFY(program->waitForStarted());
    for (const QString& address : devices)
        QTRY_VERIFY_WITH_TIMEOUT(linkInUse(address), kTimeoutMs);
    const qint64 pid = program->processId();

    QCOMPARE(::kill(static_cast<pid_t>(pid), signal), 0);
    if (whileClosing) {
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(kLimiter).value(QStringLiteral("disconnect_held")).toBool(),
                                 kTimeoutMs);
    } else {
        const QDeadlineTimer deadline(kTimeoutMs);
        while (pending(pid, signal) && !deadline.hasExpired()) {
        }
    }
    QCOMPARE(::kill(static_cast<pid_t>(pid), signal), 0);
    if (whileClosing)
        QVERIFY(m_bluez.releaseDisconnect(kLimiter));
    verifyEndedEveryLink(*program, 128 + signal, devices);
}

// The first signal's exit waits for BlueZ to end the link, which the fake holds; a second
// signal after the moment in which a repeat is the same request ends the program without
// waiting, as a person's second Ctrl+C does.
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
    // The first signal was taken before the Disconnect was sent.
    QTest::qWait(zyr::platform::os::kTerminationRepeatMs);
    QCOMPARE(program->state(), QProcess::Running);
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY(program->waitForFinished(kTimeoutMs));
    QCOMPARE(program->exitStatus(), QProcess::CrashExit);
    QCOMPARE(program->exitCode(), SIGTERM);
}

void TestTerminationSignals::signalIgnoredAtStartStaysIgnored_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGHUP, started under nohup") << SIGHUP;
    QTest::newRow("SIGINT, started as a shell's background job") << SIGINT;
}

// The ignored signal is no request to end: the program keeps running with its link, and the
// SIGTERM sent after it is the one that ends the link.
void TestTerminationSignals::signalIgnoredAtStartStaysIgnored()
{
    QFETCH(int, signal);
    QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 500}}));
    const auto program = startProgram({kLimiter}, {}, [signal] { ::signal(signal, SIG_IGN); });
    QVERIFY(program->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(linkInUse(kLimiter), kTimeoutMs);
    const auto pid = static_cast<pid_t>(program->processId());

    QCOMPARE(::kill(pid, signal), 0);
    QCOMPARE(::kill(pid, SIGTERM), 0);
    verifyEndedEveryLink(*program, 128 + SIGTERM, {kLimiter});
}

// A Disconnect that BlueZ never answers holds the exit no longer than its bound, and the
// program says what it left.
void TestTerminationSignals::exitWaitForALinkThatNeverEndsIsBounded()
{
    QVERIFY(m_bluez.setFaults(kLimiter, {{QStringLiteral("hold_disconnect"), true}}));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("ZYR_TEST_EXIT_LINK_WAIT_MS"), QStringLiteral("1000"));
    const auto program = startProgram({kLimiter}, extra);
    QVERIFY(program->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(linkInUse(kLimiter), kTimeoutMs);

    QCOMPARE(::kill(static_cast<pid_t>(program->processId()), SIGTERM), 0);
    QVERIFY(program->waitForFinished(kTimeoutMs));
    const QString output = QString::fromLocal8Bit(program->readAll());
    QVERIFY2(program->exitStatus() == QProcess::NormalExit && program->exitCode() == 128 + SIGTERM,
             qPrintable(output));
    QVERIFY2(m_bluez.state(kLimiter).value(QStringLiteral("disconnect_held")).toBool(),
             "the Disconnect was answered: nothing held the exit");
    QVERIFY2(output.contains(QStringLiteral("1 Bluetooth links had not ended after 1000 ms")), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"
