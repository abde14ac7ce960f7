// Every page of both device tabs, filled from the fake BlueZ peer and a firmware list, at the
// sizes users have, with the application log open and closed: no widget is drawn below the
// room its own contents need, and no table column cuts its text.
#include "bluetoothdevicemodel.h"
#include "bluetoothfsrloggermodel.h"
#include "fakebluezfixture.h"
#include "filledpages.h"
#include "firmwaredownloader.h"
#include "httpsfixture.h"
#include "languages.h"
#include "mainwindow.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QHeaderView>
#include <QLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// Milliseconds, 60 seconds, for waits on the fake BlueZ peer, the HTTPS server and filled pages.
constexpr int kTimeout = 60000;

// Both addresses are registered with the fake peer in initTestCase; open() finds a device's row by
// them.
const QString kLimiter = QStringLiteral("C0:FF:EE:00:02:01");
const QString kFsrLogger = QStringLiteral("C0:FF:EE:00:02:03");

// Searches the layout and its nested layouts for a direct widget item; a widget placed without a
// layout is not found.
bool inLayout(const QLayout* layout, const QWidget* widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget || (item->layout() && inLayout(item->layout(), widget)))
            return true;
    }
    return false;
}

// Builds a slash path of object names, or class names for unnamed widgets, up to but not including
// the page whose parent is the stack: a label "lbl" in box "gb" gives "/gb/lbl". The page itself
// gives an empty path.
QString describe(const QWidget* widget)
{
    QString path;
    for (const QWidget* w = widget; w && !qobject_cast<const QStackedWidget*>(w->parentWidget()); w = w->parentWidget())
        path.prepend(QLatin1Char('/') + (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                                    : w->objectName()));
    return path;
}

// How many rows of a table a user sees whole, at the least: the firmware lists are short.
constexpr int kLeastWholeRows = 3;

// Cells (and header labels) of a table whose text does not fit the room they get: a column
// shows its texts on one line, only the last, stretched one wraps them; and a table shows a few
// whole rows.
QStringList cutCells(const QTableView* table)
{
    QStringList cut;
    const QAbstractItemModel* model = table->model();
    const QHeaderView* header = table->horizontalHeader();
    // A header label needs its text width plus the margin on both sides: a 60 px label with a 4 px
    // margin needs 68 px, so a 66 px section is reported.
    const int headerMargin = table->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int lastColumn = model->columnCount() - 1;
    for (int column = 0; column < model->columnCount(); ++column) {
        // Hidden columns and empty cells are skipped.
        if (table->isColumnHidden(column))
            continue;
        const QString label = model->headerData(column, Qt::Horizontal).toString();
        if (header->isVisible()
            && header->fontMetrics().horizontalAdvance(label) + 2 * headerMargin > header->sectionSize(column))
            cut << QStringLiteral("header \"%1\" in %2 px").arg(label).arg(header->sectionSize(column));
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, column);
            const QString text = index.data().toString();
            if (text.isEmpty())
                continue;
            // What the delegate needs within the cell's own width, wrapping only in the last column.
            QStyleOptionViewItem option;
            option.initFrom(table);
            option.font = table->font();
            // The cell's current rectangle is the room compared against the delegate's hint below.
            option.rect = table->visualRect(index);
            if (table->wordWrap() && column == lastColumn)
                option.features |= QStyleOptionViewItem::WrapText;
            const QSize need = table->itemDelegateForIndex(index)->sizeHint(option, index);
            if (need.width() > option.rect.width() || need.height() > option.rect.height())
                cut << QStringLiteral("\"%1\" needs %2x%3 in %4x%5")
                           .arg(text)
                           .arg(need.width())
                           .arg(need.height())
                           .arg(option.rect.width())
                           .arg(option.rect.height());
        }
    }
    // Only rows whose first-column rectangle lies fully inside the viewport count; 2 rows need
    // both whole, 10 rows need 3.
    int whole = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QRect shown = table->visualRect(model->index(row, 0));
        if (shown.top() >= 0 && shown.bottom() < table->viewport()->height())
            ++whole;
    }
    if (whole < std::min(static_cast<int>(model->rowCount()), kLeastWholeRows))
        cut << QStringLiteral("%1 of %2 rows shown whole").arg(whole).arg(model->rowCount());
    return cut;
}

// Widgets under root, placed by a layout and shown, that got less room than their contents
// need, and tables that cut their texts.
QStringList squashed(QWidget* root)
{
    // Checks the root and every visible descendant that its parent's layout places; a scroll
    // area's contents widget is held by the area, not by a layout, so it is skipped while the
    // widgets in its own layout are checked.
    QStringList problems;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : std::as_const(widgets)) {
        if (!w->isVisible())
            continue;
        const QWidget* parent = w->parentWidget();
        if (w != root && !(parent && parent->layout() && inLayout(parent->layout(), w)))
            continue;
        // A maximum below the hint is the form's choice (a button cut to its glyph).
        const QSize least = w->minimumSizeHint().boundedTo(w->maximumSize());
        // Height-for-width widgets, such as wrapping labels, need the height that their current
        // width requires.
        const int leastHeight = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : least.height();
        if (w->width() < least.width() || w->height() < leastHeight)
            problems << QStringLiteral("%1 is %2x%3, needs %4x%5")
                            .arg(describe(w))
                            .arg(w->width())
                            .arg(w->height())
                            .arg(least.width())
                            .arg(leastHeight);
        // Tables are also searched for cut cells, each report led by the table's path.
        if (auto* table = qobject_cast<QTableView*>(w)) {
            for (const QString& cell : cutCells(table))
                problems << describe(w) + QStringLiteral(": ") + cell;
        }
    }
    return problems;
}

// Posted layout requests run until nothing moves any more.
void settle()
{
    // A fixed five rounds, each sending pending layout requests and then other events; nothing
    // measures whether anything still moves.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

} // namespace

class TestPageSizes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyPageGetsItsRoom_data();
    void everyPageGetsItsRoom();

private:
    // Double-clicks the listed device; returns its tab once the device has sent its records.
    QWidget* open(const QString& address);
    // Every shown row's page at both sizes, with the log dock open and closed.
    void checkEveryPage(QWidget* tab);

    // The fake BlueZ peer, the HTTPS server that serves the firmware list, and the temporary home
    // and log directories live for the whole test case; the window is rebuilt for each data row.
    zyr::test::FakeBluez m_bluez;
    zyr::test::HttpsServer m_server;
    QTemporaryDir m_home;
    QTemporaryDir m_logs;
    TranslatorList m_translators;
    std::unique_ptr<MainWindow> m_window;
};

// The environment and test mode are set before the first QSettings use. The logs directory goes
// into the settings under an explicit organization and application. Two named devices are
// announced, the firmware list is served and its URL handed over, and the translators are built
// once.
void TestPageSizes::initTestCase()
{
    QVERIFY(m_home.isValid() && m_logs.isValid());
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter")).setValue(QStringLiteral("logs_dir"), m_logs.path());

    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    QVERIFY(!m_bluez.addDevice(QStringLiteral("limiter"), kLimiter, {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0201")}})
                 .isEmpty());
    QVERIFY(!m_bluez.addDevice(QStringLiteral("fsr_logger"), kFsrLogger, {{QStringLiteral("name"), QStringLiteral("ZYR-FSR-0203")}})
                 .isEmpty());
    QVERIFY2(m_server.start(true), qPrintable(m_server.errorString()));
    QVERIFY(!m_server.put(QStringLiteral("upd-fw.json"), zyr::test::firmwareListJson()).isEmpty());
    setFirmwareListUrlsForTesting({m_server.url(QStringLiteral("upd-fw.json"))});
    m_translators = setupTranslators();
}

void TestPageSizes::cleanupTestCase()
{
    // The last row's window is destroyed at the end of the test case.
    m_window.reset();
}

// Returns nullptr if the device never gets a ready row, the double-click opens no second tab, or
// the pages are not filled within the timeout.
QWidget* TestPageSizes::open(const QString& address)
{
    auto* table = m_window->findChild<QTableView*>(QStringLiteral("tableView"));
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(table->model());
    // In the limiter model the address is the last column, which tells the two lists apart.
    const bool limiters = proxy->sourceModel()->columnCount() == BluetoothDeviceModel::addressColumn + 1;
    const int addressColumn = limiters ? BluetoothDeviceModel::addressColumn : BluetoothFsrLoggerModel::addressColumn;
    const auto rowOf = [&] {
        for (int row = 0; row < proxy->rowCount(); ++row) {
            // The tab reads the advertised hardware when it binds the device.
            const QString hardware = limiters ? proxy->index(row, 16).data().toString() : QStringLiteral("any");
            // A row is ready once the address matches, column 1 no longer reads "Reading...",
            // column 2 has text and, for limiters, the hardware in column 16 is known and not
            // "0.0.0".
            if (proxy->index(row, addressColumn).data().toString() == address
                && proxy->index(row, 1).data().toString() != QStringLiteral("Reading...")
                && !proxy->index(row, 2).data().toString().isEmpty() && !hardware.isEmpty()
                && hardware != QStringLiteral("0.0.0"))
                return row;
        }
        return -1;
    };
    if (!QTest::qWaitFor([&] { return rowOf() >= 0; }, kTimeout))
        return nullptr;
    const QModelIndex index = proxy->index(rowOf(), 0);
    table->scrollTo(index);
    const QPoint centre = table->visualRect(index).center();
    // The single click selects the row; the double-click opens the device's tab next to the
    // scanner tab.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, centre);
    auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    QWidget* tab = tabs->count() > 1 ? tabs->currentWidget() : nullptr;
    if (!tab)
        return nullptr;
    // Every page filled: each shown row enabled, the user sets named.
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    const auto filled = [list] {
        for (int row = 0; row < list->count(); ++row) {
            if (!list->isRowHidden(row) && !(list->item(row)->flags() & Qt::ItemIsEnabled))
                return false;
        }
        // With fewer than 19 categories there is no user-set row to wait for.
        return list->count() < 19 || list->item(18)->text().startsWith(QStringLiteral("User mode"));
    };
    return QTest::qWaitFor(filled, kTimeout) ? tab : nullptr;
}

// Every shown category is checked with the dock open and closed, at each of the two sizes: 4
// passes. Each problem is led by its size, log state and category, as "1060x641, log open,
// \"<category>\": ...".
void TestPageSizes::checkEveryPage(QWidget* tab)
{
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    auto* stack = tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
    auto* dockAction = m_window->findChild<QAction*>(QStringLiteral("actionToggleApplicationLog"));
    auto* dock = m_window->findChild<QDockWidget*>(QStringLiteral("dockLog"));
    // The size the form is designed for, the same one the main window starts at.
    const QSize designed(1060, 641);
    QStringList problems;
    for (const bool dockOpen : {true, false}) {
        dockAction->setChecked(dockOpen);
        for (const QSize& size : {designed, QSize(1280, 720)}) {
            m_window->resize(size);
            settle();
            // After settling, the dock's visibility must follow the action.
            QCOMPARE(dock->isVisible(), dockOpen);
            for (int row = 0; row < list->count(); ++row) {
                if (list->isRowHidden(row))
                    continue;
                list->setCurrentRow(row);
                settle();
                // Category rows and stack pages share indices.
                QCOMPARE(stack->currentIndex(), row);
                for (const QString& problem : squashed(stack->currentWidget()))
                    problems << QStringLiteral("%1x%2, log %3, \"%4\": %5")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(dockOpen ? QStringLiteral("open") : QStringLiteral("closed"))
                                    .arg(list->item(row)->text(), problem);
            }
        }
    }
    // Every problem on a line of its own: QVERIFY2 cuts long messages.
    for (const QString& problem : std::as_const(problems))
        qWarning().noquote() << problem;
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 widgets or cells without their room").arg(problems.size())));
}

// Each row pairs a family mode with the device to open and the class of settings tab it must
// produce.
void TestPageSizes::everyPageGetsItsRoom_data()
{
    QTest::addColumn<int>("familyMode");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("tabClass");
    QTest::newRow("limiter") << int{MainWindow::limiterFamilyMode} << kLimiter << "LimiterSettingsWidget";
    QTest::newRow("FSR logger") << int{MainWindow::fsrLoggerFamilyMode} << kFsrLogger << "FsrLoggerSettingsWidget";
}

// The window is rebuilt because the family mode is read when it is built; logs and firmware tables
// are filled before the pages are measured, so tables hold real rows.
void TestPageSizes::everyPageGetsItsRoom()
{
    QFETCH(int, familyMode);
    QFETCH(QString, address);
    QFETCH(QString, tabClass);
    // The previous window goes first, so the settings written as it closes are in place before the
    // new family mode is set.
    m_window.reset();
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), familyMode);
    m_window = std::make_unique<MainWindow>(m_translators);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QWidget* tab = open(address);
    QVERIFY(tab);
    QCOMPARE(QString::fromLatin1(tab->metaObject()->className()), tabClass);
    QVERIFY(zyr::test::readLogsOnTheLoggerPage(tab, kTimeout));
    QVERIFY(zyr::test::firmwareTablesFilled(tab, kTimeout));
    checkEveryPage(tab);
}

// QTEST_MAIN builds a QApplication, which the widgets need.
QTEST_MAIN(TestPageSizes)
#include "tst_pagesizes.moc"
