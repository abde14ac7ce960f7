/*
 * Drives MainWindow end to end over real log folders inside a temporary HOME. It covers the walk
 * of the logs folder into the lwLogs table, the watcher's rescans, the header panel fed by the
 * selected row, plot tabs opened from rows, and the modal progress box shown during a load.
 * initTestCase points HOME and the XDG paths into m_home, and init gives each test a fresh logsN
 * folder stored as logs_dir, which a new MainWindow shows and scans. Helpers write logs, wait
 * until a walk has ended and find rows by text. Through WalkHold a test can hold a walk at its end
 * and act while the window still counts as scanning.
 */
#include "viewer/logdescriptionwidget.h"
#include "viewer/logfolderscan.h"
#include "viewer/mainwindow.h"
#include "viewer/plotview.h"
#include "viewer/progressmessagebox.h"
#include "viewertestutil.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <QThreadPool>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSettings>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

using nlohmann::json;

namespace {

// A complete metadata object. With no change, rowTexts expects the session text "Dev9 (GB-42): 5"
// and the date column "2025/03/14 10:30:59" from it.
json metadata()
{
    return json{{"deviceName", "Dev9"},
                {"userName", "Racer1"},
                {"userRegNum", {{"country", "GB"}, {"num", 42}}},
                {"head", {{"sessionNumber", 5}, {"dotsCount", 10}}},
                {"settSetName", "Wet"},
                {"date", 0x14032500u},
                {"time", 0x10305900u},
                {"parametersDesc", {{"parameters", json::array({json::array({"A", 1, 5})})}}}};
}

// Creates the parent folder first, then writes an archive whose data.json holds one record, so
// only the metadata decides how the row looks.
void writeMetadataLog(const QString& path, const json& meta)
{
    QDir().mkpath(QFileInfo(path).path());
    writeRawArchive(path, {{"metadata.json", meta.dump()}, {"data.json", R"([{"common":{"time_ms":0},"data":[1]}])"}});
}

// The progress box of a load (a dialog without a meta-object of its own).
ProgressMessageBox* progressBox(const QWidget& window)
{
    // dynamic_cast picks the box out of all child dialogs by its C++ type. The function returns
    // null when no such dialog exists, which escapeDuringALoadLeavesTheBoxUp uses to see that the
    // box is gone.
    for (QDialog* dialog : window.findChildren<QDialog*>()) {
        if (auto* box = dynamic_cast<ProgressMessageBox*>(dialog))
            return box;
    }
    return nullptr;
}

// Waits until the window's walk of its folder has ended.
bool scanned(const MainWindow& w)
{
    // Runs the event loop and polls isScanning for up to 60 s; false means the walk had not ended
    // by then.
    return QTest::qWaitFor([&w] { return !w.isScanning(); }, 60000);
}

// Holds the next walk of a folder at its end, once the walk has handed all its rows to the
// window: the window's walk is under way until release() or the end of the hold.
class WalkHold
{
public:
    // Installs a folder-walk end hook for a walk of directory, and only for the first such walk.
    // The hook signals held and then blocks the walk's own thread on released. Because of the
    // exchange on used, later walks and walks of other folders pass straight through.
    explicit WalkHold(const QString& directory)
        : m_state(std::make_shared<State>())
    {
        setFolderWalkEndHookForTesting([state = m_state, directory](const QString& walked) {
            if (walked != directory || state->used.exchange(true))
                return;
            state->held.release();
            // Far longer than a test waits for anything while it holds a walk, so that the test
            // fails first; bounded, so that no walk waits for ever.
            state->released.tryAcquire(1, 120000);
        });
    }
    // Removes the hook before releasing, so no new walk can be held, then frees a walk that may
    // still be waiting.
    ~WalkHold()
    {
        setFolderWalkEndHookForTesting({});
        release();
    }
    WalkHold(const WalkHold&) = delete;
    WalkHold& operator=(const WalkHold&) = delete;

    // Runs the event loop until the walk is held.
    bool waitHeld() { return QTest::qWaitFor([this] { return m_state->held.tryAcquire(); }, 60000); }
    // A release that comes before the hold only leaves a permit, so the hook's tryAcquire then
    // returns at once.
    void release() { m_state->released.release(); }

private:
    // held goes from the walk's thread to the test, and released goes from the test back to the
    // walk.
    struct State {
        std::atomic<bool> used{false};
        QSemaphore held;
        QSemaphore released;
    };
    // Shared with the hook, which may still be returning on the walk's thread.
    std::shared_ptr<State> m_state;
};

// Settings under the organization and application names given here hold logs_dir. The application
// name differs from the one set in initTestCase, which names the viewer's own settings such as its
// geometry.
QSettings sharedStore()
{
    return QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter"));
}

} // namespace

class TestViewerMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void listsFilesBelowTheFolder();
    void rowTexts_data();
    void rowTexts();
    void corruptedFileGetsOneRow();
    void subfolderPrefix_data();
    void subfolderPrefix();
    void cellsStayInOneRow();
    void watcherFollowsTheFolder();
    void updateButtonScansTypedFolder();
    void selectionFillsTheHeaderPanel();
    void headerPanelShowsTheFilesPlace_data();
    void headerPanelShowsTheFilesPlace();
    void plotTabs();
    void aFileWrittenSlowlyIsListedWhenComplete();
    void aRescanNeverListsAnotherFolder();
    void folderText_data();
    void folderText();
    void corruptedRowLeavesWithItsFile();
    void unplottableFilesOpenNoTab_data();
    void unplottableFilesOpenNoTab();
    void aDoubleClickDuringALoadStartsNothing();
    void escapeDuringALoadLeavesTheBoxUp();
    void aLargeFolderIsWalkedWhileTheWindowPaints();
    void aChangeDuringAWalkIsListedAfterIt();
    void aLogRemovedDuringAWalkLeavesAfterIt();
    void sessionTextsAreWholeAtTheDefaultSize();

private:
    QTableWidget* table(MainWindow& w) { return w.findChild<QTableWidget*>(QStringLiteral("lwLogs")); }
    int rowOf(MainWindow& w, const QString& prefix);
    // Where a row's first cell is, in the window.
    QPoint rowCentre(MainWindow& w, const QString& prefix);
    // A log "Big" of records of two channels, slow to load, and a log "Small" of one record.
    void writeBigAndSmallLogs(int records);
    // Thousands of folders below the log folder, some with a log; returns how many logs, or -1.
    int writeLargeTree();
    // The fake HOME for the whole test case; it is removed with the test object.
    QTemporaryDir m_home;
    // The current test's log folder, a new one for each test function.
    QString m_logs;
};

// The environment, test mode and application names are set before any window or settings object
// exists, so settings and standard paths resolve inside m_home.
void TestViewerMainWindow::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    QCoreApplication::setApplicationName(QStringLiteral("ZYRLogViewer"));
}

void TestViewerMainWindow::init()
{
    // The static counter gives every test function its own folder, so files and watcher events of
    // an earlier test cannot reach the next test's table.
    static int counter = 0;
    m_logs = m_home.path() + QStringLiteral("/logs%1").arg(++counter);
    QVERIFY(QDir().mkpath(m_logs));
    sharedStore().setValue(QStringLiteral("logs_dir"), m_logs);
}

// Returns the first row whose first cell starts with prefix, or -1 when none does.
int TestViewerMainWindow::rowOf(MainWindow& w, const QString& prefix)
{
    for (int row = 0; row < table(w)->rowCount(); ++row) {
        if (table(w)->item(row, 0)->text().startsWith(prefix))
            return row;
    }
    return -1;
}

QPoint TestViewerMainWindow::rowCentre(MainWindow& w, const QString& prefix)
{
    // Maps the centre of the row's first cell from viewport to window coordinates, the coordinates
    // that mouseDClick on the window handle expects.
    const QRect cell = table(w)->visualItemRect(table(w)->item(rowOf(w, prefix), 0));
    return table(w)->viewport()->mapTo(&w, cell.center());
}

void TestViewerMainWindow::writeBigAndSmallLogs(int records)
{
    std::vector<std::pair<double, std::vector<double>>> big;
    // Record i is at i × 20 ms, with channel values i mod 100 and i mod 7, so 5000 records span
    // about 100 s.
    for (int i = 0; i < records; ++i)
        big.push_back({i * 20.0, {double(i % 100), double(i % 7)}});
    writeJsonLog(m_logs + QStringLiteral("/big.zyrlog"), {QStringLiteral("A"), QStringLiteral("B")}, dataJson(big),
                 QStringLiteral("Big"));
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 3, QStringLiteral("Small"));
}

int TestViewerMainWindow::writeLargeTree()
{
    // Folders as users keep them: many of them, a few logs, a link back up the tree.
    QTemporaryDir elsewhere;
    // The one log is written outside and then copied into every tenth folder: 60 × 5 = 300 logs
    // among 3000 folders.
    const QString log = writeTestLog(elsewhere.path(), {QStringLiteral("A")}, {{0, {1}}}, 4, QStringLiteral("Far"));
    int logs = 0;
    for (int a = 0; a < 60; ++a) {
        for (int b = 0; b < 50; ++b) {
            const QString folder = m_logs + QStringLiteral("/t%1/f%2").arg(a).arg(b);
            if (!QDir().mkpath(folder))
                return -1;
            if (b % 10 == 0) {
                if (!QFile::copy(log, folder + QStringLiteral("/s.zyrlog")))
                    return -1;
                ++logs;
            }
        }
    }
    // t0/up links back to m_logs and so forms a cycle. Since the test expects exactly logs rows,
    // the walk must list each log once despite it. A failed link returns -1, as a failed mkpath or
    // copy does.
    return QFile::link(m_logs, m_logs + QStringLiteral("/t0/up")) ? logs : -1;
}

// Two logs at the top, one in 2024/, and a file that is no zip. The expected three rows show that
// the non-archive gets no row, while the log in the subfolder is listed.
void TestViewerMainWindow::listsFilesBelowTheFolder()
{
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1);
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 2);
    writeTestLog(m_logs + QStringLiteral("/2024"), {QStringLiteral("A")}, {{0, {1}}}, 3);
    QFile junk(m_logs + QStringLiteral("/junk.zyrlog"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a zip");
    junk.close();

    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 3);
    // The folder field shows the stored folder with native separators.
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("leCurrentFolder"))->text(), QDir::toNativeSeparators(m_logs));
    const int sub = rowOf(w, QStringLiteral("/2024/Dev12 (GB-42): 3"));
    QVERIFY(sub >= 0);
    QVERIFY(rowOf(w, QStringLiteral("Dev12 (GB-42): 1")) >= 0);
    // Column 1 holds the user name, column 2 the settings set, and column 3 the date as yyyy/MM/dd
    // hh:mm:ss.
    QCOMPARE(table(w)->item(sub, 1)->text(), QStringLiteral("Racer1"));
    QCOMPARE(table(w)->item(sub, 2)->text(), QStringLiteral("Wet"));
    QCOMPARE(table(w)->item(sub, 3)->text(), QStringLiteral("2025/03/14 10:30:59"));
    // The first cell's UserRole holds the file's path, which the tests later use to rewrite or
    // remove the file.
    QVERIFY(table(w)->item(sub, 0)->data(Qt::UserRole).toString().endsWith(QStringLiteral(".zyrlog")));
}

void TestViewerMainWindow::rowTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("modificationTime");

    // With an empty key the metadata stays as it is. The value -1 is never used for deviceName,
    // since that row erases the key.
    QTest::newRow("complete") << QString() << qint64(0) << "Dev9 (GB-42): 5" << false;
    QTest::newRow("no device name") << "deviceName" << qint64(-1) << "No Name (GB-42): 5" << false;
    // A dotsCount of 4294967295 marks the session as not complete in the row's text.
    QTest::newRow("not complete") << "dotsCount" << qint64(4294967295) << "Dev9 (GB-42): 5 (not complete race)" << false;
    // Both date rows expect the file's modification time in the date column in place of the stored
    // date.
    QTest::newRow("year 2021") << "date" << qint64(0x14032100) << "Dev9 (GB-42): 5" << true;
    QTest::newRow("no date") << "date" << qint64(0) << "Dev9 (GB-42): 5" << true;
}

void TestViewerMainWindow::rowTexts()
{
    QFETCH(QString, key);
    QFETCH(qint64, value);
    QFETCH(QString, session);
    QFETCH(bool, modificationTime);
    json meta = metadata();
    // deviceName is erased rather than set, dotsCount lives inside head, and any other key is set
    // at the top level.
    if (key == QLatin1String("deviceName"))
        meta.erase("deviceName");
    else if (key == QLatin1String("dotsCount"))
        meta["head"]["dotsCount"] = value;
    else if (!key.isEmpty())
        meta[key.toStdString()] = value;
    const QString path = m_logs + QStringLiteral("/one.zyrlog");
    writeMetadataLog(path, meta);

    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 1);
    QCOMPARE(table(w)->item(0, 0)->text(), session);
    const QString expected = modificationTime
                                 ? QFileInfo(path).lastModified().toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"))
                                 : QStringLiteral("2025/03/14 10:30:59");
    QCOMPARE(table(w)->item(0, 3)->text(), expected);
}

// The prefix is the file's folder below the scanned one, whatever else its path holds.
void TestViewerMainWindow::subfolderPrefix_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("prefix");
    // "<abs>" in the expected prefix stands for the home path, so scanning from / keeps the file's
    // full folder with its leading separator.
    QTest::newRow("in the folder") << "logs" << "logs" << "";
    QTest::newRow("subfolder") << "logs" << "logs/sub/deeper" << "/sub/deeper/";
    QTest::newRow("folder name again below it") << "logs" << "logs/x/logs" << "/x/logs/";
    QTest::newRow("root folder keeps the separators") << "/" << "logs/sub" << "<abs>/logs/sub/";
}

void TestViewerMainWindow::subfolderPrefix()
{
    QFETCH(QString, base);
    QFETCH(QString, folder);
    QFETCH(QString, prefix);
    const QString home = m_home.path();
    const QString baseDir = base == QLatin1String("/") ? base : home + QLatin1Char('/') + base;
    const QString path = home + QLatin1Char('/') + folder + QStringLiteral("/bad.zyrlog");
    json meta = metadata();
    // Removing userRegNum is what makes the file count as corrupted, and readRow puts the
    // subfolder prefix in texts[1] of a corrupted row.
    meta.erase("userRegNum");
    writeMetadataLog(path, meta);
    // readRow is static and is tested here without a window: scanned folder first, file path
    // second.
    const LogRow row = LogFolderScan::readRow(baseDir, path);
    QCOMPARE(row.kind, LogRow::Kind::Corrupted);
    QCOMPARE(row.texts.value(1), QString(prefix).replace(QStringLiteral("<abs>"), home));
}

void TestViewerMainWindow::corruptedFileGetsOneRow()
{
    json meta = metadata();
    meta.erase("userRegNum");
    writeMetadataLog(m_logs + QStringLiteral("/sub/bad.zyrlog"), meta);
    // Metadata that is not JSON, and an archive with no data.json. With bad.zyrlog these are three
    // broken files, but only two rows are expected.
    writeRawArchive(m_logs + QStringLiteral("/notjson.zyrlog"), {{"metadata.json", "{x"}, {"data.json", "[]"}});
    writeRawArchive(m_logs + QStringLiteral("/nodata.zyrlog"), {{"metadata.json", "{}"}});

    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 2);
    const int row = rowOf(w, QStringLiteral("File corrupted"));
    QVERIFY(row >= 0);
    int bad = -1;
    for (int r = 0; r < 2; ++r) {
        // A corrupted row holds the file name in column 2 and its prefix in column 1.
        if (table(w)->item(r, 2)->text() == QLatin1String("bad.zyrlog"))
            bad = r;
    }
    QVERIFY(bad >= 0);
    QCOMPARE(table(w)->item(bad, 0)->text(), QStringLiteral("File corrupted"));
    QCOMPARE(table(w)->item(bad, 1)->text(), QStringLiteral("/sub/"));
    // A corrupted row stores no path, so nothing can be opened from it.
    QVERIFY(table(w)->item(bad, 0)->data(Qt::UserRole).isNull());

    // Two rescans in a row must not add the corrupted rows a second time.
    w.rescanDirectory(m_logs);
    QVERIFY(scanned(w));
    w.rescanDirectory(m_logs);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 2);
}

void TestViewerMainWindow::cellsStayInOneRow()
{
    // Files added in an order other than the table's descending sort.
    for (const std::uint32_t session : {3u, 1u, 4u, 2u}) {
        json meta = metadata();
        meta["head"]["sessionNumber"] = session;
        meta["userName"] = "User" + std::to_string(session);
        writeMetadataLog(m_logs + QStringLiteral("/s%1.zyrlog").arg(session), meta);
    }
    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        // Each row's user must match its session digit, which shows that sorting moved whole rows
        // and not single columns.
        const QString session = table(w)->item(row, 0)->text().right(1);
        QCOMPARE(table(w)->item(row, 1)->text(), QStringLiteral("User") + session);
    }
    // The descending sort puts session 4 first.
    QCOMPARE(table(w)->item(0, 0)->text().right(1), QStringLiteral("4"));
}

void TestViewerMainWindow::watcherFollowsTheFolder()
{
    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 0);
    // There is no explicit rescan here: the new file and its removal must reach the table through
    // the folder watcher within 20 s.
    const QString path = writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 8);
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 1, 20000);
    QVERIFY(QFile::remove(path));
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 0, 20000);
}

void TestViewerMainWindow::updateButtonScansTypedFolder()
{
    MainWindow w({});
    QVERIFY(scanned(w));
    const QString other = m_logs + QStringLiteral("_other");
    writeTestLog(other, {QStringLiteral("A")}, {{0, {1}}}, 6);
    // The trailing separator typed here is dropped before the folder is stored, since logs_dir
    // must equal other without it.
    w.findChild<QLineEdit*>(QStringLiteral("leCurrentFolder"))->setText(QDir::toNativeSeparators(other) + QDir::separator());
    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbRefreshFolder")), Qt::LeftButton);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 1);
    QCOMPARE(sharedStore().value(QStringLiteral("logs_dir")).toString(), other);

    // A folder that does not exist gives an empty table and a word why, and is not stored.
    const QString missing = m_logs + QStringLiteral("/missing");
    // A folder that does not exist, passed straight to scanDirectory without the folder field.
    w.scanDirectory(missing);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 0);
    QCOMPARE(sharedStore().value(QStringLiteral("logs_dir")).toString(), other);
    // The status bar message names the folder with native separators.
    QVERIFY(w.findChild<QStatusBar*>()->currentMessage().contains(QDir::toNativeSeparators(missing)));
}

void TestViewerMainWindow::selectionFillsTheHeaderPanel()
{
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1);
    MainWindow w({});
    QVERIFY(scanned(w));
    auto* panel = w.findChild<LogDescriptionWidget*>(QStringLiteral("logDescription"));
    QVERIFY(panel);
    // Selecting a row reads that file's metadata into the panel.
    table(w)->selectRow(0);
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(), QStringLiteral("Racer1 [GB-42]"));

    // The file rewritten after it was listed: the panel shows its error, nothing ends.
    const QString path = table(w)->item(0, 0)->data(Qt::UserRole).toString();
    QVERIFY(QFile::remove(path));
    // The file is removed and written again under the same path with broken metadata, so a new
    // selection must read the file again and not reuse what the scan read.
    writeRawArchive(path, {{"metadata.json", "{broken"}, {"data.json", "[]"}});
    // Clearing first makes selectRow(0) a real change of selection.
    table(w)->clearSelection();
    table(w)->selectRow(0);
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(),
             QStringLiteral("File is corrupted or unsupported"));

    // A corrupted row shows the error, not the header of the row selected before it.
    json meta = metadata();
    meta.erase("userRegNum");
    writeMetadataLog(m_logs + QStringLiteral("/bad.zyrlog"), meta);
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 2);
    w.scanDirectory(m_logs);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 3);
    table(w)->selectRow(rowOf(w, QStringLiteral("Dev12 (GB-42): 2")));
    // Selecting a valid row first fills leSettings, so the check below shows that the corrupted
    // row clears it.
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leSettings"))->text(), QStringLiteral("Wet"));
    table(w)->selectRow(rowOf(w, QStringLiteral("File corrupted")));
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(),
             QStringLiteral("File is corrupted or unsupported"));
    QVERIFY(panel->findChild<QLineEdit*>(QStringLiteral("leSettings"))->text().isEmpty());
}

void TestViewerMainWindow::headerPanelShowsTheFilesPlace_data()
{
    QTest::addColumn<float>("latitude");
    QTest::addColumn<float>("longitude");
    QTest::addColumn<QString>("coordinates");
    QTest::addColumn<QString>("mapPath"); // empty: no map
    // A NaN or infinite coordinate shows "Unknown", 2^32 in both coordinates shows nothing, and a
    // float place shows four decimals in the field and seven in the URL.
    QTest::newRow("latitude not a number") << std::numeric_limits<float>::quiet_NaN() << 12.5f << "Unknown" << "";
    QTest::newRow("infinite longitude") << 45.0f << std::numeric_limits<float>::infinity() << "Unknown" << "";
    QTest::newRow("no position fix") << 4294967296.0f << 4294967296.0f << "" << "";
    QTest::newRow("place with float noise") << 55.752f << 37.62f << "[ 55.7520; 37.6200 ]"
                                            << "/maps/@55.7520000,37.6200000,16z";
}

void TestViewerMainWindow::headerPanelShowsTheFilesPlace()
{
    QFETCH(float, latitude);
    QFETCH(float, longitude);
    QFETCH(QString, coordinates);
    QFETCH(QString, mapPath);
    // The lambda edits the header before it is written, so the coordinates go through the writer
    // itself.
    const QString path = writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1, QStringLiteral("Dev12"),
                                      [&](LogHeader& h) {
                                          h.latitude = latitude;
                                          h.longitude = longitude;
                                          h.hwVersion = 0x1103;
                                      });
    // The file holds what the writer makes of a coordinate that is not finite: null.
    {
        // Reads the archive back directly to check the null in the file before the window ever
        // opens it.
        zyr::platform::ZipArchive zip;
        zip.open(path.toStdString());
        const json meta = json::parse(zip.readEntry("metadata.json"));
        QCOMPARE(meta.at("latitude").is_null(), !std::isfinite(latitude));
        QCOMPARE(meta.at("longitude").is_null(), !std::isfinite(longitude));
    }

    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 1);
    QVERIFY(table(w)->item(0, 0)->text().startsWith(QStringLiteral("Dev12 (GB-42): 1")));
    table(w)->selectRow(0);
    auto* panel = w.findChild<LogDescriptionWidget*>(QStringLiteral("logDescription"));
    QVERIFY(panel);
    const auto field = [panel](const char* name) { return panel->findChild<QLineEdit*>(QLatin1String(name))->text(); };
    QCOMPARE(field("leUser"), QStringLiteral("Racer1 [GB-42]"));
    QCOMPARE(field("leCoordinates"), coordinates);
    QCOMPARE(field("leCreatedAt"), QDateTime(QDate(2025, 3, 14), QTime(10, 30, 59)).toString(Qt::TextDate));
    QCOMPARE(field("leSettings"), QStringLiteral("Wet"));
    QCOMPARE(field("leHWVersion"), QStringLiteral("17.0.3"));
    auto* map = panel->findChild<QPushButton*>(QStringLiteral("pbOpenMap"));
    QCOMPARE(map->isEnabled(), !mapPath.isEmpty());
    // The coordinates field is enabled exactly when the map button is.
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leCoordinates"))->isEnabled(), !mapPath.isEmpty());
    QTest::mouseClick(map, Qt::LeftButton);
    // One click gives one URL when a place exists and none otherwise.
    QCOMPARE(sink.urls.size(), mapPath.isEmpty() ? 0 : 1);
    if (!mapPath.isEmpty())
        QCOMPARE(sink.urls.constFirst().toString(), QStringLiteral(ZYR_WEB_MAP_BASE) + mapPath + QStringLiteral("?entry=ttu"));
}

void TestViewerMainWindow::plotTabs()
{
    writeTestLog(m_logs, {QStringLiteral("A"), QStringLiteral("B")}, {{0, {1, 2}}, {100, {2, 3}}}, 1);
    MainWindow w({});
    QVERIFY(scanned(w));
    auto* plots = w.findChild<QTabWidget*>(QStringLiteral("plots"));
    QCOMPARE(plots->count(), 1);
    // At start only the browse tab exists, and it has no close button on either side.
    QVERIFY(!plots->tabBar()->tabButton(0, QTabBar::RightSide));
    QVERIFY(!plots->tabBar()->tabButton(0, QTabBar::LeftSide));

    table(w)->selectRow(0);
    // Two calls on the selected row open two tabs of the same log, and the newer one becomes
    // current.
    w.logOpened();
    w.logOpened();
    QTRY_COMPARE(plots->count(), 3);
    QCOMPARE(plots->currentIndex(), 2);
    QCOMPARE(plots->tabText(1), QStringLiteral("Dev12 (GB-42): 1"));
    QVERIFY(qobject_cast<PlotView*>(plots->widget(1)));

    // The browse tab keeps no close button after a move, and cannot be closed.
    plots->tabBar()->moveTab(0, 2);
    QVERIFY(!plots->tabBar()->tabButton(2, QTabBar::RightSide));
    // After the move the browse tab sits at index 2, and closing it does nothing. Index 0 is now a
    // plot tab and does close.
    w.closePlotTab(2);
    QCOMPARE(plots->count(), 3);
    w.closePlotTab(0);
    QCOMPARE(plots->count(), 2);
}

void TestViewerMainWindow::aFileWrittenSlowlyIsListedWhenComplete()
{
    // The first half is there when the window scans; the rest comes later, which changes the
    // file but not its folder.
    QTemporaryDir elsewhere;
    QFile whole(writeTestLog(elsewhere.path(), {QStringLiteral("A")}, {{0, {1}}, {100, {2}}}, 4));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    QFile slow(m_logs + QStringLiteral("/slow.zyrlog"));
    QVERIFY(slow.open(QIODevice::WriteOnly));
    // Writing the first half and flushing leaves an incomplete zip that the first scan must not
    // list.
    slow.write(bytes.left(bytes.size() / 2));
    slow.flush();

    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 0);
    // The window must notice that a file it did not list has grown, and then list it within 20 s.
    slow.write(bytes.mid(bytes.size() / 2));
    slow.close();
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 1, 20000);
    QVERIFY(table(w)->item(0, 0)->text().startsWith(QStringLiteral("Dev12 (GB-42): 4")));
}

void TestViewerMainWindow::aRescanNeverListsAnotherFolder()
{
    const QString other = m_logs + QStringLiteral("_next");
    writeTestLog(other, {QStringLiteral("A")}, {{0, {1}}}, 2);
    MainWindow w({});
    QVERIFY(scanned(w));
    // A change in the folder shown, then a switch before its rescan is due.
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1);
    // 300 ms is meant to fall between the change and the watcher's delayed rescan of m_logs.
    QTest::qWait(300);
    w.scanDirectory(other);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 1);
    // This wait runs past the time the pending rescan of m_logs was due, showing that it never
    // reloads the old folder into the table.
    QTest::qWait(1500);
    QCOMPARE(table(w)->rowCount(), 1);
    QVERIFY(table(w)->item(0, 0)->text().startsWith(QStringLiteral("Dev12 (GB-42): 2")));
    w.rescanDirectory(m_logs);
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 1);
}

void TestViewerMainWindow::folderText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("trailing slash") << "/home/u/logs/" << "/home/u/logs";
    // The backslash row shows that the function treats a backslash as a separator on every
    // platform.
    QTest::newRow("trailing backslash") << "C:\\logs\\" << "C:\\logs";
    QTest::newRow("no separator") << "/home/u/logs" << "/home/u/logs";
    // The root "/" is kept as it is and not reduced to an empty string.
    QTest::newRow("root stays root") << "/" << "/";
}

void TestViewerMainWindow::folderText()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    // folderWithoutTrailingSeparator is static and is tested without a window.
    QCOMPARE(MainWindow::folderWithoutTrailingSeparator(typed), kept);
}

void TestViewerMainWindow::corruptedRowLeavesWithItsFile()
{
    json meta = metadata();
    meta.erase("userRegNum");
    const QString bad = m_logs + QStringLiteral("/bad.zyrlog");
    writeMetadataLog(bad, meta);
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1);
    MainWindow w({});
    QVERIFY(scanned(w));
    QCOMPARE(table(w)->rowCount(), 2);
    QVERIFY(rowOf(w, QStringLiteral("File corrupted")) >= 0);
    // No rescan is called here: the corrupted row must leave through the watcher once its file is
    // gone.
    QVERIFY(QFile::remove(bad));
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 1, 20000);
    QCOMPARE(rowOf(w, QStringLiteral("File corrupted")), -1);
}

void TestViewerMainWindow::unplottableFilesOpenNoTab_data()
{
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("reason");
    // Each row gives one reason a file cannot be plotted. openLog must show loadErrorBox with the
    // path and the reason, and leave only the browse tab.
    QTest::newRow("not an archive") << QByteArray() << QByteArray() << "not a readable log archive";
    QTest::newRow("no data.json") << QByteArray(metadata().dump().c_str()) << QByteArray() << "lacks";
    json meta = metadata();
    // A channel given as [1, 2] has no name string, so the load must fail with "no name".
    meta["parametersDesc"]["parameters"] = json::array({json::array({1, 2})});
    QTest::newRow("channel without a name") << QByteArray(meta.dump().c_str()) << QByteArray("[]") << "no name";
}

void TestViewerMainWindow::unplottableFilesOpenNoTab()
{
    QFETCH(QByteArray, metadata);
    QFETCH(QByteArray, data);
    QFETCH(QString, reason);
    const QString path = m_logs + QStringLiteral("/unplottable.zyrlog");
    // An empty metadata column means no archive at all, and an empty data column means an archive
    // without data.json.
    if (metadata.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a zip archive");
    } else if (data.isEmpty()) {
        writeRawArchive(path, {{"metadata.json", metadata.toStdString()}});
    } else {
        writeRawArchive(path, {{"metadata.json", metadata.toStdString()}, {"data.json", data.toStdString()}});
    }
    MainWindow w({});
    QVERIFY(scanned(w));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* plots = w.findChild<QTabWidget*>(QStringLiteral("plots"));
    w.openLog(path);
    QMessageBox* box = nullptr;
    // The error arrives through the event loop, so the test polls for the box instead of checking
    // right after openLog returns.
    QTRY_VERIFY_WITH_TIMEOUT((box = w.findChild<QMessageBox*>(QStringLiteral("loadErrorBox"))) && box->isVisible(),
                             20000);
    QVERIFY(box->text().contains(QDir::toNativeSeparators(path)));
    QVERIFY2(box->informativeText().contains(reason), qPrintable(box->informativeText()));
    QCOMPARE(plots->count(), 1);
    box->accept();
    // After accept the box must be gone, not merely hidden, since findChild must return null.
    QTRY_VERIFY(!w.findChild<QMessageBox*>(QStringLiteral("loadErrorBox")));
    QCOMPARE(plots->count(), 1);
}

void TestViewerMainWindow::aDoubleClickDuringALoadStartsNothing()
{
    // 5000 records make the Big log slow enough to load that the load is still running when the
    // double-click arrives.
    writeBigAndSmallLogs(5000);
    MainWindow w({});
    QVERIFY(scanned(w));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* plots = w.findChild<QTabWidget*>(QStringLiteral("plots"));
    QVERIFY(rowOf(w, QStringLiteral("Small")) >= 0);
    const QPoint at = rowCentre(w, QStringLiteral("Small"));

    table(w)->selectRow(rowOf(w, QStringLiteral("Big")));
    w.logOpened();
    // The user double-clicks another row while the file loads, through the window system
    // (delivered at once: the load cannot have ended, its outcome comes through the event loop).
    QVERIFY(QApplication::activeModalWidget());
    QTest::mouseDClick(w.windowHandle(), Qt::LeftButton, {}, at);
    // Only the Big tab appears. The pool wait and the 200 ms pause let any queued result arrive,
    // so a late Small tab would show up here.
    QTRY_COMPARE_WITH_TIMEOUT(plots->count(), 2, 30000);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QTest::qWait(200);
    QCOMPARE(plots->count(), 2);
    QVERIFY(plots->tabText(1).startsWith(QStringLiteral("Big")));
    // Once the load has ended the progress box is no longer modal.
    QVERIFY(!QApplication::activeModalWidget());

    // Once the load is done, the window takes the double-click again.
    plots->setCurrentIndex(0);
    // The same double-click, now with no load running, must open the Small log in a third tab.
    QTest::mouseDClick(w.windowHandle(), Qt::LeftButton, {}, at);
    QTRY_COMPARE_WITH_TIMEOUT(plots->count(), 3, 30000);
    QVERIFY(plots->tabText(2).startsWith(QStringLiteral("Small")));
}

void TestViewerMainWindow::escapeDuringALoadLeavesTheBoxUp()
{
    writeBigAndSmallLogs(5000);
    MainWindow w({});
    QVERIFY(scanned(w));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* plots = w.findChild<QTabWidget*>(QStringLiteral("plots"));
    const QPoint small = rowCentre(w, QStringLiteral("Small"));

    // No event is handled between the start of the load and the click on the other row: the
    // load's outcome comes through the event loop, so it is still running for both.
    table(w)->selectRow(rowOf(w, QStringLiteral("Big")));
    w.logOpened();
    // QPointer turns null if the box is deleted, so the checks below can tell a closed box apart
    // from one that is still up.
    const QPointer<ProgressMessageBox> box = progressBox(w);
    QVERIFY(box);
    QVERIFY(box->isVisible());
    // Escape is sent to the box itself while the load runs.
    QTest::keyClick(box, Qt::Key_Escape);
    // And a close request, as the box's title bar sends it.
    if (box)
        box->close();
    // Read once: GCC at -O3 sees a second read of the guarded pointer as possibly null.
    const ProgressMessageBox* const left = box.data();
    // stayed records whether the box survived both Escape and the close request. It is checked
    // only after the load has ended.
    const bool stayed = left && left->isVisible();
    // This double-click on Small is sent while the load still runs and must not open a second
    // load.
    QTest::mouseDClick(w.windowHandle(), Qt::LeftButton, {}, small);

    QTRY_VERIFY_WITH_TIMEOUT(plots->count() >= 2, 30000);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QTest::qWait(200);
    QCOMPARE(plots->count(), 2);
    QVERIFY(stayed);
    QVERIFY(plots->tabText(1).startsWith(QStringLiteral("Big")));
    // Once the load is done, the box is gone from the window.
    QVERIFY(!progressBox(w));
    QVERIFY(!QApplication::activeModalWidget());
}

void TestViewerMainWindow::aLargeFolderIsWalkedWhileTheWindowPaints()
{
    const int logs = writeLargeTree();
    QVERIFY(logs > 0);

    {
        // The walk held once it has met every entry: the window has taken its rows meanwhile.
        WalkHold hold(m_logs);
        MainWindow w({});
        QVERIFY(hold.waitHeld());
        QVERIFY2(w.isScanning(), "the window stood still while its folder was walked");
        QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), logs, 20000);
        // The window is still scanning after every row has arrived, which shows that rows reach
        // the table during the walk and not only at its end.
        QVERIFY(w.isScanning());
        hold.release();
        QVERIFY(scanned(w));
        QCOMPARE(table(w)->rowCount(), logs);
    }

    // Another folder chosen while the walk goes on: the first walk is given up and nothing of
    // it ever reaches the table.
    const QString other = m_logs + QStringLiteral("_other");
    writeTestLog(other, {QStringLiteral("A")}, {{0, {1}}}, 6, QStringLiteral("Near"));
    // There is no hold here, so this second window's walk of the large tree is still going on when
    // the folder is changed.
    MainWindow w({});
    QVERIFY(w.isScanning());
    w.findChild<QLineEdit*>(QStringLiteral("leCurrentFolder"))->setText(QDir::toNativeSeparators(other));
    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbRefreshFolder")), Qt::LeftButton);
    QVERIFY(scanned(w));
    // Waiting for every pool task, then 300 ms more for queued results, means that a late row of
    // the abandoned walk would show in the count below.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    QTest::qWait(300);
    QCOMPARE(table(w)->rowCount(), 1);
    QVERIFY(table(w)->item(0, 0)->text().startsWith(QStringLiteral("Near")));
    // Only the newly chosen folder is stored.
    QCOMPARE(sharedStore().value(QStringLiteral("logs_dir")).toString(), other);
}

void TestViewerMainWindow::aChangeDuringAWalkIsListedAfterIt()
{
    writeTestLog(m_logs + QStringLiteral("/2024"), {QStringLiteral("A")}, {{0, {1}}}, 1, QStringLiteral("Early"));
    WalkHold hold(m_logs);
    MainWindow w({});
    QVERIFY(hold.waitHeld());
    QVERIFY(w.isScanning());
    // A log written once the walk has met every entry, and the rescan that the watcher asks
    // for a second after the change, while the walk goes on: when the window has done
    // scanning, the log is listed.
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 9, QStringLiteral("Late"));
    w.rescanDirectory(m_logs);
    hold.release();
    QVERIFY(scanned(w));
    // Both rows must be listed: the walk found Early before the hold, and the rescan asked for
    // during the walk must run after it to find Late.
    QCOMPARE(table(w)->rowCount(), 2);
    QVERIFY(rowOf(w, QStringLiteral("/2024/Early")) >= 0);
    QVERIFY(rowOf(w, QStringLiteral("Late")) >= 0);
}

void TestViewerMainWindow::aLogRemovedDuringAWalkLeavesAfterIt()
{
    constexpr int kTopLogs = 3;
    for (int session = 1; session <= kTopLogs; ++session)
        writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, std::uint32_t(session), QStringLiteral("Top"));
    WalkHold hold(m_logs);
    MainWindow w({});
    QVERIFY(hold.waitHeld());
    // A log that the walk has listed already is removed while the walk goes on, and the rescan
    // that the watcher asks for comes before the walk ends: only a walk after this one can
    // find the log gone.
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), kTopLogs, 20000);
    QVERIFY(w.isScanning());
    // The path of the first listed row, which the walk had already delivered to the table.
    const QString gone = table(w)->item(0, 0)->data(Qt::UserRole).toString();
    QVERIFY(QFile::remove(gone));
    w.rescanDirectory(m_logs);
    hold.release();
    QVERIFY(scanned(w));
    // The rescan asked for during the walk must run after it, so the removed log's row leaves.
    QCOMPARE(table(w)->rowCount(), kTopLogs - 1);
    for (int row = 0; row < table(w)->rowCount(); ++row)
        QVERIFY2(table(w)->item(row, 0)->data(Qt::UserRole).toString() != gone, qPrintable(gone));
}

void TestViewerMainWindow::sessionTextsAreWholeAtTheDefaultSize()
{
    for (const std::uint32_t session : {1u, 2u, 3u})
        writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, session, QStringLiteral("ZYR-LIM-0001"));
    // The size a first start has, whatever earlier windows of this test saved.
    QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLogViewer")).remove(QStringLiteral("geometry"));
    // Shown at once, as main() does: the rows come in while the window is on screen.
    MainWindow w({});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(scanned(w));
    // 885 × 684 is the size this test expects for a window with no saved geometry.
    QCOMPARE(w.size(), QSize(885, 684));
    QCOMPARE(table(w)->rowCount(), 3);
    // Each session's text fits its cell, so the rows can be told apart.
    const QAbstractItemView* view = table(w);
    // Column 0 holds the session text and column 3 the date, and each must be at least as wide as
    // its content's size hint.
    for (const int column : {0, 3})
        QVERIFY2(table(w)->columnWidth(column) >= view->sizeHintForColumn(column),
                 qPrintable(QStringLiteral("column %1: %2 < %3")
                                .arg(column)
                                .arg(table(w)->columnWidth(column))
                                .arg(view->sizeHintForColumn(column))));

    // With room to spare the last column takes it.
    w.resize(1600, 900);
    // Sums the widths of the table's four columns.
    const auto columnsWidth = [&] {
        int sum = 0;
        for (int column = 0; column < 4; ++column)
            sum += table(w)->columnWidth(column);
        return sum;
    };
    // After the resize the four columns fill the viewport exactly, which shows that the last
    // column stretches. QTRY is used because the layout settles through events.
    QTRY_COMPARE(columnsWidth(), table(w)->viewport()->width());
}

QTEST_MAIN(TestViewerMainWindow)
#include "tst_viewermainwindow.moc"
