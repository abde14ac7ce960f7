// The start-up guard against a lock held by util-linux flock(1) in another process.
#include "startupguard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <cstdlib>
#include <string_view>
#include <memory>

#include <unistd.h>

namespace {

// The guard must use these names and texts verbatim; decision() compares message box text and
// title exactly.
const QString lockName = QStringLiteral("ZYRUpdate.lock");
const QString recoveryText = QStringLiteral(
    "An interrupted update needs recovery. Start the application using its shortcut or run ZYRUpdater.exe.");
const QString busyText = QStringLiteral("An update is in progress. Please try again shortly.");

// Who holds the lock file while the guard runs: nobody, or flock(1) in shared or exclusive mode.
enum class Holder { None, Shared, Exclusive };

// Closes the message boxes that the guard shows and remembers them.
class BoxCatcher : public QObject
{
public:
    struct Box
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        bool hasParent;
    };

    // Polls every 20 ms. The guard's message box runs its own modal event loop, which keeps this
    // timer firing, so each box is recorded and closed with its Ok button. It must exist before
    // the guard is called.
    BoxCatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            // hasParent records whether the box had a parent widget; decision() expects none.
            boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->parentWidget() != nullptr});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(20);
    }

    QList<Box> boxes;

private:
    QTimer m_timer;
};

// flock(1) holding the lock until the pipe to it closes.
class Peer
{
public:
    // None starts no process, so rows without a holder need no special case. -o keeps the lock
    // descriptor out of the shell, while flock(1) itself holds the lock until the shell exits.
    Peer(const QString &path, Holder mode)
    {
        if (mode == Holder::None)
            return;
        m_process = std::make_unique<QProcess>();
        m_process->start(QStringLiteral("flock"),
                         {mode == Holder::Shared ? QStringLiteral("-s") : QStringLiteral("-x"), QStringLiteral("-o"),
                          path, QStringLiteral("-c"), QStringLiteral("echo locked; read line")});
    }
    // Waits up to 10 s for each chunk of output until a full line is there; returns true at once
    // when nothing was started.
    bool waitUntilLocked()
    {
        if (!m_process)
            return true;
        while (!m_process->canReadLine()) {
            if (!m_process->waitForReadyRead(10000))
                return false;
        }
        return m_process->readLine().startsWith("locked");
    }
    void release()
    {
        if (!m_process)
            return;
        // EOF on the shell's stdin ends read line, the shell exits and flock(1) drops the lock.
        // Waiting for the process means the lock is gone when release() returns, and the reset
        // makes the destructor's second release do nothing.
        m_process->closeWriteChannel();
        m_process->waitForFinished(10000);
        m_process.reset();
    }
    ~Peer() { release(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

private:
    std::unique_ptr<QProcess> m_process;
};

// 0: flock(1) could take the lock exclusively at once; 1: someone holds it.
int exclusiveProbe(const QString &path)
{
    // QProcess::execute returns flock's exit code; -n makes it answer at once instead of waiting.
    return QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), QStringLiteral("-x"), path,
                                                       QStringLiteral("true")});
}

void writeFile(const QString &path)
{
    // Creates missing parent directories first, e.g. .zyr-update for the journal, then an empty
    // file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TestStartupGuard : public QObject
{
    Q_OBJECT

private slots:
    // Keeps QStandardPaths lookups away from the user's real locations during the run.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void decision_data();
    void decision();
    void journalAppearingBeforeTheLockIsTaken();
    void guardsTheExecutableDirectory();
    void lockHeldWhileExitHandlersRun();
};

// Each row gives whether the lock file and the journal exist, who holds the lock, whether the
// guard lets the application start, and the message it must show (empty: none). Starting is
// refused only with a journal or an exclusive holder, and an exclusive holder gives the busy text
// even when a journal exists.
void TestStartupGuard::decision_data()
{
    QTest::addColumn<bool>("lockFile");
    QTest::addColumn<bool>("journal");
    QTest::addColumn<Holder>("holder");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("message");

    QTest::newRow("no lock file") << false << false << Holder::None << true << QString();
    QTest::newRow("no lock file, journal present") << false << true << Holder::None << true << QString();
    QTest::newRow("lock file, nobody holds it") << true << false << Holder::None << true << QString();
    QTest::newRow("another application holds it shared") << true << false << Holder::Shared << true << QString();
    QTest::newRow("an updater holds it exclusively") << true << false << Holder::Exclusive << false << busyText;
    QTest::newRow("journal present") << true << true << Holder::None << false << recoveryText;
    QTest::newRow("journal present, another application holds it shared")
        << true << true << Holder::Shared << false << recoveryText;
    // A running installation holds the lock with its journal on disk: not an interrupted one.
    QTest::newRow("journal of a running install: in progress")
        << true << true << Holder::Exclusive << false << busyText;
}

void TestStartupGuard::decision()
{
    QFETCH(bool, lockFile);
    QFETCH(bool, journal);
    QFETCH(Holder, holder);
    QFETCH(bool, starts);
    QFETCH(QString, message);

    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString lockPath = installation.filePath(lockName);
    if (lockFile)
        writeFile(lockPath);
    if (journal)
        writeFile(installation.filePath(QStringLiteral(".zyr-update/journal")));

    // Taken after the files exist and before the guard runs; the test fails if flock(1) does not
    // report the lock in time.
    Peer peer(lockPath, holder);
    QVERIFY(peer.waitUntilLocked());

    BoxCatcher catcher;
    // Any box the guard shows is closed by catcher before the call returns.
    QCOMPARE(checkUpdateLockAtStartup(installation.path()), starts);

    if (message.isEmpty()) {
        QVERIFY(catcher.boxes.isEmpty());
    } else {
        QCOMPARE(catcher.boxes.size(), 1);
        const BoxCatcher::Box box = catcher.boxes.front();
        QCOMPARE(box.text, message);
        QCOMPARE(box.title, QStringLiteral("Application updates"));
        // The recovery text comes with a warning icon, the busy text with an information icon.
        QCOMPARE(box.icon, message == recoveryText ? QMessageBox::Warning : QMessageBox::Information);
        QVERIFY(!box.hasParent);
    }

    // Our holder goes first, so the probe sees only what the guard itself still holds.
    peer.release();
    if (lockFile) {
        // Started: the lock stays held shared for the rest of the run; refused: nothing held.
        QCOMPARE(exclusiveProbe(lockPath), starts ? 1 : 0);
    }
}

void TestStartupGuard::journalAppearingBeforeTheLockIsTaken()
{
    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString lockPath = installation.filePath(lockName);
    writeFile(lockPath);

    // An updater that locks, opens its journal and dies between the first test and our lock.
    BoxCatcher catcher;
    // The callback runs inside the guard, after its first journal check and before it takes the
    // lock. The guard is expected to see the new journal anyway and refuse with the recovery text.
    const bool started = checkUpdateLockAtStartup(installation.path(), [&] {
        writeFile(installation.filePath(QStringLiteral(".zyr-update/journal")));
    });
    QVERIFY(!started);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.front().text, recoveryText);
    // A refusal leaves no lock held behind.
    QCOMPARE(exclusiveProbe(lockPath), 0);
}

void TestStartupGuard::guardsTheExecutableDirectory()
{
    // A copy of this program in an installation whose lock an updater holds.
    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString program = installation.filePath(QStringLiteral("Quarvel.exe"));
    // ZYR_GUARD_CHILD makes the copied test binary run runGuardChild, whose guard checks the
    // copy's own directory, i.e. this installation.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    const QString lockPath = installation.filePath(lockName);
    writeFile(lockPath);

    const auto runCopy = [&] {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZYR_GUARD_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(program, {});
        if (!child.waitForFinished(60000))
            return QByteArray("timed out");
        // Output is trimmed, so a start without a box reads exactly "started=1"; a timeout gives
        // text that matches neither expectation.
        return child.readAllStandardOutput().trimmed();
    };

    {
        Peer updater(lockPath, Holder::Exclusive);
        QVERIFY(updater.waitUntilLocked());
        QCOMPARE(runCopy(), QByteArray("started=0 ") + busyText.toUtf8());
    }
    // The updater's scope has ended, so the lock is free and the copy starts.
    QCOMPARE(runCopy(), QByteArray("started=1"));
}

void TestStartupGuard::lockHeldWhileExitHandlersRun()
{
    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString program = installation.filePath(QStringLiteral("Quarvel.exe"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    const QString lockPath = installation.filePath(lockName);
    writeFile(lockPath);

    // The child takes the lock, returns from main and stops in its last exit handler until
    // told to go on: until then it still runs from its executable.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZYR_GUARD_CHILD"), QStringLiteral("exit"));
    child.setProcessEnvironment(environment);
    child.start(program, {});
    QVERIFY(child.waitForStarted());
    QByteArray output;
    // Reads until the exit handler announces itself. Each wait is bounded by 60 s, and a child
    // that ends early stops the loop and fails the check below.
    while (!output.contains("exiting") && child.waitForReadyRead(60000))
        output += child.readAllStandardOutput();
    QVERIFY2(output.contains("started=1") && output.contains("exiting"), output.constData());
    // Still running and still holding: the guard's lock outlives main and the other exit handlers.
    QCOMPARE(child.state(), QProcess::Running);
    QCOMPARE(exclusiveProbe(lockPath), 1);

    // Lets waitAtExit return; the child finishes exiting, and the lock must be free afterwards.
    child.write("go\n");
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(exclusiveProbe(lockPath), 0);
}

// The last exit handler of the "exit" child: it says so, then waits for its parent.
static void waitAtExit()
{
    // Written with write(2), which is unbuffered, so the parent sees it while the process is held
    // here.
    static const char text[] = "exiting\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, sizeof text - 1);
    char c = 0;
    // Returns on a newline, on EOF or on a read error, so closing the pipe also lets the child
    // finish.
    while (::read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
    }
}

// Registered before any other static object of the program, so that it runs after their
// destructors and every other exit handler.
__attribute__((constructor(101))) static void registerWaitAtExit()
{
    // Priority 101 is the earliest one open to programs, so this runs before ordinary static
    // constructors. atexit handlers run in reverse order of registration, so the earliest
    // registered runs last.
    const char *mode = std::getenv("ZYR_GUARD_CHILD");
    if (mode != nullptr && std::string_view(mode) == "exit")
        std::atexit(waitAtExit);
}

// As a child: the guard of the program's own directory, message boxes closed.
static int runGuardChild(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BoxCatcher catcher;
    // No path given: the guard checks the directory of the running executable.
    const bool started = checkUpdateLockAtStartup();
    QTextStream out(stdout);
    // One line for the parent: started=0 or started=1, a space, then every box's text.
    out << "started=" << (started ? 1 : 0) << ' ';
    for (const BoxCatcher::Box &box : catcher.boxes)
        out << box.text;
    out << Qt::endl;
    // The guard's result travels on stdout, not in the exit code.
    return 0;
}

int main(int argc, char *argv[])
{
    // Any value of ZYR_GUARD_CHILD, "1" or "exit", makes this binary the child; otherwise it runs
    // the Qt Test suite.
    if (qEnvironmentVariableIsSet("ZYR_GUARD_CHILD"))
        return runGuardChild(argc, argv);
    // A QApplication rather than a core application, because the guard shows message boxes.
    QApplication app(argc, argv);
    TestStartupGuard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startupguard.moc"
