// The message pattern, the log console and lines of other threads; fatal lines in children.
#include "logging.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

// Milliseconds, about 30 seconds, given to thread waits and to the QTRY polls that wait for queued
// lines to reach a console.
constexpr int longWait = 30000;

// Sends every message of this process through logMessageHandler in the logMessagePattern format;
// the test case and the fatal child both call it before their first line.
void installLogging()
{
    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    qInstallMessageHandler(logMessageHandler);
}

// Splitting with SkipEmptyParts turns an empty console into an empty list and ignores a trailing
// newline, so "a\nb\n" counts as 2 lines.
QStringList consoleLines(const QPlainTextEdit &console)
{
    return console.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Standard error of this process, read back from a file.
class StderrCapture
{
public:
    // Pending stderr bytes are flushed first so they reach the real stream and not the file; the
    // saved duplicate is what finish() puts back on descriptor 2. If the file cannot be opened,
    // standard error stays where it was.
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        m_file = std::make_unique<QFile>(m_dir.filePath(QStringLiteral("stderr.txt")));
        if (m_file->open(QIODevice::ReadWrite))
            ::dup2(m_file->handle(), STDERR_FILENO);
    }
    // Call once per capture: it restores descriptor 2, closes the saved copy and returns only what
    // was written between construction and this call.
    QString finish()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        // Writes through descriptor 2 left the file offset at the end, so reading starts again
        // from position 0.
        m_file->seek(0);
        return QString::fromLocal8Bit(m_file->readAll());
    }

private:
    // Declared before m_file, so the directory exists when the path is built and is removed only
    // after the file, since members are destroyed in reverse order.
    QTemporaryDir m_dir;
    std::unique_ptr<QFile> m_file;
    // -1 until the constructor duplicates the original standard error.
    int m_saved = -1;
};

// How a child run ended, with its standard output and standard error decoded from the local 8-bit
// encoding.
struct ChildResult
{
    QProcess::ExitStatus status;
    QString out;
    QString err;
};

// Runs this same executable again with ZYR_LOG_CHILD set to mode, which main sends to
// runFatalChild. After 60 seconds without an end, it reports CrashExit with "timed out" as output
// and an empty error text.
ChildResult runChild(const QString &mode)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZYR_LOG_CHILD"), mode);
    // The child aborts on purpose; no core file and no sanitizer report for that.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:handle_abort=0"));
    child.setProcessEnvironment(environment);
    // No arguments: the child's main chooses its path from the environment alone.
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForFinished(60000))
        return {QProcess::CrashExit, QStringLiteral("timed out"), {}};
    return {child.exitStatus(), QString::fromLocal8Bit(child.readAllStandardOutput()),
            QString::fromLocal8Bit(child.readAllStandardError())};
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    // The handler is installed once and serves every test function.
    void initTestCase() { installLogging(); }
    // After each test function the console is detached, so the next one logs to standard error
    // until it sets its own console.
    void cleanup() { setLogSinkTextEdit(nullptr); }

    void pattern_data();
    void pattern();
    void linesOfAnotherThreadKeepTheirOrder();
    void linesOfTwoThreadsKeepTheOrderTheyWereProduced();
    void destroyedConsoleHandsBackToStandardError();
    void linesOnTheirWayAreNotLostWhenTheConsoleGoes();
    void fatal_data();
    void fatal();
};

// Each row pairs a message type, and whether the ui category is used, with the letter and the
// category name the line must show in brackets; a plain qDebug or qWarning carries the category
// "default".
void TestLogging::pattern_data()
{
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<bool>("uiCategory");
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("category");

    QTest::newRow("debug under ui") << QtDebugMsg << true << "D" << "ui";
    QTest::newRow("info under ui") << QtInfoMsg << true << "I" << "ui";
    QTest::newRow("warning under ui") << QtWarningMsg << true << "W" << "ui";
    QTest::newRow("critical under ui") << QtCriticalMsg << true << "C" << "ui";
    QTest::newRow("debug, default category") << QtDebugMsg << false << "D" << "default";
    QTest::newRow("warning, default category") << QtWarningMsg << false << "W" << "default";
}

// The line number is taken on the same line as the logging call, so the expected line must name
// exactly that line, e.g. "[<8 digits> 9:05:07.123 D] {ui} .../tst_logging.cpp:<that
// line>:...TestLogging::pattern... - speed 42". QDebug puts a space between "speed" and 42.
void TestLogging::pattern()
{
    QFETCH(QtMsgType, type);
    QFETCH(bool, uiCategory);
    QFETCH(QString, letter);
    QFETCH(QString, category);

    QPlainTextEdit console;
    setLogSinkTextEdit(&console);
    int line = 0;
    if (uiCategory) {
        switch (type) {
        case QtDebugMsg: line = __LINE__; qCDebug(ui) << "speed" << 42; break;
        case QtInfoMsg: line = __LINE__; qCInfo(ui) << "speed" << 42; break;
        case QtWarningMsg: line = __LINE__; qCWarning(ui) << "speed" << 42; break;
        case QtCriticalMsg: line = __LINE__; qCCritical(ui) << "speed" << 42; break;
        // The data rows use only the types handled above.
        default: QFAIL("unexpected type");
        }
    } else {
        switch (type) {
        case QtDebugMsg: line = __LINE__; qDebug() << "speed" << 42; break;
        case QtWarningMsg: line = __LINE__; qWarning() << "speed" << 42; break;
        default: QFAIL("unexpected type");
        }
    }
    const QStringList lines = consoleLines(console);
    // A line from the GUI thread must be in the console at once, without any event processing.
    QCOMPARE(lines.size(), 1);
    // File, line and function are there in release builds too.
    const QRegularExpression expected(QStringLiteral("^\\[\\d{8} \\d{1,2}:\\d{2}:\\d{2}\\.\\d{3} %1\\] \\{%2\\} "
                                                     "\\S*tst_logging\\.cpp:%3:.*TestLogging::pattern.* - speed 42$")
                                          .arg(letter, category)
                                          .arg(line));
    QVERIFY2(expected.match(lines.front()).hasMatch(), qPrintable(lines.front()));
}

// 500 lines come from a worker thread and reach the console only after the GUI thread processes
// its events; line i must end in " - scanner i".
void TestLogging::linesOfAnotherThreadKeepTheirOrder()
{
    QPlainTextEdit console;
    setLogSinkTextEdit(&console);
    constexpr int count = 500;
    // count is constexpr, so the lambda can use it without capturing.
    std::unique_ptr<QThread> scanner(QThread::create([] {
        for (int i = 0; i < count; ++i)
            qDebug("scanner %d", i);
    }));
    scanner->start();
    // wait() returns false on timeout, and the test then fails.
    QVERIFY(scanner->wait(longWait));
    // Appended by the GUI thread, once it gets to its events.
    QTRY_COMPARE_WITH_TIMEOUT(consoleLines(console).size(), count, longWait);
    const QStringList lines = consoleLines(console);
    for (int i = 0; i < count; ++i)
        QVERIFY2(lines.at(i).endsWith(QStringLiteral(" - scanner %1").arg(i)), qPrintable(lines.at(i)));
}

void TestLogging::linesOfTwoThreadsKeepTheOrderTheyWereProduced()
{
    QPlainTextEdit console;
    setLogSinkTextEdit(&console);
    // The threads take turns: odd lines from the scanner's thread, even ones from the GUI
    // thread, each produced only after the one before it.
    constexpr int rounds = 50;
    QSemaphore scannerTurn;
    QSemaphore guiTurn;
    std::unique_ptr<QThread> scanner(QThread::create([&] {
        for (int i = 0; i < rounds; ++i) {
            scannerTurn.acquire();
            qDebug("line %d", 2 * i + 1);
            guiTurn.release();
        }
    }));
    scanner->start();
    for (int i = 0; i < rounds; ++i) {
        qDebug("line %d", 2 * i);
        scannerTurn.release();
        // The timed acquire lets the test fail instead of blocking forever when the scanner stops
        // taking its turns.
        QVERIFY(guiTurn.tryAcquire(1, longWait));
    }
    QVERIFY(scanner->wait(longWait));
    QTRY_COMPARE_WITH_TIMEOUT(consoleLines(console).size(), 2 * rounds, longWait);
    const QStringList lines = consoleLines(console);
    for (int i = 0; i < 2 * rounds; ++i)
        QVERIFY2(lines.at(i).endsWith(QStringLiteral(" - line %1").arg(i)), qPrintable(lines.at(i)));
}

// When the console is destroyed, the sink must clear itself to nullptr and later lines must go to
// standard error in the same format.
void TestLogging::destroyedConsoleHandsBackToStandardError()
{
    auto console = std::make_unique<QPlainTextEdit>();
    setLogSinkTextEdit(console.get());
    qDebug("to the console");
    // A GUI-thread line appears at once.
    QCOMPARE(consoleLines(*console).size(), 1);
    console.reset();
    QCOMPARE(logSinkTextEdit(), nullptr);

    // The capture starts only after the console is gone, so it holds just the warning below.
    StderrCapture capture;
    qCWarning(ui) << "after the window";
    const QString err = capture.finish();
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("W\\] \\{ui\\} .* - after the window\\n"))),
             qPrintable(err));
}

// A worker's line still queued for the GUI thread when the console is destroyed must be written to
// standard error once the event runs. The capture starts before the reset so that output is
// recorded, and processEvents delivers the queued line.
void TestLogging::linesOnTheirWayAreNotLostWhenTheConsoleGoes()
{
    auto console = std::make_unique<QPlainTextEdit>();
    setLogSinkTextEdit(console.get());
    std::unique_ptr<QThread> scanner(QThread::create([] { qDebug("late scanner line"); }));
    scanner->start();
    QVERIFY(scanner->wait(longWait));

    // The GUI thread has not run its events yet: the line is still queued.
    StderrCapture capture;
    console.reset();
    QCoreApplication::processEvents();
    const QString err = capture.finish();
    QVERIFY2(err.contains(QStringLiteral(" - late scanner line\n")), qPrintable(err));
}

// The mode strings are the ones runFatalChild tests; the fatal line is expected on standard error
// only when no console was set.
void TestLogging::fatal_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("onStandardError");

    QTest::newRow("console set") << "console" << false;
    QTest::newRow("console set, fatal on another thread") << "console-thread" << false;
    QTest::newRow("no console") << "stderr" << true;
}

// The child must abort (CrashExit) and never print "survived". When a console is set, the fatal
// text must not appear on its standard error.
void TestLogging::fatal()
{
    QFETCH(QString, mode);
    QFETCH(bool, onStandardError);

    const ChildResult result = runChild(mode);
    QCOMPARE(result.status, QProcess::CrashExit);
    QVERIFY2(!result.out.contains(QStringLiteral("survived")), qPrintable(result.out));
    if (onStandardError) {
        QVERIFY2(result.err.contains(QRegularExpression(QStringLiteral("F\\] \\{default\\} .* - the end\\n"))),
                 qPrintable(result.err));
    } else {
        QVERIFY2(!result.err.contains(QStringLiteral("the end")), qPrintable(result.err));
        // What the console held is printed by the child before the fatal line.
        QVERIFY2(result.out.contains(QStringLiteral(" - before the end")), qPrintable(result.out));
    }
}

// As a child: log a fatal message and report if the process went on.
static int runFatalChild(int argc, char *argv[], const QString &mode)
{
    // A QApplication is needed before any QPlainTextEdit is created.
    QApplication app(argc, argv);
    installLogging();
    QPlainTextEdit console;
    // In "stderr" mode no console is set, so the fatal line goes to standard error.
    if (mode != QLatin1String("stderr")) {
        setLogSinkTextEdit(&console);
        qDebug("before the end");
        // The output is flushed by hand because abort does not flush stdio buffers, and the parent
        // reads this output.
        std::printf("%s\n", qPrintable(console.toPlainText()));
        std::fflush(stdout);
    }
    // In "console-thread" mode the fatal call runs on a worker thread, and wait() blocks until the
    // process ends.
    if (mode == QLatin1String("console-thread")) {
        std::unique_ptr<QThread> thread(QThread::create([] { qFatal("the end"); }));
        thread->start();
        thread->wait();
    } else {
        qFatal("the end");
    }
    // Reached only if qFatal returned; the parent treats this word as failure.
    std::printf("survived\n");
    return 0;
}

// The environment decides the role before any QApplication exists, because the child path builds
// its own and never reaches QTest.
int main(int argc, char *argv[])
{
    const QString childMode = qEnvironmentVariable("ZYR_LOG_CHILD");
    if (!childMode.isEmpty())
        return runFatalChild(argc, argv, childMode);
    QApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
