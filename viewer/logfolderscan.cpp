/*
 * Walks a folder tree for .zyrlog files on a thread-pool thread and hands rows to the GUI thread
 * in timed batches. The constructor starts walk through QtConcurrent and ties the QFutureWatcher's
 * signals to found, progressed and finished. Each batch is one result of the future, and the
 * progress value counts the folders met. readRow turns one archive's metadata into the four cells
 * of a table row, or into a Pending or Corrupted row. Deleting the scan disconnects the watcher
 * before it cancels the walk.
 */
#include "logfolderscan.h"

#include "logsession.h"
#include "metadatareader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <limits>

#ifdef ZYR_TESTING_HOOKS
#include <mutex>
#endif

namespace {

// Header dates before this year are not trusted; the file's modification time is shown instead.
constexpr int kEarliestRaceYear = 2022;
// Rows go to the window at this rate at most, so that a large folder costs it a few table
// updates rather than one per file.
constexpr qint64 kBatchIntervalMs = 100;
// Matched without regard to case, so ".ZYRLOG" counts too.
const QString kLogSuffix = QStringLiteral(".zyrlog");

#ifdef ZYR_TESTING_HOOKS
std::mutex g_walkEndHookMutex;
std::function<void(const QString&)> g_walkEndHook;
#endif

// Copies the hook under the lock and calls it outside the lock. A test may then replace the hook
// from inside the hook or from another thread without deadlock.
void walkEnds([[maybe_unused]] const QString& directory)
{
#ifdef ZYR_TESTING_HOOKS
    std::function<void(const QString&)> hook;
    {
        const std::lock_guard lock(g_walkEndHookMutex);
        hook = g_walkEndHook;
    }
    if (hook)
        hook(directory);
#endif
}

void walk(QPromise<QList<LogRow>>& promise, const QString& directory, const QSet<QString>& listed)
{
    // The number of folders is not known beforehand, so the range is open-ended and the value is a
    // plain count.
    promise.setProgressRange(0, std::numeric_limits<int>::max());
    // Folders come out too, so that a large tree without log files still lets the walk be
    // given up between any two of its entries.
    QDirIterator it(directory, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QList<LogRow> batch;
    QElapsedTimer sinceBatch;
    sinceBatch.start();
    int folders = 0;
    while (it.hasNext()) {
        if (promise.isCanceled())
            return;
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            promise.setProgressValue(++folders);
        } else if (path.endsWith(kLogSuffix, Qt::CaseInsensitive)) {
            // A listed path must match the iterator's spelling of the path, which begins with
            // directory as it was passed in.
            batch.append(listed.contains(path) ? LogRow{LogRow::Kind::Listed, path, {}}
                                               : LogFolderScan::readRow(directory, path));
        }
        // Checked after every entry, folders included. The first batch goes out once 100 ms have
        // passed since the walk began.
        if (!batch.isEmpty() && sinceBatch.elapsed() >= kBatchIntervalMs) {
            promise.addResult(std::move(batch));
            // Reset after the move so the next batch starts empty.
            batch = {};
            sinceBatch.restart();
        }
    }
    // Rows found in the last interval go out before the hook runs and the walk ends, so finished
    // follows every batch.
    if (!batch.isEmpty())
        promise.addResult(std::move(batch));
    walkEnds(directory);
}

QString translated(const char* text, const char* disambiguation = nullptr)
{
    return QCoreApplication::translate("MainWindow", text, disambiguation);
}

} // namespace

#ifdef ZYR_TESTING_HOOKS
void setFolderWalkEndHookForTesting(std::function<void(const QString& directory)> hook)
{
    const std::lock_guard lock(g_walkEndHookMutex);
    g_walkEndHook = std::move(hook);
}
#endif

LogFolderScan::LogFolderScan(const QString& directory, const QSet<QString>& listed, QObject* parent)
    : QObject(parent)
{
    // One resultsReadyAt may cover several batches; they are joined into a single found signal.
    connect(&m_watcher, &QFutureWatcher<QList<LogRow>>::resultsReadyAt, this, [this](int begin, int end) {
        QList<LogRow> rows;
        for (int i = begin; i < end; ++i)
            rows += m_watcher.resultAt(i);
        emit found(rows);
    });
    connect(&m_watcher, &QFutureWatcher<QList<LogRow>>::progressValueChanged, this, &LogFolderScan::progressed);
    connect(&m_watcher, &QFutureWatcher<QList<LogRow>>::finished, this, &LogFolderScan::finished);
    m_watcher.setFuture(QtConcurrent::run(walk, directory, listed));
}

LogFolderScan::~LogFolderScan()
{
    // The walk notices at its next entry; the watcher goes with this object, and with it every
    // batch not yet delivered.
    m_watcher.disconnect(this);
    m_watcher.future().cancel();
}

LogRow LogFolderScan::readRow(const QString& baseDir, const QString& path)
{
    const std::string text = metadata::archiveText(path);
    // An empty text gives a Pending row, for which the table shows nothing.
    if (text.empty())
        return {LogRow::Kind::Pending, path, {}};

    // Only the folder's own path comes off the front: its text may occur again further down,
    // and the root folder's "/" is every separator.
    const QString folder = QFileInfo(path).path();
    QString prefix;
    if (folder != baseDir) {
        const QString base = baseDir.endsWith(QLatin1Char('/')) ? baseDir.chopped(1) : baseDir;
        // With baseDir "/logs/" and the file "/logs/a/b/x.zyrlog", base is "/logs", folder is
        // "/logs/a/b" and the prefix is "/a/b/". A folder not under base keeps its whole path.
        prefix = (folder.startsWith(base + QLatin1Char('/')) ? folder.mid(base.size()) : folder) + QLatin1Char('/');
    }

    try {
        using namespace metadata;
        const nlohmann::json meta = nlohmann::json::parse(text, nullptr, false);
        if (meta.is_discarded())
            throw MetadataError("not valid JSON");
        // Only the absence of deviceName gives the translated placeholder; a value that is present
        // still goes through string.
        const QString device = meta.is_object() && meta.contains("deviceName")
                                   ? string(member(meta, "deviceName"))
                                   : translated("No Name", "The name of the device for the log");
        const nlohmann::json& regNum = member(meta, "userRegNum");
        const nlohmann::json& head = member(meta, "head");
        QString session = QStringLiteral("%1%2 (%3-%4): %5")
                              .arg(prefix, device, string(member(regNum, "country")))
                              .arg(integer(member(regNum, "num")))
                              .arg(integer(member(head, "sessionNumber")));
        // A dotsCount of -1 marks a race that was not completed. The cast makes 4294967295 read as
        // -1 too.
        if (static_cast<std::int32_t>(integer(member(head, "dotsCount"))) == -1)
            session += translated(" (not complete race)", "Added to the log name if the log is not complete");
        const QString user = string(member(meta, "userName"));
        const QString settingsSet = string(member(meta, "settSetName"));
        QDateTime created = bcdToDateTime(static_cast<std::uint32_t>(integer(member(meta, "date"))),
                                          static_cast<std::uint32_t>(integer(member(meta, "time"))));
        // A date that does not convert, or one before 2022, falls back to the file's last-modified
        // time.
        if (!created.isValid() || created.date().year() < kEarliestRaceYear)
            created = QFileInfo(path).lastModified();
        return {LogRow::Kind::Readable,
                path,
                {session, user, settingsSet, created.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"))}};
    } catch (const MetadataError&) {
        // The corrupted row puts the folder prefix and the file name in the user and settings
        // cells, so the file can still be found.
        return {LogRow::Kind::Corrupted, path,
                {QStringLiteral("File corrupted"), prefix, QFileInfo(path).fileName(), QString()}};
    }
}
