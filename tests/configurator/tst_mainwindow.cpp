// The main window without devices: family mode, language box and translators, title,
// saved geometry, log console and E&xit. The scan has no bus to talk to here.
#include "bluetoothdevicemodel.h"
#include "bluetoothfsrloggermodel.h"
#include "builddate.h"
#include "languages.h"
#include "logging.h"
#include "mainwindow.h"
#include "progressbardelegate.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>

#include <memory>

namespace {

// Searches all descendants by object name and type, and returns nullptr when none matches.
template<typename T>
T *child(QObject *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

// The language that the translator's loaded catalogue declares.
QString languageOf(const std::shared_ptr<QTranslator> &translator)
{
    return translator->language();
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void familyMode_data();
    void familyMode();
    void familyChoiceIsSaved();
    void languageBox();
    void savedLanguageAppliedWhileBuilding_data();
    void savedLanguageAppliedWhileBuilding();
    void languageChange_data();
    void languageChange();
    void titleAndTexts();
    void buildDate_data();
    void buildDate();
    void geometryAndDockRestored();
    void consoleShowsLogLinesWhileTheWindowLives();
    void consoleKeepsTheNewestLines();
    void exitEndsTheEventLoop();
    void applicationIcons();

private:
    std::unique_ptr<MainWindow> makeWindow();

    // The translator list that setupTranslators built for the latest window; tests compare it by
    // pointer with window->translators(), and cleanup empties it.
    TranslatorList m_startup;
};

// After QTest has installed its own handler.
void TestMainWindow::initTestCase()
{
    // From here on, every line, including those of the window's code, uses the application's
    // format and goes to the window's console while one is registered.
    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    qInstallMessageHandler(logMessageHandler);
}

// Each test starts with empty settings, which live under the temporary home that main sets up.
void TestMainWindow::init()
{
    QSettings().clear();
}

// Translators and settings are dropped so that a saved language, family or geometry does not reach
// the next test.
void TestMainWindow::cleanup()
{
    m_startup.clear();
    QSettings().clear();
}

// Translators are built first and kept in m_startup, so tests can tell whether the window kept
// them or replaced them while it was built.
std::unique_ptr<MainWindow> TestMainWindow::makeWindow()
{
    m_startup = setupTranslators();
    return std::make_unique<MainWindow>(m_startup);
}

// Only the value 2 selects the FSR logger list; no value, 0, 1, out-of-range numbers and text all
// give the limiter list.
void TestMainWindow::familyMode_data()
{
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<bool>("fsrLoggers");

    QTest::newRow("nothing saved") << QVariant() << false;
    QTest::newRow("0") << QVariant(0) << false;
    QTest::newRow("1") << QVariant(1) << false;
    QTest::newRow("2") << QVariant(2) << true;
    QTest::newRow("7") << QVariant(7) << false;
    QTest::newRow("-2") << QVariant(-2) << false;
    QTest::newRow("text") << QVariant(QStringLiteral("fsr")) << false;
}

// The saved family picks the source model behind the proxy, the checked menu action and the
// column-4 delegate, all in agreement.
void TestMainWindow::familyMode()
{
    QFETCH(QVariant, saved);
    QFETCH(bool, fsrLoggers);
    // An invalid QVariant row leaves the key unset.
    if (saved.isValid())
        QSettings().setValue(QStringLiteral("devicesFamilyMode"), saved);

    const auto window = makeWindow();
    auto *table = child<QTableView>(window.get(), "tableView");
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    QVERIFY(proxy != nullptr);
    QAbstractItemModel *source = proxy->sourceModel();
    // Exactly one of the two model types must sit behind the proxy.
    QCOMPARE(qobject_cast<BluetoothFsrLoggerModel *>(source) != nullptr, fsrLoggers);
    QCOMPARE(qobject_cast<BluetoothDeviceModel *>(source) != nullptr, !fsrLoggers);
    QCOMPARE(child<QAction>(window.get(), "actionLimiter")->isChecked(), !fsrLoggers);
    QCOMPARE(child<QAction>(window.get(), "actionFsr_Logger")->isChecked(), fsrLoggers);
    // The battery bar belongs to the limiter list only.
    QCOMPARE(qobject_cast<ProgressBarDelegate *>(table->itemDelegateForColumn(4)) != nullptr, !fsrLoggers);
    // Reading is not choosing: the saved value stays as it was.
    QCOMPARE(QSettings().value(QStringLiteral("devicesFamilyMode")), saved);
}

// Starting from the unknown value 7, so the limiter list is shown. Choosing FSR logger writes 2,
// swaps the model and removes the column-4 delegate; choosing Limiter writes 1 and brings the
// progress bar delegate back.
void TestMainWindow::familyChoiceIsSaved()
{
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), 7);
    const auto window = makeWindow();
    auto *table = child<QTableView>(window.get(), "tableView");
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    auto *limiter = child<QAction>(window.get(), "actionLimiter");
    auto *fsrLogger = child<QAction>(window.get(), "actionFsr_Logger");

    fsrLogger->trigger();
    QCOMPARE(QSettings().value(QStringLiteral("devicesFamilyMode")).toInt(), 2);
    QVERIFY(qobject_cast<BluetoothFsrLoggerModel *>(proxy->sourceModel()) != nullptr);
    QVERIFY(fsrLogger->isChecked() && !limiter->isChecked());
    // In the FSR logger list, column 4 has no delegate of its own.
    QCOMPARE(table->itemDelegateForColumn(4), nullptr);

    limiter->trigger();
    QCOMPARE(QSettings().value(QStringLiteral("devicesFamilyMode")).toInt(), 1);
    QVERIFY(qobject_cast<BluetoothDeviceModel *>(proxy->sourceModel()) != nullptr);
    QVERIFY(limiter->isChecked() && !fsrLogger->isChecked());
    QVERIFY(qobject_cast<ProgressBarDelegate *>(table->itemDelegateForColumn(4)) != nullptr);

    // The same choice again keeps the single check.
    limiter->trigger();
    QVERIFY(limiter->isChecked() && !fsrLogger->isChecked());
}

// The box sits in the menu bar's top-right corner, shows all 11 languages without scrolling, names
// each in its own language with an icon, and keeps its codes in the order of languageCodes().
void TestMainWindow::languageBox()
{
    const auto window = makeWindow();
    auto *box = child<QComboBox>(window.get(), "languageBox");
    QVERIFY(box != nullptr);
    QCOMPARE(window->menuBar()->cornerWidget(Qt::TopRightCorner), box);
    QCOMPARE(box->count(), 11);
    QCOMPARE(box->maxVisibleItems(), 11);

    const QStringList names{QStringLiteral("English"),  QStringLiteral("Русский"),  QStringLiteral("Deutsch"),
                            QStringLiteral("中國人"),   QStringLiteral("Italiano"), QStringLiteral("Français"),
                            QStringLiteral("Español"),  QStringLiteral("Română"),   QStringLiteral("Polski"),
                            QStringLiteral("日本語"),   QStringLiteral("Čeština")};
    const QStringList codes = languageCodes();
    for (int i = 0; i < box->count(); ++i) {
        QCOMPARE(box->itemText(i), names.at(i));
        QCOMPARE(box->itemData(i).toString(), codes.at(i));
        QVERIFY2(!box->itemIcon(i).isNull(), qPrintable(codes.at(i)));
    }
    // With nothing saved, English at index 0 is current.
    QCOMPARE(box->currentIndex(), 0);
    // The popup must be wide enough for the box's own hint plus a scroll bar.
    QVERIFY(box->view()->minimumWidth()
            >= box->sizeHint().width() + box->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
}

// "zh" is not one of the codes, so the box stays on English and the start-up translators stay as
// they were.
void TestMainWindow::savedLanguageAppliedWhileBuilding_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("changed");

    QTest::newRow("de") << "de" << "Deutsch" << true;
    QTest::newRow("zh_TW") << "zh_TW" << "中國人" << true;
    QTest::newRow("en") << "en" << "English" << false;
    QTest::newRow("zh, not a language") << "zh" << "English" << false;
}

// A saved language is applied while the window is built. When it differs from English, the window
// holds a new pair, application catalogue first; otherwise it keeps the start-up pair, Qt
// catalogue first. The saved value is never rewritten.
void TestMainWindow::savedLanguageAppliedWhileBuilding()
{
    QFETCH(QString, saved);
    QFETCH(QString, shown);
    QFETCH(bool, changed);
    QSettings().setValue(QStringLiteral("language"), saved);

    const auto window = makeWindow();
    QCOMPARE(child<QComboBox>(window.get(), "languageBox")->currentText(), shown);
    const TranslatorList &list = window->translators();
    QCOMPARE(list.size(), size_t(2));
    if (changed) {
        // Rebuilt by the language box: application translator first, then Qt's.
        QVERIFY(list.front() != m_startup.back() && list.back() != m_startup.front());
        QCOMPARE(list.front()->filePath(), QStringLiteral(":/ts/app_%1.qm").arg(saved));
        QCOMPARE(languageOf(list.front()), saved);
        // Only the file name is checked, because the directory of Qt's catalogues depends on the
        // installation.
        QVERIFY(list.back()->filePath().endsWith(QStringLiteral("/qtbase_%1.qm").arg(saved)));
    } else {
        // The start-up list as main built it: Qt translator first.
        QVERIFY(list.front() == m_startup.front() && list.back() == m_startup.back());
        QCOMPARE(list.back()->filePath(), QStringLiteral(":/ts/app_en.qm"));
    }
    QCOMPARE(QSettings().value(QStringLiteral("language")).toString(), saved);
}

// Each row gives the name to choose, its code, the Qt catalogue that must be loaded and Qt's
// "Cancel" text in that language.
void TestMainWindow::languageChange_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("qtFile");
    QTest::addColumn<QString>("cancel");

    QTest::newRow("Polski") << "Polski" << "pl" << "qtbase_pl.qm" << "Anuluj";
    QTest::newRow("Deutsch") << "Deutsch" << "de" << "qtbase_de.qm" << "Abbrechen";
    // Qt has no Romanian texts of its own: its English catalogue stands in.
    QTest::newRow("Română") << "Română" << "ro" << "qtbase_en.qm" << "Cancel";
}

// Choosing a name in the box must swap both translators, install them, save the code and leave the
// title and the console's text in place; going back to index 0 must restore English and save "en".
void TestMainWindow::languageChange()
{
    QFETCH(QString, name);
    QFETCH(QString, code);
    QFETCH(QString, qtFile);
    QFETCH(QString, cancel);

    const auto window = makeWindow();
    const QString title = window->windowTitle();
    auto *console = child<QPlainTextEdit>(window.get(), "logConsole");
    console->appendPlainText(QStringLiteral("kept across the change"));
    auto *tabs = child<QTabWidget>(window.get(), "tabWidget");

    auto *box = child<QComboBox>(window.get(), "languageBox");
    // The checks below run right after this call, so the change must take place synchronously when
    // the index changes.
    box->setCurrentIndex(box->findText(name));

    const TranslatorList &list = window->translators();
    QCOMPARE(list.size(), size_t(2));
    QCOMPARE(list.front()->filePath(), QStringLiteral(":/ts/app_%1.qm").arg(code));
    QVERIFY2(list.back()->filePath().endsWith(QLatin1Char('/') + qtFile), qPrintable(list.back()->filePath()));
    // Both installed, Qt's own texts in the new language.
    QCOMPARE(QCoreApplication::translate("QProgressDialog", "Cancel"), cancel);
    QCOMPARE(QSettings().value(QStringLiteral("language")).toString(), code);

    // The form's texts are set again; nothing else is touched.
    QCOMPARE(tabs->tabText(0), QStringLiteral("Scanner"));
    QCOMPARE(window->windowTitle(), title);
    QVERIFY(console->toPlainText().contains(QStringLiteral("kept across the change")));

    // Back to English: the start-up language's translators are gone from the application.
    box->setCurrentIndex(0);
    QCOMPARE(QCoreApplication::translate("QProgressDialog", "Cancel"), QStringLiteral("Cancel"));
    QCOMPARE(QSettings().value(QStringLiteral("language")).toString(), QStringLiteral("en"));
}

// The title is built from the application name, version and organization that main sets, with a
// month abbreviation and an unpadded day in parentheses; 1060x641 is the size the form is designed
// for.
void TestMainWindow::titleAndTexts()
{
    const auto window = makeWindow();
    const QRegularExpression title(
        QStringLiteral("^Quarvel  v 26\\.2 \\((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([1-9]|[12]\\d|3[01]) \\d{4}\\)"
                       "  \\[ZYRRacing\\]$"));
    QVERIFY2(title.match(window->windowTitle()).hasMatch(), qPrintable(window->windowTitle()));
    QCOMPARE(window->size(), QSize(1060, 641));

    auto *tabs = child<QTabWidget>(window.get(), "tabWidget");
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Scanner"));
    QVERIFY(tabs->tabsClosable());
    // The scanner tab cannot be closed: its close button has no size.
    QWidget *close = tabs->tabBar()->tabButton(0, QTabBar::RightSide);
    // The tab bar may give no close button at all, or one of size zero.
    QVERIFY(close == nullptr || close->size().isEmpty());

    const QStringList menus{QStringLiteral("&File"), QStringLiteral("Tools"), QStringLiteral("Devices family")};
    QStringList shown;
    for (QAction *action : window->menuBar()->actions())
        shown << action->text();
    QCOMPARE(shown, menus);
    QCOMPARE(child<QAction>(window.get(), "actionAbout")->shortcut(), QKeySequence(QStringLiteral("Alt+O")));
}

// The text uses the compiler's date format: a single-digit day padded with a blank loses the
// blank, and a two-digit day is kept as it is.
void TestMainWindow::buildDate_data()
{
    QTest::addColumn<QByteArray>("compilerDate");
    QTest::addColumn<QString>("shown");
    QTest::newRow("day padded with a blank") << QByteArray("Dec  4 2026") << "Dec 4 2026";
    QTest::newRow("two-digit day") << QByteArray("Oct 20 2026") << "Oct 20 2026";
}

void TestMainWindow::buildDate()
{
    QFETCH(QByteArray, compilerDate);
    QFETCH(QString, shown);
    QCOMPARE(buildDateText(compilerDate.constData()), shown);
}

// The first window is destroyed at the end of the inner block, and that must write its geometry
// and dock state to settings. A second window must come back at 700x500 with the dock hidden, and
// checking the toggle again must show the dock.
void TestMainWindow::geometryAndDockRestored()
{
    {
        const auto window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->resize(700, 500);
        // Unchecking the toggle hides the dock at once.
        child<QAction>(window.get(), "actionToggleApplicationLog")->setChecked(false);
        QVERIFY(!child<QDockWidget>(window.get(), "dockLog")->isVisible());
    }
    QVERIFY(!QSettings().value(QStringLiteral("geometry")).toByteArray().isEmpty());
    QVERIFY(!QSettings().value(QStringLiteral("state")).toByteArray().isEmpty());

    const auto window = makeWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->size(), QSize(700, 500));
    auto *toggle = child<QAction>(window.get(), "actionToggleApplicationLog");
    QVERIFY(!child<QDockWidget>(window.get(), "dockLog")->isVisible());
    // Set from the dock once the window has settled.
    toggle->setChecked(true);
    QTRY_VERIFY(child<QDockWidget>(window.get(), "dockLog")->isVisible());
}

// While the window lives, its console is the log sink and sits in the dock's contents; destroying
// the window clears the sink. The font must be monospaced in its real advances, not by Qt's flag.
void TestMainWindow::consoleShowsLogLinesWhileTheWindowLives()
{
    auto window = makeWindow();
    auto *console = child<QPlainTextEdit>(window.get(), "logConsole");
    QCOMPARE(logSinkTextEdit(), console);
    QCOMPARE(console->parent(), child<QWidget>(window.get(), "dockWidgetContents"));
    // Monospaced as the user sees it: narrow and wide characters take the same room. fontconfig
    // lists some monospaced faces (Noto Sans Mono) without a spacing, and Qt's fixedPitch() then
    // says no for them.
    const QFontMetricsF metrics(console->font());
    const qreal width = metrics.horizontalAdvance(QLatin1Char('M'));
    QVERIFY(width > 0);
    // Each of these characters must have the same advance as 'M', within qFuzzyCompare.
    for (const QChar character : QStringLiteral("ilm.W0123456789")) {
        const qreal advance = metrics.horizontalAdvance(character);
        QVERIFY2(qFuzzyCompare(advance, width),
                 qPrintable(QStringLiteral("'%1' is %2 px wide and 'M' %3 px in %4")
                                .arg(character)
                                .arg(advance)
                                .arg(width)
                                .arg(QFontInfo(console->font()).family())));
    }
    // A GUI-thread line shows its category in braces right away.
    qCDebug(ui) << "into the console";
    QVERIFY(console->toPlainText().contains(QStringLiteral("{ui}")));
    QVERIFY(console->toPlainText().contains(QStringLiteral(" - into the console")));
    window.reset();
    QCOMPARE(logSinkTextEdit(), nullptr);
}

// Logs logConsoleLines + 100 lines. With N for logConsoleLines, the console keeps N blocks, the
// last ending in "line N+99", and the numbers found going backwards must fall by one at each step.
void TestMainWindow::consoleKeepsTheNewestLines()
{
    const auto window = makeWindow();
    auto *console = child<QPlainTextEdit>(window.get(), "logConsole");
    const int lines = MainWindow::logConsoleLines + 100;
    for (int line = 0; line < lines; ++line)
        qDebug("line %d", line);
    QCOMPARE(console->blockCount(), MainWindow::logConsoleLines);
    QVERIFY(console->document()->lastBlock().text().endsWith(QStringLiteral(" - line %1").arg(lines - 1)));
    // The scanner's thread may log while these lines go in, and its lines take room like any
    // other: the lines of this test that are kept are its newest, without a gap.
    const QRegularExpression ownLine(QStringLiteral(" - line (\\d+)$"));
    int next = lines - 1;
    for (QTextBlock block = console->document()->lastBlock(); block.isValid(); block = block.previous()) {
        const QRegularExpressionMatch match = ownLine.match(block.text());
        // Blocks from other sources, such as the scanner's thread, are skipped and break no
        // sequence.
        if (!match.hasMatch())
            continue;
        QVERIFY2(match.captured(1).toInt() == next, qPrintable(block.text()));
        --next;
    }
}

// singleShot(0) queues the trigger to run inside exec(), and exec() returns only when something
// quits the loop; the exit code must be 0.
void TestMainWindow::exitEndsTheEventLoop()
{
    const auto window = makeWindow();
    window->show();
    // Capturing window by reference is fine here: exec() returns before this function, and so
    // before window ends.
    QTimer::singleShot(0, window.get(), [&window] { child<QAction>(window.get(), "actionE_xit")->trigger(); });
    QCOMPARE(QApplication::exec(), 0);
}

// Each icon resource must be square at its named size and have an alpha channel.
void TestMainWindow::applicationIcons()
{
    for (const int size : {64, 128, 256, 512}) {
        const QImage icon(QStringLiteral(":/appicon-%1.png").arg(size));
        QCOMPARE(icon.size(), QSize(size, size));
        QVERIFY(icon.hasAlphaChannel());
    }
}

int main(int argc, char *argv[])
{
    // Settings and the system bus go to places of this test only.
    QTemporaryDir home;
    // The environment is set before QApplication so that settings and standard paths use the
    // temporary home; home lives until qExec returns.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    // The system bus points at a socket that does not exist, so the scan finds no bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.path() + QStringLiteral("/no_bus")).toUtf8());
    qputenv("LC_ALL", "en_US.UTF-8");
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    // Name, version and organization make up the window title and decide where QSettings stores
    // its values.
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setApplicationVersion(QStringLiteral("26.2"));
    QApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
