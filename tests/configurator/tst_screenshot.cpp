// The main window on a 1280x720 display, scanning the fake BlueZ peer's virtual devices.
// Checks what a user sees there: the window on the screen with its log dock and status bar,
// pages that are filled, the password dialog after a drop, a terminal refusing a send. Writes
// screenshots of each.
#include "bluetoothdevicemodel.h"
#include "fakebluezfixture.h"
#include "filledpages.h"
#include "firmwaredownloader.h"
#include "httpsfixture.h"
#include "languages.h"
#include "limiterdevice.h"
#include "limitersettingswidget.h"
#include "logging.h"
#include "mainwindow.h"
#include "passworddialogdriver.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Two virtual limiters and one logger are registered once with the fake BlueZ peer in
// initTestCase, and that peer serves every later test, each of which builds its own MainWindow.
// Most tests get theirs from limiterWindow, which waits until both limiters are listed and
// decoded, and then use open to double-click a row and obtain its settings tab. Every check of
// what is drawn goes through save, which grabs the whole screen, and every layout check goes
// through offScreen, which returns an empty string when all fits. scanWait (60 s) bounds nearly
// every wait on the peer.
constexpr int scanWait = 60000;

// The environment variable wins when it is non-empty; when it is unset or set to an empty value,
// the path compiled in under the same macro name is used.
QString screenshotDir()
{
    const QString fromEnv = qEnvironmentVariable("ZYR_SCREENSHOT_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(ZYR_SCREENSHOT_DIR) : fromEnv;
}

// Every listed row has its advertised state decoded (the user name column is filled).
bool rowsDecoded(const QAbstractItemModel &model, int rows)
{
    // Any row count other than rows, more or fewer, fails at once, so callers wait for exactly the
    // expected set of devices.
    if (model.rowCount() != rows)
        return false;
    for (int row = 0; row < rows; ++row) {
        // Column 2 is read through the proxy, and an empty string, including the empty string from
        // an invalid index, counts as not yet decoded.
        if (model.index(row, 2).data().toString().isEmpty())
            return false;
    }
    return true;
}

// Where a widget is on the screen.
QRect screenRect(const QWidget *widget)
{
    // The top-left corner mapped to global coordinates plus the widget's own size gives the client
    // area on screen, without any frame.
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The window, its log dock and its status bar lie whole on the screen.
QString offScreen(const MainWindow &window)
{
    // availableGeometry leaves out screen areas reserved by the window system, so a window that
    // fits the raw 1280x720 may still fail here.
    const QRect screen = window.screen()->availableGeometry();
    // Parts are checked in this order, and only the first failing part is reported.
    const QWidget *parts[] = {&window, window.findChild<QDockWidget *>(QStringLiteral("dockLog")), window.statusBar()};
    for (const QWidget *part : parts) {
        // The window is measured with its frame, so title bar and borders must fit too, while the
        // dock and status bar are measured by their client areas.
        const QRect where = part == &window ? window.frameGeometry() : screenRect(part);
        // A hidden part fails even when its rectangle lies inside; for example, a frame at 0,0 of
        // 1290x730 on a 1280x720 area gives "… at 0,0 1290x730 is not within the screen 1280x720",
        // with the part's objectName in front.
        if (!part->isVisible() || !screen.contains(where))
            return QStringLiteral("%1 at %2,%3 %4x%5 is not within the screen %6x%7")
                .arg(part->objectName())
                .arg(where.x())
                .arg(where.y())
                .arg(where.width())
                .arg(where.height())
                .arg(screen.width())
                .arg(screen.height());
    }
    // Empty means every part is visible and inside; callers use isEmpty as the verdict and print
    // the text otherwise.
    return {};
}

// Every seventh pixel in both directions is compared with the top-left one, returning at the first
// difference; on 1280x720 that is at most 183 by 103 samples, and a grab of a single flat colour,
// such as an undrawn black screen, returns false.
bool hasSeveralColours(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

} // namespace

// Each private slot runs as one test, in declaration order, and all of them share the one fake
// peer m_bluez, so a device added or a fault set by one test is still there for the next unless
// that test undoes it.
class TestScreenshot : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mainWindowListsTheVirtualDevices();
    void limiterTab();
    void protectedLimiterAfterADropDuringThePrompt();
    void terminalRefusesASend();
    void loggerAndFirmwarePagesWithData();
    void wrongPasswordIsSaid();
    void terminalCommandTheDeviceRefuses();

private:
    // Returns the written path, or an empty string when the folder cannot be made, the PNG cannot
    // be written or the grab shows one colour, so one isEmpty check covers all three.
    QString save(const QString &name);
    // A shown main window with the limiter list, every limiter decoded.
    std::unique_ptr<MainWindow> limiterWindow();
    // Double-clicks the limiter of this name; returns its tab.
    LimiterSettingsWidget *open(MainWindow &window, const QString &name);

    // Started once by initTestCase; it keeps the three devices for the whole run.
    zyr::test::FakeBluez m_bluez;
};

// The application's own log pattern and handler make the test's output read like the
// configurator's log.
void TestScreenshot::initTestCase()
{
    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    qInstallMessageHandler(logMessageHandler);
    // A skip in initTestCase skips every test, since all of them grab a real screen, which the xcb
    // platform provides under xvfb.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (run under xvfb-run)");
    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    // addDevice yields an empty string on failure; this lambda turns that into a bool, and
    // lastError supplies the reason.
    const auto device = [this](const QString &type, const QString &address, const QJsonObject &options) {
        return !m_bluez.addDevice(type, address, options).isEmpty();
    };
    // Limiter without a password; its battery of 87.5 is later expected as 87 in the battery
    // column.
    QVERIFY2(device(QStringLiteral("limiter"), QStringLiteral("C0:FF:EE:00:00:01"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0001")},
                     {QStringLiteral("adv_state"),
                      QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Jane Racer")},
                                  {QStringLiteral("reg_number"), 12},
                                  {QStringLiteral("battery"), 87.5}}}}),
             qPrintable(m_bluez.lastError()));
    // The only limiter with a password, 1234, which the dialog tests give, withhold or first get
    // wrong.
    QVERIFY2(device(QStringLiteral("limiter"), QStringLiteral("C0:FF:EE:00:00:02"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0002")},
                     {QStringLiteral("password"), QStringLiteral("1234")},
                     {QStringLiteral("adv_state"),
                      QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Max Power")},
                                  {QStringLiteral("reg_number"), 77},
                                  {QStringLiteral("battery"), 42},
                                  {QStringLiteral("limit_set"), 7}}}}),
             qPrintable(m_bluez.lastError()));
    // The logger is listed only after switching to the logger family in
    // mainWindowListsTheVirtualDevices.
    QVERIFY2(device(QStringLiteral("fsr_logger"), QStringLiteral("C0:FF:EE:00:00:03"),
                    {{QStringLiteral("name"), QStringLiteral("ZYR-FSR-0003")}}),
             qPrintable(m_bluez.lastError()));
}

QString TestScreenshot::save(const QString &name)
{
    QTest::qWait(500); // let the window system draw what was just shown
    // Window 0 grabs the whole screen, so popups and dialogs that are their own top-level windows
    // are in the picture as well.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const QString path = QDir(screenshotDir()).filePath(name);
    // mkpath also succeeds when the folder already exists, so this runs on every call.
    if (!QDir().mkpath(screenshotDir()) || !shot.save(path, "PNG"))
        return {};
    qInfo().noquote() << "screenshot:" << path;
    // A one-colour image is still written to disk, but the empty return makes the caller's check
    // fail.
    return hasSeveralColours(shot.toImage()) ? path : QString();
}

void TestScreenshot::mainWindowListsTheVirtualDevices()
{
    // Written before the window is built so it starts with the same value limiterWindow uses, and
    // the list below then holds the two limiters.
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), 1);
    const TranslatorList translators = setupTranslators();
    const auto window = std::make_unique<MainWindow>(translators);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    auto *table = window->findChild<QTableView *>(QStringLiteral("tableView"));
    // Indices below are proxy rows, so the sort on the next lines decides which device is row 0.
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    QTRY_VERIFY_WITH_TIMEOUT(rowsDecoded(*proxy, 2), scanWait);
    // Discovery order can vary; sorting by name ascending pins ZYR-LIM-0001 to row 0.
    table->sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(proxy->index(0, 0).data().toString(), QStringLiteral("ZYR-LIM-0001"));
    QCOMPARE(proxy->index(1, 0).data().toString(), QStringLiteral("ZYR-LIM-0002"));
    QCOMPARE(proxy->index(0, 2).data().toString(), QStringLiteral("Jane Racer"));
    // The device sends its state in turns; the battery comes with another packet than the name.
    QTRY_COMPARE_WITH_TIMEOUT(proxy->index(0, BluetoothDeviceModel::batteryColumn).data().toInt(), 87, scanWait);
    QTRY_COMPARE_WITH_TIMEOUT(proxy->index(1, BluetoothDeviceModel::batteryColumn).data().toInt(), 42, scanWait);

    auto *box = window->findChild<QComboBox *>(QStringLiteral("languageBox"));
    // The popup is its own window, which the full-screen grab in save catches; hiding it
    // afterwards keeps it from covering the next screenshot.
    box->showPopup();
    QTRY_VERIFY(box->view()->isVisible());
    QVERIFY(!save(QStringLiteral("mainwindow-limiters-language-box.png")).isEmpty());
    box->hidePopup();

    // Switching family replaces the list, which must then hold the logger alone.
    window->findChild<QAction *>(QStringLiteral("actionFsr_Logger"))->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(rowsDecoded(*proxy, 1), scanWait);
    QCOMPARE(proxy->index(0, 0).data().toString(), QStringLiteral("ZYR-FSR-0003"));
    QVERIFY(!save(QStringLiteral("mainwindow-fsr-loggers.png")).isEmpty());
}

// Gives null when the window is never exposed or the list does not settle within scanWait, so
// callers only QVERIFY the pointer.
std::unique_ptr<MainWindow> TestScreenshot::limiterWindow()
{
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), 1);
    auto window = std::make_unique<MainWindow>(setupTranslators());
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return {};
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(window->findChild<QTableView *>(QStringLiteral("tableView"))->model());
    const bool listed = QTest::qWaitFor(
        [proxy] {
            if (!rowsDecoded(*proxy, 2))
                return false;
            for (int row = 0; row < 2; ++row) {
                // A row that still shows "Reading..." in column 1 is not yet ready, even if its
                // user name is already decoded.
                if (proxy->index(row, 1).data().toString() == QStringLiteral("Reading..."))
                    return false;
            }
            return true;
        },
        scanWait);
    // std::move lets the unique_ptr be moved into the conditional expression, which a plain named
    // operand would try to copy.
    return listed ? std::move(window) : nullptr;
}

// A single click selects the row before the double-click; the return is whatever page the tab
// widget shows right after, cast to LimiterSettingsWidget, and null when no row has this name.
LimiterSettingsWidget *TestScreenshot::open(MainWindow &window, const QString &name)
{
    auto *table = window.findChild<QTableView *>(QStringLiteral("tableView"));
    auto *proxy = qobject_cast<QSortFilterProxyModel *>(table->model());
    for (int row = 0; row < proxy->rowCount(); ++row) {
        if (proxy->index(row, 0).data().toString() != name)
            continue;
        // visualRect gives viewport coordinates, which is why the clicks go to the viewport and
        // not the table.
        const QPoint centre = table->visualRect(proxy->index(row, 0)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, centre);
        return qobject_cast<LimiterSettingsWidget *>(window.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->currentWidget());
    }
    return nullptr;
}

void TestScreenshot::limiterTab()
{
    const auto window = limiterWindow();
    QVERIFY(window);
    // Checked before any tab is opened, and again after each change of page below.
    QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0001"));
    QVERIFY(tab);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    // The tests wait for the label of list item 18 to begin with "User mode" before they rely on
    // the pages.
    QTRY_VERIFY_WITH_TIMEOUT(list->item(18)->text().startsWith(QStringLiteral("User mode")), scanWait);
    auto *stack = tab->findChild<QStackedWidget *>(QStringLiteral("swSettingsPage"));
    // The virtual limiter sends telemetry frames: the page shows them.
    QTRY_COMPARE_WITH_TIMEOUT(stack->currentWidget()->findChild<QLabel *>(QStringLiteral("lblConnection"))->text(),
                              QStringLiteral("Services discovered"), scanWait);
    // "..." is the label's text until a voltage arrives.
    QTRY_VERIFY_WITH_TIMEOUT(stack->currentWidget()->findChild<QLabel *>(QStringLiteral("lblVoltage"))->text()
                                 != QStringLiteral("..."),
                             scanWait);
    QVERIFY(!save(QStringLiteral("limiter-tab-telemetry.png")).isEmpty());
    QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));

    // Every page of the tab keeps the window on the screen, and what it shows is drawn.
    const struct {
        // row is the category to select, file the screenshot to write, and field the line edit
        // that must be visible and not empty on that page.
        int row;
        const char *file;
        const char *field;
    } pages[] = {
        {LimiterSettingsWidget::firstUserSetRow, "limiter-tab-user-set.png", "leSettingsName"},
        {LimiterSettingsWidget::commonRow, "limiter-tab-common.png", "leUserName"},
    };
    for (const auto &page : pages) {
        list->setCurrentRow(page.row);
        QVERIFY(!save(QString::fromLatin1(page.file)).isEmpty());
        QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));
        auto *field = stack->currentWidget()->findChild<QLineEdit *>(QLatin1String(page.field));
        QVERIFY(field);
        QVERIFY(!field->text().isEmpty());
        QVERIFY(field->isVisible());
        // grab() renders just the page widget, so a page left blank fails here even when the rest
        // of the screen is drawn.
        QVERIFY(hasSeveralColours(stack->currentWidget()->grab().toImage()));
    }
    // Every row, including the pages that get no screenshot, must keep the window, dock and status
    // bar on the screen.
    for (int row = 0; row < list->count(); ++row) {
        list->setCurrentRow(row);
        QVERIFY2(offScreen(*window).isEmpty(), qPrintable(QStringLiteral("row %1: ").arg(row) + offScreen(*window)));
    }

    // A save says under the pages what the device took.
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    // Saving from the common page must produce a lblWrites message naming common settings.
    tab->findChild<QPushButton *>(QStringLiteral("pbSaveSettings"))->click();
    auto *writes = tab->findChild<QLabel *>(QStringLiteral("lblWrites"));
    QTRY_COMPARE_WITH_TIMEOUT(writes->text(), QStringLiteral("Written to the device: common settings."), scanWait);
    QVERIFY(writes->isVisible());
    QVERIFY(!save(QStringLiteral("limiter-tab-saved.png")).isEmpty());
    window->close();
}

void TestScreenshot::protectedLimiterAfterADropDuringThePrompt()
{
    const auto window = limiterWindow();
    QVERIFY(window);
    // Created only after open, since the device exists only once its tab does; the lambda below
    // tolerates it being null until then.
    std::unique_ptr<QSignalSpy> requests;
    bool shotOfTheDialog = false;
    // With password 1234, the first lambda drops the protected limiter's link, and the second is
    // polled, returning false until at least two authorizationRequired signals were seen, then
    // taking the screenshot.
    zyr::test::PasswordDialogDriver driver({{QStringLiteral("1234"),
                                             [this] { QVERIFY(m_bluez.dropLink(QStringLiteral("C0:FF:EE:00:00:02"))); },
                                             [&] {
                                                 // Two requests mean the prompt came again after the
                                                 // link was lost and restored.
                                                 if (!requests || requests->size() < 2)
                                                     return false;
                                                 // The dialog over the tab once the link is back.
                                                 shotOfTheDialog = !save(QStringLiteral("protected-limiter-prompt-after-drop.png")).isEmpty();
                                                 return true;
                                             }}});
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0002"));
    QVERIFY(tab);
    requests = std::make_unique<QSignalSpy>(tab->device().get(), &LimiterDevice::authorizationRequired);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), scanWait);
    QVERIFY(shotOfTheDialog);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(18)->text().startsWith(QStringLiteral("User mode")), scanWait);
    QTRY_COMPARE_WITH_TIMEOUT(tab->findChild<QLabel *>(QStringLiteral("lblStatus"))->text(), QStringLiteral("Race"), scanWait);
    // Two authorization requests, yet the dialog was shown only once.
    QCOMPARE(driver.shown(), 1);
    QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    QVERIFY(!save(QStringLiteral("protected-limiter-after-drop.png")).isEmpty());
    QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));
    window->close();
}

void TestScreenshot::terminalRefusesASend()
{
    const auto window = limiterWindow();
    QVERIFY(window);
    // The password is not given: the device takes no command.
    zyr::test::PasswordDialogDriver driver({zyr::test::PasswordDialogDriver::cancel()});
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0002"));
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), scanWait);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    list->setCurrentRow(LimiterSettingsWidget::terminalRow);
    auto *command = tab->findChild<QLineEdit *>(QStringLiteral("leCommand"));
    QTest::keyClicks(command, QStringLiteral("ver"));
    QTest::keyClick(command, Qt::Key_Return);
    // A refused command stays in the field, and unlike a device-side refusal nothing is echoed
    // with " > ".
    QCOMPARE(command->text(), QStringLiteral("ver"));
    QCOMPARE(tab->findChild<QPlainTextEdit *>(QStringLiteral("ptConsole"))->toPlainText(),
             QStringLiteral(" ! Not sent: the device is waiting for its password."));
    QVERIFY(!save(QStringLiteral("terminal-refuses-send.png")).isEmpty());
    QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));
    window->close();
}

// The pages that show what came from outside the records, filled, at the window's designed size
// and as large as the screen, with the application log open.
void TestScreenshot::loggerAndFirmwarePagesWithData()
{
    // The app is pointed at a local HTTPS server that serves the firmware list JSON.
    zyr::test::HttpsServer server;
    QVERIFY2(server.start(true), qPrintable(server.errorString()));
    QVERIFY(!server.put(QStringLiteral("upd-fw.json"), zyr::test::firmwareListJson()).isEmpty());
    setFirmwareListUrlsForTesting({server.url(QStringLiteral("upd-fw.json"))});
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    // The logs folder setting is written under its own organisation and application names rather
    // than the default QSettings scope used elsewhere.
    QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter")).setValue(QStringLiteral("logs_dir"), logs.path());

    const auto window = limiterWindow();
    QVERIFY(window);
    window->findChild<QAction *>(QStringLiteral("actionToggleApplicationLog"))->setChecked(true);
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0001"));
    QVERIFY(tab);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    // Both rows must become enabled before their pages are opened.
    QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::loggerRow)->flags() & Qt::ItemIsEnabled, scanWait);
    QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::firmwareRow)->flags() & Qt::ItemIsEnabled, scanWait);
    list->setCurrentRow(LimiterSettingsWidget::loggerRow);
    QVERIFY(zyr::test::readLogsOnTheLoggerPage(tab, scanWait));
    QVERIFY(zyr::test::firmwareTablesFilled(tab, scanWait));

    const QRect screen = window->screen()->availableGeometry();
    const struct {
        QRect geometry;
        const char *name;
    } sizes[] = {{QRect(screen.topLeft(), QSize(1060, 641)), "designed"}, {screen, "screen"}};
    for (const auto &size : sizes) {
        window->setGeometry(size.geometry);
        // int{} gives both pairs the type pair<int, const char *>, so the braced list deduces one
        // element type; file names come out as, for example, limiter-tab-logger-designed.png.
        for (const auto &[row, page] : {std::pair{int{LimiterSettingsWidget::loggerRow}, "logger"},
                                        std::pair{int{LimiterSettingsWidget::firmwareRow}, "firmware"}}) {
            list->setCurrentRow(row);
            QVERIFY(!save(QStringLiteral("limiter-tab-%1-%2.png").arg(QLatin1String(page), QLatin1String(size.name))).isEmpty());
            QVERIFY2(offScreen(*window).isEmpty(), qPrintable(offScreen(*window)));
        }
    }
    window->close();
    // Resets the list URLs, since the server goes away at the end of this scope.
    setFirmwareListUrlsForTesting({});
}

void TestScreenshot::wrongPasswordIsSaid()
{
    const auto window = limiterWindow();
    QVERIFY(window);
    bool shotOfTheDialog = false;
    // The first step gives the wrong password 0000, and the second gives 1234 and photographs the
    // dialog once its predicate runs.
    zyr::test::PasswordDialogDriver driver({{QStringLiteral("0000")},
                                            {QStringLiteral("1234"), {}, [&] {
                                                 shotOfTheDialog = !save(QStringLiteral("protected-limiter-password-refused.png")).isEmpty();
                                                 return true;
                                             }}});
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0002"));
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), scanWait);
    QVERIFY(shotOfTheDialog);
    // Compared as false, then true, for the two steps 0000 and 1234.
    QCOMPARE(driver.refusals(), (QList<bool>{false, true}));
    QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
    QTRY_COMPARE_WITH_TIMEOUT(tab->findChild<QLabel *>(QStringLiteral("lblStatus"))->text(), QStringLiteral("Race"), scanWait);
    window->close();
}

void TestScreenshot::terminalCommandTheDeviceRefuses()
{
    const QString address = QStringLiteral("C0:FF:EE:00:00:01");
    const auto window = limiterWindow();
    QVERIFY(window);
    auto *tab = open(*window, QStringLiteral("ZYR-LIM-0001"));
    QVERIFY(tab);
    auto *list = tab->findChild<QListWidget *>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(18)->text().startsWith(QStringLiteral("User mode")), scanWait);
    // Makes the peer fail writes to this characteristic of limiter 1; the fault stays on the
    // shared peer until clearFaults below.
    QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("fail_write"), QJsonArray{QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e")}}}));
    list->setCurrentRow(LimiterSettingsWidget::terminalRow);
    auto *command = tab->findChild<QLineEdit *>(QStringLiteral("leCommand"));
    QTest::keyClicks(command, QStringLiteral("ver"));
    QTest::keyClick(command, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(command->text(), QStringLiteral("ver"), scanWait);
    // The command is echoed with " > " before the refusal line, unlike the send refused locally in
    // terminalRefusesASend.
    QCOMPARE(tab->findChild<QPlainTextEdit *>(QStringLiteral("ptConsole"))->toPlainText(),
             QStringLiteral(" > ver\n ! Not written: the device refused \"ver\"."));
    QVERIFY(!save(QStringLiteral("terminal-command-refused.png")).isEmpty());
    QVERIFY(m_bluez.clearFaults(address));
    window->close();
}

int main(int argc, char *argv[])
{
    // HOME and XDG_CONFIG_HOME point into a throwaway folder and are set before QApplication
    // exists, so settings written by the tests go there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("LC_ALL", "en_US.UTF-8");
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    // These names set the default QSettings scope used by the tests above.
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setApplicationVersion(QStringLiteral("26.2"));
    QApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    TestScreenshot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screenshot.moc"
