#pragma once

#include <qcustomplot.h>

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>

// What a log file gives its plot: the title, the channels in file order and each channel's
// points, sorted by time with the gap markers in place.
struct LoadedLog {
    QString title;
    QStringList channels;
    QList<QSharedPointer<QCPGraphDataContainer>> series;
};

// Shared between a load and whoever watches it, on any thread.
struct LoadControl {
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> bytesTotal{0};
    std::atomic<bool> cancelled{false};
};

struct LoadOutcome {
    bool ok = false;
    LoadedLog log;
    QString error;
};

// Reads a log file for plotting: the archive, its header and channel list, and data.json
// streamed into the channels' series. Runs on any thread; every failure comes back as text.
LoadOutcome readLogForPlot(const QString& path, LoadControl& control);

// One load of a log file off the GUI thread, with one outcome. Deleting the loader gives the
// load up; the worker notices at its next piece of data.json.
class LogLoader : public QObject
{
    Q_OBJECT

public:
    enum class State { Idle, Loading, Loaded, Failed };

    explicit LogLoader(QObject* parent = nullptr);
    ~LogLoader() override;

    void start(const QString& path);
    State state() const { return m_state; }
    // The share of data.json read so far, 0 to 1.
    double progress() const;
    // The result of a finished load; the series are handed over once.
    LoadedLog takeLog();
    QString errorString() const { return m_error; }

    // Channel lists longer than a log can hold are refused.
    static int maxChannels();

signals:
    void finished();

private:
    void onFinished();

    State m_state = State::Idle;
    std::shared_ptr<LoadControl> m_control;
    QFutureWatcher<LoadOutcome> m_watcher;
    LoadedLog m_log;
    QString m_error;
};
