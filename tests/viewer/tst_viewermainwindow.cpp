#include "viewer/logdescriptionwidget.h"
#include "viewer/mainwindow.h"
#include "viewer/plotview.h"
#include "viewertestutil.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using nlohmann::json;

namespace {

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

void writeMetadataLog(const QString& path, const json& meta)
{
    QDir().mkpath(QFileInfo(path).path());
    writeRawArchive(path, {{"metadata.json", meta.dump()}, {"data.json", R"([{"common":{"time_ms":0},"data":[1]}])"}});
}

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
    void cellsStayInOneRow();
    void watcherFollowsTheFolder();
    void updateButtonScansTypedFolder();
    void selectionFillsTheHeaderPanel();
    void plotTabs();

private:
    QTableWidget* table(MainWindow& w) { return w.findChild<QTableWidget*>(QStringLiteral("lwLogs")); }
    int rowOf(MainWindow& w, const QString& prefix);
    QTemporaryDir m_home;
    QString m_logs;
};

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
    static int counter = 0;
    m_logs = m_home.path() + QStringLiteral("/logs%1").arg(++counter);
    QVERIFY(QDir().mkpath(m_logs));
    sharedStore().setValue(QStringLiteral("logs_dir"), m_logs);
}

int TestViewerMainWindow::rowOf(MainWindow& w, const QString& prefix)
{
    for (int row = 0; row < table(w)->rowCount(); ++row) {
        if (table(w)->item(row, 0)->text().startsWith(prefix))
            return row;
    }
    return -1;
}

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
    QCOMPARE(table(w)->rowCount(), 3);
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("leCurrentFolder"))->text(), QDir::toNativeSeparators(m_logs));
    const int sub = rowOf(w, QStringLiteral("/2024/Dev12 (GB-42): 3"));
    QVERIFY(sub >= 0);
    QVERIFY(rowOf(w, QStringLiteral("Dev12 (GB-42): 1")) >= 0);
    QCOMPARE(table(w)->item(sub, 1)->text(), QStringLiteral("Racer1"));
    QCOMPARE(table(w)->item(sub, 2)->text(), QStringLiteral("Wet"));
    QCOMPARE(table(w)->item(sub, 3)->text(), QStringLiteral("2025/03/14 10:30:59"));
    QVERIFY(table(w)->item(sub, 0)->data(Qt::UserRole).toString().endsWith(QStringLiteral(".zyrlog")));
}

void TestViewerMainWindow::rowTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("modificationTime");

    QTest::newRow("complete") << QString() << qint64(0) << "Dev9 (GB-42): 5" << false;
    QTest::newRow("no device name") << "deviceName" << qint64(-1) << "No Name (GB-42): 5" << false;
    QTest::newRow("not complete") << "dotsCount" << qint64(4294967295) << "Dev9 (GB-42): 5 (not complete race)" << false;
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
    if (key == QLatin1String("deviceName"))
        meta.erase("deviceName");
    else if (key == QLatin1String("dotsCount"))
        meta["head"]["dotsCount"] = value;
    else if (!key.isEmpty())
        meta[key.toStdString()] = value;
    const QString path = m_logs + QStringLiteral("/one.zyrlog");
    writeMetadataLog(path, meta);

    MainWindow w({});
    QCOMPARE(table(w)->rowCount(), 1);
    QCOMPARE(table(w)->item(0, 0)->text(), session);
    const QString expected = modificationTime
                                 ? QFileInfo(path).lastModified().toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"))
                                 : QStringLiteral("2025/03/14 10:30:59");
    QCOMPARE(table(w)->item(0, 3)->text(), expected);
}

void TestViewerMainWindow::corruptedFileGetsOneRow()
{
    json meta = metadata();
    meta.erase("userRegNum");
    writeMetadataLog(m_logs + QStringLiteral("/sub/bad.zyrlog"), meta);
    writeRawArchive(m_logs + QStringLiteral("/notjson.zyrlog"), {{"metadata.json", "{x"}, {"data.json", "[]"}});
    writeRawArchive(m_logs + QStringLiteral("/nodata.zyrlog"), {{"metadata.json", "{}"}});

    MainWindow w({});
    QCOMPARE(table(w)->rowCount(), 2);
    const int row = rowOf(w, QStringLiteral("File corrupted"));
    QVERIFY(row >= 0);
    int bad = -1;
    for (int r = 0; r < 2; ++r) {
        if (table(w)->item(r, 2)->text() == QLatin1String("bad.zyrlog"))
            bad = r;
    }
    QVERIFY(bad >= 0);
    QCOMPARE(table(w)->item(bad, 0)->text(), QStringLiteral("File corrupted"));
    QCOMPARE(table(w)->item(bad, 1)->text(), QStringLiteral("/sub/"));
    QVERIFY(table(w)->item(bad, 0)->data(Qt::UserRole).isNull());

    w.rescanDirectory(m_logs);
    w.rescanDirectory(m_logs);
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
    QCOMPARE(table(w)->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        const QString session = table(w)->item(row, 0)->text().right(1);
        QCOMPARE(table(w)->item(row, 1)->text(), QStringLiteral("User") + session);
    }
    QCOMPARE(table(w)->item(0, 0)->text().right(1), QStringLiteral("4"));
}

void TestViewerMainWindow::watcherFollowsTheFolder()
{
    MainWindow w({});
    QCOMPARE(table(w)->rowCount(), 0);
    const QString path = writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 8);
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 1, 20000);
    QVERIFY(QFile::remove(path));
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->rowCount(), 0, 20000);
}

void TestViewerMainWindow::updateButtonScansTypedFolder()
{
    MainWindow w({});
    const QString other = m_logs + QStringLiteral("_other");
    writeTestLog(other, {QStringLiteral("A")}, {{0, {1}}}, 6);
    w.findChild<QLineEdit*>(QStringLiteral("leCurrentFolder"))->setText(QDir::toNativeSeparators(other) + QDir::separator());
    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbRefreshFolder")), Qt::LeftButton);
    QCOMPARE(table(w)->rowCount(), 1);
    QCOMPARE(sharedStore().value(QStringLiteral("logs_dir")).toString(), other);

    // A folder that does not exist gives an empty table.
    w.scanDirectory(m_logs + QStringLiteral("/missing"));
    QCOMPARE(table(w)->rowCount(), 0);
}

void TestViewerMainWindow::selectionFillsTheHeaderPanel()
{
    writeTestLog(m_logs, {QStringLiteral("A")}, {{0, {1}}}, 1);
    MainWindow w({});
    auto* panel = w.findChild<LogDescriptionWidget*>(QStringLiteral("logDescription"));
    QVERIFY(panel);
    table(w)->selectRow(0);
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(), QStringLiteral("Racer1 [GB-42]"));

    // The file rewritten after it was listed: the panel shows its error, nothing ends.
    const QString path = table(w)->item(0, 0)->data(Qt::UserRole).toString();
    QVERIFY(QFile::remove(path));
    writeRawArchive(path, {{"metadata.json", "{broken"}, {"data.json", "[]"}});
    table(w)->clearSelection();
    table(w)->selectRow(0);
    QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(),
             QStringLiteral("File is corrupted or unsupported"));
}

void TestViewerMainWindow::plotTabs()
{
    writeTestLog(m_logs, {QStringLiteral("A"), QStringLiteral("B")}, {{0, {1, 2}}, {100, {2, 3}}}, 1);
    MainWindow w({});
    auto* plots = w.findChild<QTabWidget*>(QStringLiteral("plots"));
    QCOMPARE(plots->count(), 1);
    QVERIFY(!plots->tabBar()->tabButton(0, QTabBar::RightSide));
    QVERIFY(!plots->tabBar()->tabButton(0, QTabBar::LeftSide));

    table(w)->selectRow(0);
    w.logOpened();
    w.logOpened();
    QTRY_COMPARE(plots->count(), 3);
    QCOMPARE(plots->currentIndex(), 2);
    QCOMPARE(plots->tabText(1), QStringLiteral("Dev12 (GB-42): 1"));
    QVERIFY(qobject_cast<PlotView*>(plots->widget(1)));

    // The browse tab keeps no close button after a move, and cannot be closed.
    plots->tabBar()->moveTab(0, 2);
    QVERIFY(!plots->tabBar()->tabButton(2, QTabBar::RightSide));
    w.closePlotTab(2);
    QCOMPARE(plots->count(), 3);
    w.closePlotTab(0);
    QCOMPARE(plots->count(), 2);
}

QTEST_MAIN(TestViewerMainWindow)
#include "tst_viewermainwindow.moc"
