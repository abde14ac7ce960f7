#include "logging.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPlainTextEdit>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <deque>

Q_LOGGING_CATEGORY(ui, "ui", QtDebugMsg)

namespace {

// Every line of the console passes through one queue, so that a line of the GUI thread
// never overtakes lines that other threads produced before it.
struct Sink
{
    QMutex mutex;
    QPlainTextEdit *console = nullptr;
    QThread *guiThread = nullptr;
    QMetaObject::Connection consoleDestroyed;
    std::deque<QString> pending;
    bool drainPosted = false;
    bool draining = false; // GUI thread only
};

// Never destroyed: threads and static destructors may still log while the process ends.
Sink &sink()
{
    static Sink *const instance = new Sink;
    return *instance;
}

void writeStandardError(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

// Runs on the GUI thread. A line that appending itself produces is queued and picked up by
// the loop that is already running.
void drain()
{
    Sink &s = sink();
    if (s.draining)
        return;
    s.draining = true;
    for (;;) {
        QString line;
        QPlainTextEdit *console = nullptr;
        {
            QMutexLocker locker(&s.mutex);
            if (s.pending.empty()) {
                s.drainPosted = false;
                break;
            }
            line = std::move(s.pending.front());
            s.pending.pop_front();
            console = s.console;
        }
        if (console != nullptr)
            console->appendPlainText(line);
        else
            writeStandardError(line);
    }
    s.draining = false;
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = qFormatLogMessage(type, context, message);
    Sink &s = sink();
    QMutexLocker locker(&s.mutex);
    if (s.console == nullptr) {
        writeStandardError(line);
        return; // a fatal message goes on to Qt's own fatal handling
    }
    if (type == QtFatalMsg)
        std::abort();
    s.pending.push_back(line);
    if (QThread::currentThread() == s.guiThread) {
        locker.unlock();
        drain();
        return;
    }
    if (!s.drainPosted) {
        s.drainPosted = true;
        locker.unlock();
        QMetaObject::invokeMethod(QCoreApplication::instance(), &drain, Qt::QueuedConnection);
    }
}

void setLogSinkTextEdit(QPlainTextEdit *console)
{
    Sink &s = sink();
    QMutexLocker locker(&s.mutex);
    QObject::disconnect(s.consoleDestroyed);
    if (s.console != nullptr && console == nullptr) {
        // Lines still on their way to the old console are not lost.
        for (const QString &line : s.pending)
            writeStandardError(line);
        s.pending.clear();
    }
    s.console = console;
    if (console != nullptr) {
        s.guiThread = console->thread();
        s.consoleDestroyed = QObject::connect(console, &QObject::destroyed, [] { setLogSinkTextEdit(nullptr); });
    }
}

QPlainTextEdit *logSinkTextEdit()
{
    Sink &s = sink();
    QMutexLocker locker(&s.mutex);
    return s.console;
}
