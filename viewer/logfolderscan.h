#pragma once

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// One log file met by a folder walk, as the log table takes it.
struct LogRow {
    enum class Kind {
        // The table lists the file already; it was not read again.
        Listed,
        // No complete log archive (yet): no row.
        Pending,
        Readable,
        // An archive whose metadata cannot be read: the "File corrupted" row.
        Corrupted,
    };
    Kind kind = Kind::Pending;
    QString path;
    // The four cells of its row.
    QStringList texts;
};

#ifdef ZYR_TESTING_HOOKS
// Called on a walk's thread with the folder walked, once the walk has met every entry and
// handed its last rows over, before it ends: a test holds a walk there, still running, until
// the call returns. An empty function removes it.
void setFolderWalkEndHookForTesting(std::function<void(const QString& directory)> hook);
#endif

// A walk for log files below a folder, subfolders included, off the GUI thread. Rows come in
// batches as files are found and read; the walk ends with finished(), or is given up when its
// scan is deleted, after which nothing of it arrives. Symbolic links to folders are not
// followed, hidden and unreadable folders are passed over.
class LogFolderScan : public QObject
{
    Q_OBJECT

public:
    // Paths in listed come back as Kind::Listed, unread.
    LogFolderScan(const QString& directory, const QSet<QString>& listed, QObject* parent = nullptr);
    ~LogFolderScan() override;

    // The row of one file below baseDir; reads the file. Runs on any thread.
    static LogRow readRow(const QString& baseDir, const QString& path);

signals:
    void found(const QList<LogRow>& rows);
    void progressed(int foldersWalked);
    void finished();

private:
    QFutureWatcher<QList<LogRow>> m_watcher;
};
