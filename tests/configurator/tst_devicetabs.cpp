// Device tabs of the main window over the fake BlueZ peer: a double click opens the tab of
// the listed device, binding connects it once, closing the tab or the window disconnects it,
// and the buttons turn into the device's writes and commands.
#include "bluetoothdevicemodel.h"
#include "bluetoothfsrloggermodel.h"
#include "escsettings.h"
#include "fakebluezfixture.h"
#include "firmwaredownloader.h"
#include "firmwarerecoverydialog.h"
#include "firmwareupdatewidget.h"
#include "fsrloggersettingswidget.h"
#include "languages.h"
#include "limiterdevice.h"
#include "limitersettingswidget.h"
#include "logging.h"
#include "mainwindow.h"
#include "passworddialogdriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMutex>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

using zyr::test::FakeBluez;

namespace {

// Upper bound for every wait on the fake peer and the window.
constexpr int kTimeout = 60000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 1500;

// The four peers added in initTestCase; init and cleanup go over all of them.
const QString kLimiter = QStringLiteral("C0:FF:EE:00:01:01");
const QString kLoggerHardwareLimiter = QStringLiteral("C0:FF:EE:00:01:02");
const QString kFsrLogger = QStringLiteral("C0:FF:EE:00:01:03");
const QString kProtected = QStringLiteral("C0:FF:EE:00:01:04");
// The protected limiter's password; its authorization write carries it as UTF-8, padded with zero
// bytes to 32.
const QString kPassword = QStringLiteral("s3cr3t-Pa55");
const QString kAuthorization = QStringLiteral("04920001-645d-51bc-4c47-68ef788d24fb");
// The FSR logger's logs: LOG DATA values of at most kPacedChunk bytes, one per kPacedChunkMs.
constexpr int kPacedRecords = 200;
// With one value of at most 180 bytes per 20 ms, the top honest read speed is 180 * 8 * 1000 / 20
// = 72000 bit/s.
constexpr int kPacedChunk = 180;
constexpr int kPacedChunkMs = 20;

// The peer's characteristics of the settings service.
QString settingsUuid(int alias)
{
    // The alias fills the first group as four lower-case hex digits: 0x1B gives
    // "0492001b-645d-51bc-4c47-68ef788d24fb"; kAuthorization has the same shape with alias 1.
    return QStringLiteral("0492%1-645d-51bc-4c47-68ef788d24fb").arg(alias, 4, 16, QLatin1Char('0'));
}
const QString kFlags = settingsUuid(0x1B);
const QString kCommon = settingsUuid(0x10);
const QString kMotor = settingsUuid(0x18);
const QString kMotorDrive = settingsUuid(0x16);
// Set 0 maps to alias 0x08 and set 7 to 0x0F, the record of the row "User settings set 8 (13)".
QString userSetUuid(int set) { return settingsUuid(0x08 + set); }

// An 11-byte command, all zero but one byte: flagsCommand(1, 6) is 00 06 followed by nine zero
// bytes. The tests compare these with what the reset button writes to kFlags.
QByteArray flagsCommand(int byte, char value)
{
    QByteArray command(11, '\0');
    command[byte] = value;
    return command;
}

// The handler may be called from any thread, so the log is guarded by this mutex.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

// Every message is kept for takeLog; debug messages are not forwarded, so the "ui" debug lines
// enabled in initTestCase can be checked without filling the test output.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.append(message);
    }
    if (type != QtDebugMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

// Returns the messages so far and empties the list; a test calls it once before an action to drop
// older messages.
QStringList takeLog()
{
    QMutexLocker lock(&g_logMutex);
    return std::exchange(g_log, {});
}

// Connected, with or without its services discovered yet.
bool linked(const LimiterDevice& device)
{
    return device.status() == LimiterConnectionStatus::Connected
           || device.status() == LimiterConnectionStatus::ServicesDiscovered;
}

// The text of each row, hidden rows included.
QStringList rowTexts(const QListWidget& list)
{
    QStringList texts;
    for (int row = 0; row < list.count(); ++row)
        texts << list.item(row)->text();
    return texts;
}

QList<int> visibleRows(const QListWidget& list)
{
    QList<int> rows;
    for (int row = 0; row < list.count(); ++row) {
        if (!list.isRowHidden(row))
            rows << row;
    }
    return rows;
}

// testFlags needs both flags, so a row that is enabled but not selectable, or the reverse, is left
// out.
QList<int> selectableRows(const QListWidget& list)
{
    QList<int> rows;
    for (int row = 0; row < list.count(); ++row) {
        if (list.item(row)->flags().testFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled))
            rows << row;
    }
    return rows;
}

} // namespace

// Each test builds its own MainWindow; the fake peer and the translators live for the whole run,
// init empties the peer's operation logs and the message log, and cleanup drops any link a test
// left open.
class TestDeviceTabs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void doubleClickOpensLimiterTabAndConnectsOnce();
    void openingAnOpenDeviceShowsItsTab();
    void openingATabWhoseLinkGaveUpConnectsAgain();
    void protectedTabReadsOnAfterADropDuringThePrompt();
    void pagesScrollInsteadOfGrowingTheWindow();
    void writesShowOnTheirTab();
    void recordsEnableRowsAndFillPages();
    void saveSettingsWritesTheEditedRecordBack();
    void saveAndResetActOnTheShownPage();
    void escPageSavesMotorThenMotorDrive();
    void loggerHardwareHidesTheLimitSets();
    void fsrLoggerOpensTheFsrTab();
    void simulatedLimiterTellsOneStory();
    void simulatedFsrLoggerTellsOneStory();
    void firstUpdateRequestShowsTheFirmwarePage();
    void closingTheTabDisconnects();
    void reopenedWhileItsLinkClosesConnects();
    void closingTheWindowDisconnectsEveryDevice();
    void nothingSelectedOpensNothing();
    void recoveryDialogsHoldBackUpdates();

private:
    // The family mode is saved to the settings before the window is constructed and shown.
    std::unique_ptr<MainWindow> makeWindow(int familyMode);
    // Double-clicks the listed row of this device; returns the opened tab's page.
    QWidget* open(MainWindow& window, const QString& address);
    // Counts the "connect" operations the fake peer logged for the address since the last
    // clearOperations.
    int connects(const QString& address) { return static_cast<int>(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size()); }
    int disconnects(const QString& address)
    {
        return static_cast<int>(FakeBluez::select(m_bluez.operations(address), QStringLiteral("disconnect")).size());
    }
    QJsonArray writes(const QString& address, const QString& uuid)
    {
        return FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), uuid);
    }
    QByteArray peerRecord(const QString& address, const QString& uuid)
    {
        // The peer returns its records as hex strings keyed by UUID; an absent UUID gives an empty
        // array.
        return QByteArray::fromHex(m_bluez.call(address, QStringLiteral("records")).toObject().value(uuid).toString().toLatin1());
    }
    // Gives the limiter records whose every value its pages can show as it is.
    void setShowableRecords();
    // Opens a limiter tab and waits until its records have arrived.
    LimiterSettingsWidget* openLimiterWithRecords(MainWindow& window);

    FakeBluez m_bluez;
    // Built once in initTestCase and handed to every window.
    TranslatorList m_translators;
};

void TestDeviceTabs::initTestCase()
{
    // The application's own message pattern, so captured lines read as the application logs them.
    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    g_previousHandler = qInstallMessageHandler(captureMessage);
    // Turns on the "ui" debug category, which carries the page-change and unknown-page lines the
    // tests look for.
    QLoggingCategory::setFilterRules(QStringLiteral("ui.debug=true"));
    QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    // True when the peer returned a non-empty result for the added device.
    const auto add = [this](const QString& type, const QString& address, const QJsonObject& options) {
        return !m_bluez.addDevice(type, address, options).isEmpty();
    };
    QVERIFY2(add(QStringLiteral("limiter"), kLimiter,
                 {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0101")},
                  {QStringLiteral("adv_state"), QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Jane Racer")},
                                                            {QStringLiteral("reg_number"), 12}}}}),
             qPrintable(m_bluez.lastError()));
    // The tab reads this device's advertised hardware as 17.0.0, which hides its limit-set rows in
    // loggerHardwareHidesTheLimitSets.
    QVERIFY2(add(QStringLiteral("limiter"), kLoggerHardwareLimiter,
                 {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0102")},
                  {QStringLiteral("adv_state"), QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Old Board")},
                                                            {QStringLiteral("hardware"), 0x1100}}}}),
             qPrintable(m_bluez.lastError()));
    // With a password the peer asks for authorization before its settings can be read.
    QVERIFY2(add(QStringLiteral("limiter"), kProtected,
                 {{QStringLiteral("name"), QStringLiteral("ZYR-LIM-0104")},
                  {QStringLiteral("password"), kPassword},
                  {QStringLiteral("adv_state"), QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Max Power")},
                                                            {QStringLiteral("reg_number"), 77}}}}),
             qPrintable(m_bluez.lastError()));
    // Its logs come at a radio's pace.
    QVERIFY2(add(QStringLiteral("fsr_logger"), kFsrLogger,
                 {{QStringLiteral("name"), QStringLiteral("ZYR-FSR-0103")},
                  {QStringLiteral("adv_state"), QJsonObject{{QStringLiteral("user_name"), QStringLiteral("Logger Lou")},
                                                            {QStringLiteral("reg_number"), 501}}},
                  {QStringLiteral("records"), kPacedRecords},
                  {QStringLiteral("chunk"), kPacedChunk},
                  {QStringLiteral("chunk_ms"), kPacedChunkMs}}),
             qPrintable(m_bluez.lastError()));
    // Built before any window, as each window takes these translators.
    m_translators = setupTranslators();
    // The firmware pages ask for the list once the device information arrives: no server here.
    setFirmwareListUrlsForTesting({QStringLiteral("https://127.0.0.1:9/list.json")});
}

// Clears each peer's operation log, so connect and write counts start at zero in every test; a
// false return fails the test.
void TestDeviceTabs::init()
{
    for (const QString& address : {kLimiter, kLoggerHardwareLimiter, kFsrLogger, kProtected})
        QVERIFY(m_bluez.clearOperations(address));
    takeLog();
}

void TestDeviceTabs::cleanup()
{
    // A device left connected by a failed test would carry its link into the next one.
    m_bluez.setDelays({{QStringLiteral("disconnect"), 0}});
    for (const QString& address : {kLimiter, kLoggerHardwareLimiter, kFsrLogger, kProtected}) {
        m_bluez.clearFaults(address);
        if (m_bluez.state(address).value(QStringLiteral("connected")).toBool())
            m_bluez.dropLink(address);
    }
}

// The setting is written first so the window built next finds the chosen family.
std::unique_ptr<MainWindow> TestDeviceTabs::makeWindow(int familyMode)
{
    QSettings().setValue(QStringLiteral("devicesFamilyMode"), familyMode);
    auto window = std::make_unique<MainWindow>(m_translators);
    window->show();
    return window;
}

// Waits until the device's row is fully decoded, sorts the list, selects the row with a click and
// double-clicks it; null when the row never gets ready or no device tab is open afterwards.
QWidget* TestDeviceTabs::open(MainWindow& window, const QString& address)
{
    auto* table = window.findChild<QTableView*>(QStringLiteral("tableView"));
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(table->model());
    // The limiter model's address is its last column; any other column count means the FSR logger
    // model.
    const int addressColumn = proxy->sourceModel()->columnCount() == BluetoothDeviceModel::addressColumn + 1
                                  ? BluetoothDeviceModel::addressColumn
                                  : BluetoothFsrLoggerModel::addressColumn;
    // The limiter tab reads the advertised hardware version when it binds the device.
    const auto hardwareKnown = [&](int row) {
        if (addressColumn != BluetoothDeviceModel::addressColumn)
            return true;
        // Column 16 of the limiter list holds the advertised hardware version; empty or "0.0.0"
        // means it is not decoded yet.
        const QString version = proxy->index(row, 16).data().toString();
        return !version.isEmpty() && version != QStringLiteral("0.0.0");
    };
    const auto rowOf = [&] {
        for (int row = 0; row < proxy->rowCount(); ++row) {
            // Opened only once the name, the registration number and the user name are decoded.
            if (proxy->index(row, addressColumn).data().toString() == address
                && !proxy->index(row, 0).data().toString().isEmpty()
                && proxy->index(row, 1).data().toString() != QStringLiteral("Reading...")
                && !proxy->index(row, 2).data().toString().isEmpty() && hardwareKnown(row))
                return row;
        }
        return -1;
    };
    // Null instead of a failed check, so each caller reports the failure with QVERIFY.
    if (!QTest::qWaitFor([&] { return rowOf() >= 0; }, kTimeout))
        return nullptr;
    // Sorted by name, descending: the proxy's row differs from the list's.
    table->sortByColumn(0, Qt::DescendingOrder);
    // Looked up again because the sort moves the row.
    const QModelIndex index = proxy->index(rowOf(), 0);
    table->scrollTo(index);
    const QPoint centre = table->visualRect(index).center();
    // The click selects the row first; nothingSelectedOpensNothing shows a double click without a
    // selection opens nothing.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, centre);
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    // Only the scanner tab means nothing opened; otherwise the current tab is the one opened or
    // shown again.
    return tabs->count() > 1 ? tabs->currentWidget() : nullptr;
}

// Patches user set 0 (a float of 7.0 at offset 36, bytes 52 and 54 set to 80 and 40) and the motor
// record (int16 20 at offset 30), all little-endian, then stores them on the peer.
void TestDeviceTabs::setShowableRecords()
{
    QByteArray set = peerRecord(kLimiter, userSetUuid(0));
    qToLittleEndian<float>(7.0F, set.data() + 36);
    set[52] = 80;
    set[54] = 40;
    QByteArray motor = peerRecord(kLimiter, kMotor);
    qToLittleEndian<qint16>(20, motor.data() + 30);
    // Each record goes to the peer as hex; set_record must answer true.
    for (const auto& [uuid, value] : {std::pair{userSetUuid(0), set}, std::pair{kMotor, motor}}) {
        QVERIFY(m_bluez.call(kLimiter, QStringLiteral("set_record"),
                             {{QStringLiteral("uuid"), uuid}, {QStringLiteral("value"), QString::fromLatin1(value.toHex())}})
                    .toBool());
    }
}

// Two waits: row 18 renamed after its record, and the ESC row enabled once motor settings arrived;
// null on either timeout.
LimiterSettingsWidget* TestDeviceTabs::openLimiterWithRecords(MainWindow& window)
{
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(window, kLimiter));
    if (!tab)
        return nullptr;
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    // The last user set row carries its set's name once the whole settings service has been read.
    if (!QTest::qWaitFor([&] { return list->item(18)->text().startsWith(QStringLiteral("User mode")); }, kTimeout))
        return nullptr;
    // The ESC row stays hidden, but its enabled flag still shows its record has come.
    if (!QTest::qWaitFor([&] { return list->item(LimiterSettingsWidget::escRow)->flags() & Qt::ItemIsEnabled; }, kTimeout))
        return nullptr;
    return tab;
}

void TestDeviceTabs::doubleClickOpensLimiterTabAndConnectsOnce()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(*window, kLimiter));
    QVERIFY(tab);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->currentIndex(), 1);
    // The tab title joins the advertised name with the registration and owner the scanner decoded.
    QCOMPARE(tabs->tabText(1), QStringLiteral("ZYR-LIM-0101 (RUS-12, Jane Racer)"));
    QVERIFY(tab->device());
    QCOMPARE(tab->device()->address(), kLimiter);

    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    QCOMPARE(rowTexts(*list).mid(0, 12),
             QStringList({QStringLiteral("Telemetry View"), QStringLiteral("Logger"), QStringLiteral("Terminal"),
                          QStringLiteral("ESC settings"), QStringLiteral("Common & Logger settings"),
                          QStringLiteral("No Limits (telemetry only) (0)"), QStringLiteral("Davudo settings set 21Wh (1)"),
                          QStringLiteral("Davudo settings set 60Wh (2)"), QStringLiteral("Davudo settings set 120Wh (3)"),
                          QStringLiteral("Davudo settings set 180Wh (4)"), QStringLiteral("Davudo settings set 42Wh (5)"),
                          QStringLiteral("User settings set 1 (6)")}));
    // Row 18 is the eighth user set; two more rows follow, the last being the firmware row.
    QCOMPARE(list->item(18)->text(), QStringLiteral("User settings set 8 (13)"));
    QCOMPARE(list->count(), 20);
    QCOMPARE(list->item(LimiterSettingsWidget::firmwareRow)->text(), QStringLiteral("Firmware update"));
    QCOMPARE(tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->text(), QStringLiteral("Save settings"));
    QCOMPARE(tab->findChild<QPushButton*>(QStringLiteral("pbLoadDefaults"))->text(),
             QStringLiteral("Load default settings"));
    // The tab keeps its form's default window title.
    QCOMPARE(tab->windowTitle(), QStringLiteral("Form"));
    // Before any record: only the telemetry view and the terminal can be chosen.
    QCOMPARE(selectableRows(*list), QList<int>({0, 2}));
    // Only the ESC row is hidden, so 19 of the 20 rows show.
    QVERIFY(list->isRowHidden(LimiterSettingsWidget::escRow));
    QCOMPARE(visibleRows(*list).size(), 19);
    QCOMPARE(tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"))->currentIndex(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(linked(*tab->device()), kTimeout);
    // A quiet period, so a late second connect would also be counted.
    QTest::qWait(kQuietMs);
    QCOMPARE(connects(kLimiter), 1);
    QCOMPARE(disconnects(kLimiter), 0);
}

void TestDeviceTabs::openingAnOpenDeviceShowsItsTab()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    QWidget* first = open(*window, kLimiter);
    QVERIFY(first);
    QWidget* second = open(*window, kLoggerHardwareLimiter);
    QVERIFY(second);
    QTRY_VERIFY_WITH_TIMEOUT(linked(*qobject_cast<LimiterSettingsWidget*>(first)->device()), kTimeout);

    // Back on the scanner, a double click on the device shows the tab it has.
    tabs->setCurrentIndex(0);
    // A second double click returns the widget already open instead of a new one, and the tab
    // count stays at three.
    QCOMPARE(open(*window, kLimiter), first);
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->currentIndex(), 1);
    QTest::qWait(kQuietMs);
    QCOMPARE(connects(kLimiter), 1);

    // Closed with its close button, it opens anew at once.
    QPointer<QWidget> closed(first);
    // The close button sits on the tab's right side; clicking it closes the tab as a user would.
    auto* closeButton = qobject_cast<QAbstractButton*>(tabs->tabBar()->tabButton(tabs->indexOf(first), QTabBar::RightSide));
    QVERIFY(closeButton);
    QTest::mouseClick(closeButton, Qt::LeftButton);
    QCOMPARE(tabs->count(), 2);
    QWidget* reopened = open(*window, kLimiter);
    QVERIFY(reopened);
    QCOMPARE(tabs->count(), 3);
    // The closed page may be deleted only once the event loop has run, hence the retrying check.
    QTRY_VERIFY(closed.isNull());
    // The new tab is appended after the second device's tab.
    QCOMPARE(tabs->indexOf(reopened), 2);
}

void TestDeviceTabs::openingATabWhoseLinkGaveUpConnectsAgain()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(*window, kLimiter));
    QVERIFY(tab);
    const std::shared_ptr<LimiterDevice> device = tab->device();
    QTRY_VERIFY_WITH_TIMEOUT(linked(*device), kTimeout);

    // The device leaves the air and its link drops: the link's own reconnect fails once
    // BlueZ gives up on the Connect, and the link stays down.
    const FakeBluez::Options defaults;
    // Restores the connect timeout and advertising even when a check returns early, so later tests
    // find the peer on the air.
    const auto restore = qScopeGuard([&] {
        m_bluez.setTimeouts(defaults.temporaryTimeoutMs, defaults.connectTimeoutMs);
        m_bluez.setDeviceProperties(kLimiter, {{QStringLiteral("Advertising"), true}});
    });
    // A 300 ms connect timeout makes BlueZ give up on the reconnect quickly.
    QVERIFY(m_bluez.setTimeouts(defaults.temporaryTimeoutMs, 300));
    QVERIFY(m_bluez.setDeviceProperties(kLimiter, {{QStringLiteral("Advertising"), false}}));
    QVERIFY(m_bluez.dropLink(kLimiter));
    QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::ConnectionError, kTimeout);
    QTest::qWait(kQuietMs);
    QCOMPARE(device->status(), LimiterConnectionStatus::ConnectionError);
    // The failed reconnect is logged as one connect_timeout, not as a connect, so connects stays
    // at one.
    QCOMPARE(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("connect_timeout")).size(), 1);
    QCOMPARE(connects(kLimiter), 1);

    // Back on the air, a double click on its row shows the tab and brings its link back.
    QVERIFY(m_bluez.setTimeouts(defaults.temporaryTimeoutMs, defaults.connectTimeoutMs));
    QVERIFY(m_bluez.setDeviceProperties(kLimiter, {{QStringLiteral("Advertising"), true}}));
    tabs->setCurrentIndex(0);
    // Showing the existing tab while its link is in error starts a new connection: the second
    // connect.
    QCOMPARE(open(*window, kLimiter), tab);
    QCOMPARE(tabs->count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(linked(*device), kTimeout);
    QCOMPARE(connects(kLimiter), 2);

    // Shown again while linked, it connects no further.
    tabs->setCurrentIndex(0);
    // Shown while linked, the tab is the same and no connect follows.
    QCOMPARE(open(*window, kLimiter), tab);
    QTest::qWait(kQuietMs);
    QCOMPARE(connects(kLimiter), 2);
    QVERIFY(linked(*device));
}

void TestDeviceTabs::protectedTabReadsOnAfterADropDuringThePrompt()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    // Created only after the tab opens, as the device exists only then; the driver's condition
    // reads it and sees null until then.
    std::unique_ptr<QSignalSpy> requests;
    // The link drops while the dialog is open and comes back asking again; then the user
    // types the right password.
    zyr::test::PasswordDialogDriver driver(
        {{kPassword, [this] { QVERIFY(m_bluez.dropLink(kProtected)); },
          [&requests] { return requests && requests->size() >= 2; }}});
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(*window, kProtected));
    QVERIFY(tab);
    // Counts each authorizationRequired from the device, the first before the link drops and the
    // second after it comes back.
    requests = std::make_unique<QSignalSpy>(tab->device().get(), &LimiterDevice::authorizationRequired);
    // The driver finishes once it has typed the password into the dialog.
    QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);

    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(18)->text().startsWith(QStringLiteral("User mode")), kTimeout);
    // The logger row is enabled only after the protected records are read.
    QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::loggerRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    QList<int> all;
    for (int row = 0; row < 20; ++row)
        all << row;
    QCOMPARE(selectableRows(*list), all);
    // "Race" on the status label shows telemetry arrived after authorization.
    QTRY_COMPARE_WITH_TIMEOUT(tab->findChild<QLabel*>(QStringLiteral("lblStatus"))->text(), QStringLiteral("Race"), kTimeout);

    QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
    // One dialog served both requests and the password went out once, though the device connected
    // twice.
    QCOMPARE(driver.shown(), 1);
    QCOMPARE(requests->size(), 2);
    QCOMPARE(connects(kProtected), 2);
    const QJsonArray sent = writes(kProtected, kAuthorization);
    QCOMPARE(sent.size(), 1);
    // The expected authorization value is the password in UTF-8, zero-padded to 32 bytes.
    QByteArray expected = kPassword.toUtf8();
    expected.resize(32, '\0');
    QCOMPARE(FakeBluez::valueOf(sent.first()), expected);
}

void TestDeviceTabs::pagesScrollInsteadOfGrowingTheWindow()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The window must come up at exactly 1060x641.
    const QSize designed(1060, 641);
    QCOMPARE(window->size(), designed);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    auto* stack = tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
    // Showing each page in turn must never resize the window.
    for (int row = 0; row < list->count(); ++row) {
        list->setCurrentRow(row);
        // Lets layout settle after each page change.
        QTest::qWait(20);
        QVERIFY2(window->size() == designed, qPrintable(QStringLiteral("row %1: %2x%3").arg(row)
                                                             .arg(window->width()).arg(window->height())));
    }
    // With room for the title bar and a panel, the window still fits a 1280x720 screen.
    QVERIFY2(window->minimumSizeHint().height() <= 600 && window->minimumSizeHint().width() <= 1280,
             qPrintable(QStringLiteral("%1x%2").arg(window->minimumSizeHint().width()).arg(window->minimumSizeHint().height())));

    // A page taller than the room it gets scrolls, whole.
    window->resize(900, 480);
    // The common page is taller than a 480-pixel window, so it must scroll.
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    auto* scroll = tab->findChild<QScrollArea*>(QStringLiteral("saSettingsPage"));
    QVERIFY(scroll);
    QWidget* page = stack->currentWidget();
    QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // The page keeps at least its minimum height inside the scroll area instead of being squeezed.
    QVERIFY(page->height() >= QWidgetItem(page).minimumSize().height());
    QCOMPARE(window->size(), QSize(900, 480));
    // A page that fits does not scroll.
    list->setCurrentRow(LimiterSettingsWidget::telemetryRow);
    // The telemetry page fits, so its scroll range returns to zero.
    QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0);
}

// Under the pages, what the two buttons wrote and what the device did not take, on the tab of
// the device written to.
void TestDeviceTabs::writesShowOnTheirTab()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    auto* other = qobject_cast<LimiterSettingsWidget*>(open(*window, kLoggerHardwareLimiter));
    QVERIFY(other);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    tabs->setCurrentWidget(tab);
    auto* writesLine = tab->findChild<QLabel*>(QStringLiteral("lblWrites"));
    auto* otherLine = other->findChild<QLabel*>(QStringLiteral("lblWrites"));
    QVERIFY(writesLine && otherLine);
    // The line stays hidden until a save or reset has a result.
    QVERIFY(writesLine->isHidden());

    // The peer refuses writes to user set 0, motor and motor drive.
    QVERIFY(m_bluez.setFaults(kLimiter, {{QStringLiteral("fail_write"), QJsonArray{userSetUuid(0), kMotor, kMotorDrive}}}));
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    auto* save = tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"));
    auto* reset = tab->findChild<QPushButton*>(QStringLiteral("pbLoadDefaults"));
    // Row 11 is user set 1, shown as "(6)", whose record is userSetUuid(0); the line calls it
    // limit set 6.
    list->setCurrentRow(11);
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(writesLine->isVisible(), kTimeout);
    QCOMPARE(writesLine->text(), QStringLiteral("Not written to the device: limit set 6."));
    // The peer logged one refused write for that record.
    QCOMPARE(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write_failed"), userSetUuid(0)).size(), 1);
    // The other device's tab shows nothing about writes it did not make.
    QVERIFY(otherLine->isHidden());

    // Each press starts afresh; both writes of the ESC page are named.
    list->setCurrentRow(LimiterSettingsWidget::escRow);
    save->click();
    // Hidden right after the click: each press clears the previous result.
    QVERIFY(writesLine->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(writesLine->text(),
                              QStringLiteral("Not written to the device: motor settings, motor drive settings."), kTimeout);

    // Part taken, part refused: both are told.
    QVERIFY(m_bluez.setFaults(kLimiter, {{QStringLiteral("fail_write"), QJsonArray{kMotorDrive}}}));
    // Only motor drive is refused now, so the line has a written part and a refused part, on two
    // lines.
    save->click();
    QTRY_COMPARE_WITH_TIMEOUT(writesLine->text(),
                              QStringLiteral("Written to the device: motor settings.\n"
                                             "Not written to the device: motor drive settings."),
                              kTimeout);

    // Taken by the device: the line says what was written.
    QVERIFY(m_bluez.clearFaults(kLimiter));
    list->setCurrentRow(11);
    save->click();
    // With faults cleared, the user set write reaches the peer.
    QTRY_COMPARE_WITH_TIMEOUT(writes(kLimiter, userSetUuid(0)).size(), 1, kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(writesLine->text(), QStringLiteral("Written to the device: limit set 6."), kTimeout);
    QVERIFY(writesLine->isVisible());
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    // Reset on the common page sends a defaults request, reported like a write.
    reset->click();
    QTRY_COMPARE_WITH_TIMEOUT(writesLine->text(), QStringLiteral("Written to the device: request for the default settings."),
                              kTimeout);
    QVERIFY(otherLine->isHidden());
}

void TestDeviceTabs::recordsEnableRowsAndFillPages()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    // The logger row is enabled last, so after it all 20 rows can be chosen.
    QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::loggerRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    QList<int> all;
    for (int row = 0; row < 20; ++row)
        all << row;
    QCOMPARE(selectableRows(*list), all);
    // The ESC row stays hidden with its page filled.
    QVERIFY(list->isRowHidden(LimiterSettingsWidget::escRow));
    // User set rows take their names from the records, while default set rows keep their built-in
    // names.
    QCOMPARE(list->item(11)->text(), QStringLiteral("User mode \"User 1\" (6)"));
    QCOMPARE(list->item(13)->text(), QStringLiteral("User mode \"User 3\" (8)"));
    QCOMPARE(list->item(10)->text(), QStringLiteral("Davudo settings set 42Wh (5)"));
    QCOMPARE(tab->findChild<QWidget*>(QStringLiteral("pUserSettings3"))->findChild<QLineEdit*>(QStringLiteral("leSettingsName"))->text(),
             QStringLiteral("User 3"));
    QCOMPARE(tab->findChild<QWidget*>(QStringLiteral("pCommonSettings"))->findChild<QLineEdit*>(QStringLiteral("leUserName"))->text(),
             QStringLiteral("Jane Racer"));

    // Choosing a row shows its page and logs the change.
    takeLog();
    // Row 13 is user set 3, shown on page pUserSettings3.
    list->setCurrentRow(13);
    auto* stack = tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("pUserSettings3"));
    // The page-change debug line names both pages by their row text.
    const QString log = takeLog().join(QLatin1Char('\n'));
    QVERIFY2(log.contains(QStringLiteral("Settings page changed")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("previous page Telemetry View")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("current page User mode \"User 3\" (8)")), qPrintable(log));
}

void TestDeviceTabs::saveSettingsWritesTheEditedRecordBack()
{
    setShowableRecords();
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    // A user set record is 68 bytes.
    const QByteArray original = peerRecord(kLimiter, userSetUuid(0));
    QCOMPARE(original.size(), 68);

    tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"))->setCurrentRow(11);
    auto* page = tab->findChild<QWidget*>(QStringLiteral("pUserSettings1"));
    page->findChild<QLineEdit*>(QStringLiteral("leSettingsName"))->setText(QStringLiteral("Renamed"));
    page->findChild<QSpinBox*>(QStringLiteral("sbRampMod"))->setValue(33);
    m_bluez.clearOperations(kLimiter);
    tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->click();

    // The device's bytes with the two edits; the reserved tail goes back zero.
    QByteArray expected = original.left(55) + QByteArray(13, '\0');
    QByteArray name("Renamed");
    name.resize(32, '\0');
    expected.replace(0, 32, name);
    qToLittleEndian<quint16>(33, expected.data() + 44);
    QTRY_COMPARE_WITH_TIMEOUT(writes(kLimiter, userSetUuid(0)).size(), 1, kTimeout);
    // Compared as spaced hex, so a failure shows which byte differs.
    QCOMPARE(FakeBluez::valueOf(writes(kLimiter, userSetUuid(0)).first()).toHex(' '), expected.toHex(' '));
    // The peer stored what was written.
    QCOMPARE(peerRecord(kLimiter, userSetUuid(0)).toHex(' '), expected.toHex(' '));
    // Makes sure the edits changed the bytes, so the comparison above is not trivially true.
    QVERIFY(expected != original);
    // Nothing else went out.
    QCOMPARE(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write")).size(), 1);
}

void TestDeviceTabs::saveAndResetActOnTheShownPage()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    auto* save = tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"));
    auto* reset = tab->findChild<QPushButton*>(QStringLiteral("pbLoadDefaults"));

    // Pages without settings: a debug line, nothing sent.
    for (const int row : {LimiterSettingsWidget::telemetryRow, LimiterSettingsWidget::terminalRow}) {
        // Telemetry and terminal pages have no settings.
        list->setCurrentRow(row);
        m_bluez.clearOperations(kLimiter);
        takeLog();
        save->click();
        reset->click();
        // Save and reset each log one "unknown page" line.
        QCOMPARE(takeLog().filter(QStringLiteral("Unknown settings page selected")).size(), 2);
        // A quiet period, so a late write would also be seen.
        QTest::qWait(kQuietMs);
        QCOMPARE(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write")).size(), 0);
    }

    // The default sets are read-only: saving writes nothing, loading defaults resets them.
    const struct {
        int row;
        QString savedUuid;
        QByteArray resetCommand;
    } cases[] = {
        {10, QString(), flagsCommand(1, 6)},
        {5, QString(), flagsCommand(1, 1)},
        {18, userSetUuid(7), flagsCommand(1, 14)},
        {LimiterSettingsWidget::commonRow, kCommon, flagsCommand(2, 1)},
    };
    for (const auto& c : cases) {
        list->setCurrentRow(c.row);
        m_bluez.clearOperations(kLimiter);
        save->click();
        if (!c.savedUuid.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(writes(kLimiter, c.savedUuid).size(), 1, kTimeout);
        reset->click();
        QTRY_COMPARE_WITH_TIMEOUT(writes(kLimiter, kFlags).size(), 1, kTimeout);
        QCOMPARE(FakeBluez::valueOf(writes(kLimiter, kFlags).first()).toHex(), c.resetCommand.toHex());
        // One write for a read-only set, two when save wrote a record first.
        QCOMPARE(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write")).size(),
                 c.savedUuid.isEmpty() ? 1 : 2);
    }
}

void TestDeviceTabs::escPageSavesMotorThenMotorDrive()
{
    setShowableRecords();
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    const QByteArray motor = peerRecord(kLimiter, kMotor);
    const QByteArray drive = peerRecord(kLimiter, kMotorDrive);
    // The motor drive record as read, with bytes 62 and 63 zeroed.
    const QByteArray expectedDrive = drive.left(62) + QByteArray(2, '\0') + drive.mid(64);
    auto* esc = tab->findChild<EscSettings*>(QStringLiteral("pEscSettings"));
    // Motor settings enable the row; the motor drive record may come a moment later.
    QTRY_COMPARE_WITH_TIMEOUT(esc->motorDriveSettings().toBle().toHex(' '), expectedDrive.toHex(' '), kTimeout);
    // The row is hidden but can still be made current from code, as the page is built and filled.
    tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"))->setCurrentRow(LimiterSettingsWidget::escRow);
    m_bluez.clearOperations(kLimiter);
    tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->click();
    // Exactly two writes, and they must go motor first, then motor drive.
    QTRY_COMPARE_WITH_TIMEOUT(FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write")).size(), 2, kTimeout);
    const QJsonArray written = FakeBluez::select(m_bluez.operations(kLimiter), QStringLiteral("write"));
    QCOMPARE(written.at(0).toObject().value(QStringLiteral("uuid")).toString(), kMotor);
    QCOMPARE(written.at(1).toObject().value(QStringLiteral("uuid")).toString(), kMotorDrive);
    // Unchanged records go back as read, reserved bytes zero.
    QCOMPARE(FakeBluez::valueOf(written.at(0)).toHex(' '), (motor.left(38) + QByteArray(2, '\0')).toHex(' '));
    QCOMPARE(FakeBluez::valueOf(written.at(1)).toHex(' '), expectedDrive.toHex(' '));

    m_bluez.clearOperations(kLimiter);
    tab->findChild<QPushButton*>(QStringLiteral("pbLoadDefaults"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(writes(kLimiter, kFlags).size(), 1, kTimeout);
    // ESC defaults are requested with byte 4 of the flags command set to 1.
    QCOMPARE(FakeBluez::valueOf(writes(kLimiter, kFlags).first()).toHex(), flagsCommand(4, 1).toHex());
}

void TestDeviceTabs::loggerHardwareHidesTheLimitSets()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(*window, kLoggerHardwareLimiter));
    QVERIFY(tab);
    // Decoded from the advert set in initTestCase.
    QCOMPARE(tab->device()->hardwareVersion(), QVersionNumber(17, 0, 0));
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    // Only telemetry, logger, terminal, common and firmware stay visible; the ESC row and all
    // limit-set rows are hidden.
    QCOMPARE(visibleRows(*list), QList<int>({0, 1, 2, 4, LimiterSettingsWidget::firmwareRow}));
    QTRY_VERIFY_WITH_TIMEOUT(linked(*tab->device()), kTimeout);
}

void TestDeviceTabs::fsrLoggerOpensTheFsrTab()
{
    const auto window = makeWindow(MainWindow::fsrLoggerFamilyMode);
    auto* tab = qobject_cast<FsrLoggerSettingsWidget*>(open(*window, kFsrLogger));
    QVERIFY(tab);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    // The country prefix differs from the limiter's, as the peer's advert decodes to it.
    QCOMPARE(tabs->tabText(1), QStringLiteral("ZYR-FSR-0103 (DE-501, Logger Lou)"));
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    const QStringList rows = {QStringLiteral("Telemetry View"), QStringLiteral("Logger"), QStringLiteral("Terminal"),
                              QStringLiteral("Common & Logger settings"), QStringLiteral("Firmware update")};
    QCOMPARE(rowTexts(*list), rows);
    // Before any record only telemetry and terminal can be chosen, as on the limiter tab.
    QCOMPARE(selectableRows(*list), QList<int>({0, 2}));
    QCOMPARE(tab->findChild<QWidget*>(QStringLiteral("pageTelemetry"))->metaObject()->className(),
             "FsrLoggerTelemetryWidget");

    QTRY_VERIFY_WITH_TIMEOUT(list->item(FsrLoggerSettingsWidget::commonRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    // The logger hardware hides nothing here, and its limit sets only rename selector entries.
    QTRY_VERIFY_WITH_TIMEOUT(list->item(FsrLoggerSettingsWidget::loggerRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    QTest::qWait(kQuietMs);
    // Records change neither the row texts nor which rows show.
    QCOMPARE(rowTexts(*list), rows);
    QCOMPARE(visibleRows(*list), QList<int>({0, 1, 2, 3, 4}));
    QCOMPARE(selectableRows(*list), QList<int>({0, 1, 2, 3, 4}));
    QCOMPARE(connects(kFsrLogger), 1);

    auto* save = tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"));
    auto* reset = tab->findChild<QPushButton*>(QStringLiteral("pbLoadDefaults"));
    m_bluez.clearOperations(kFsrLogger);
    takeLog();
    save->click();
    reset->click();
    // On its telemetry page the FSR tab logs no "unknown page" line, unlike the limiter tab, and
    // writes nothing.
    QVERIFY(takeLog().filter(QStringLiteral("Unknown settings page selected")).isEmpty());
    QTest::qWait(kQuietMs);
    QCOMPARE(FakeBluez::select(m_bluez.operations(kFsrLogger), QStringLiteral("write")).size(), 0);

    list->setCurrentRow(FsrLoggerSettingsWidget::commonRow);
    const QByteArray common = peerRecord(kFsrLogger, kCommon);
    save->click();
    QTRY_COMPARE_WITH_TIMEOUT(writes(kFsrLogger, kCommon).size(), 1, kTimeout);
    // The common record goes back at the size the peer holds.
    QCOMPARE(FakeBluez::valueOf(writes(kFsrLogger, kCommon).first()).size(), common.size());
    reset->click();
    QTRY_COMPARE_WITH_TIMEOUT(writes(kFsrLogger, kFlags).size(), 1, kTimeout);
    // The same defaults command as the limiter's common page.
    QCOMPARE(FakeBluez::valueOf(writes(kFsrLogger, kFlags).first()).toHex(), flagsCommand(2, 1).toHex());
}

namespace {

// The cells of the row the scanner lists for the device; empty when it is not listed.
QStringList listedRow(const MainWindow& window, const QString& address, int addressColumn)
{
    // Reads through the view's model; row order does not matter, as rows are matched by address.
    const QAbstractItemModel& model = *window.findChild<QTableView*>(QStringLiteral("tableView"))->model();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, addressColumn).data().toString() != address)
            continue;
        QStringList cells;
        for (int column = 0; column < model.columnCount(); ++column)
            cells << model.index(row, column).data().toString();
        return cells;
    }
    return {};
}

// The owner in the device's common settings, as the scanner lists an owner: name, then
// country and number.
QStringList ownerOnThePage(const QWidget& tab)
{
    // Joins country and number with '-', as the scanner's column 1 shows them, such as "DE-501".
    const auto* common = tab.findChild<QWidget*>(QStringLiteral("pCommonSettings"));
    return {common->findChild<QLineEdit*>(QStringLiteral("leUserName"))->text(),
            common->findChild<QLineEdit*>(QStringLiteral("leCountry"))->text() + QLatin1Char('-')
                + QString::number(common->findChild<QSpinBox*>(QStringLiteral("sbRegNum"))->value())};
}

} // namespace

// What a simulated limiter advertises is what its records and its telemetry hold.
void TestDeviceTabs::simulatedLimiterTellsOneStory()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    const QStringList listed = listedRow(*window, kLimiter, BluetoothDeviceModel::addressColumn);
    QVERIFY(!listed.isEmpty());
    const auto cell = [&](int column) { return listed.at(column); };
    // Scanner column 2 is the owner's name and column 1 country and number.
    QCOMPARE(ownerOnThePage(*tab), (QStringList{cell(2), cell(1)}));

    // The active set is the one the adverts name, and holds the advertised energy limit.
    const int active = tab->findChild<QComboBox*>(QStringLiteral("cbLimiterSettSet"))->currentIndex();
    // The limit-set column starts with the active set's index and " (".
    QVERIFY2(cell(BluetoothDeviceModel::limitSetColumn).startsWith(QStringLiteral("%1 (").arg(active)),
             qPrintable(cell(BluetoothDeviceModel::limitSetColumn)));
    auto* stack = tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
    // Stack pages line up with list rows, so set n's page is at firstLimitSetRow + n.
    const auto energyOf = [&](int set) {
        return stack->widget(LimiterSettingsWidget::firstLimitSetRow + set)
            ->findChild<QDoubleSpinBox*>(QStringLiteral("dbEnergyRef"))
            ->value();
    };
    // Column 14 is the advertised energy limit.
    QCOMPARE(energyOf(active), cell(14).toDouble());

    // Each default set holds the energy its row names it by.
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    // Captures the number before "Wh": 21 from "Davudo settings set 21Wh (1)".
    static const QRegularExpression wattHours(QStringLiteral(" (\\d+)Wh "));
    // Starts at 1 because set 0, "No Limits", has no energy in its name.
    for (int set = 1; set < zyr::device::kDefaultLimitSetCount; ++set) {
        const QString text = list->item(LimiterSettingsWidget::firstLimitSetRow + set)->text();
        const QRegularExpressionMatch named = wattHours.match(text);
        QVERIFY2(named.hasMatch(), qPrintable(text));
        QCOMPARE(energyOf(set), named.captured(1).toDouble());
    }

    // The race state of the adverts is that of the telemetry.
    QTRY_COMPARE_WITH_TIMEOUT(tab->findChild<QLabel*>(QStringLiteral("lblStatus"))->text(),
                              cell(BluetoothDeviceModel::statusColumn), kTimeout);
}

// What a simulated FSR logger advertises is what its records, its telemetry and its logs hold,
// and its logs come with the speed they are read at.
void TestDeviceTabs::simulatedFsrLoggerTellsOneStory()
{
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    // The log folder is read from settings under these organization and application names, which
    // differ from those main sets.
    QSettings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRLimiter")).setValue(QStringLiteral("logs_dir"), logs.path());
    const auto window = makeWindow(MainWindow::fsrLoggerFamilyMode);
    auto* tab = qobject_cast<FsrLoggerSettingsWidget*>(open(*window, kFsrLogger));
    QVERIFY(tab);
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(FsrLoggerSettingsWidget::commonRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(list->item(FsrLoggerSettingsWidget::loggerRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    const QStringList listed = listedRow(*window, kFsrLogger, BluetoothFsrLoggerModel::addressColumn);
    QVERIFY(!listed.isEmpty());
    const auto cell = [&](int column) { return listed.at(column); };
    QCOMPARE(ownerOnThePage(*tab), (QStringList{cell(2), cell(1)}));

    const auto label = [&](const char* name) { return tab->findChild<QLabel*>(QLatin1String(name))->text(); };
    // "..." shows until telemetry arrives.
    QTRY_VERIFY_WITH_TIMEOUT(label("lblTemperature") != QStringLiteral("..."), kTimeout);
    QCOMPARE(label("lblTemperature"), cell(9));
    QCOMPARE(label("lblSatellites"), cell(10));
    // The live speed and rotation stay within the maxima the adverts report.
    QVERIFY2(label("lblSpeed").toDouble() <= cell(7).toDouble(),
             qPrintable(label("lblSpeed") + QStringLiteral(" > ") + cell(7)));
    // The RPM label carries a unit after a space; only the number before it is compared.
    QVERIFY2(label("lblRPM").section(QLatin1Char(' '), 0, 0).toDouble() <= cell(8).toDouble(),
             qPrintable(label("lblRPM") + QStringLiteral(" > ") + cell(8)));

    // A log read from the device carries its owner, and its read speed is the pace it came at.
    QSignalSpy statuses(tab->device().get(), &LimiterDevice::logReadStatusReceived);
    list->setCurrentRow(FsrLoggerSettingsWidget::loggerRow);
    auto* logger = tab->findChild<QWidget*>(QStringLiteral("pLogger"));
    auto* onDevice = logger->findChild<QListWidget*>(QStringLiteral("lwDeviceLogs"));
    auto* inFolder = logger->findChild<QListWidget*>(QStringLiteral("lwReadLogs"));
    logger->findChild<QPushButton*>(QStringLiteral("pbReadLogCount"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(onDevice->count() > 0 && onDevice->item(0)->text().toInt() > 0, kTimeout);
    // Reads only the first log listed.
    onDevice->setCurrentRow(0);
    logger->findChild<QPushButton*>(QStringLiteral("pbReadSelected"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(inFolder->count(), 1, kTimeout);
    const QStringList archives = QDir(logs.path()).entryList({QStringLiteral("*.zyrlog")});
    QCOMPARE(archives.size(), 1);
    // The archive's file name carries the owner's country and number in parentheses.
    QVERIFY2(archives.first().contains(QLatin1Char('(') + cell(1) + QLatin1Char(')')), qPrintable(archives.first()));
    inFolder->setCurrentRow(0);
    // The header shows the number padded to four digits: "DE-501" becomes "[DE-0501]".
    QCOMPARE(logger->findChild<QLineEdit*>(QStringLiteral("leUser"))->text(),
             QStringLiteral("%1 [%2]").arg(cell(2), cell(1).section(QLatin1Char('-'), 0, 0) + QLatin1Char('-')
                                                          + cell(1).section(QLatin1Char('-'), 1).rightJustified(4, QLatin1Char('0'))));

    // No value arrives sooner than one per kPacedChunkMs, so no honest speed is above this.
    constexpr double fastest = kPacedChunk * 8.0 * 1000.0 / kPacedChunkMs;
    int progress = 0;
    for (const QList<QVariant>& arguments : std::as_const(statuses)) {
        const auto status = arguments.first().value<s_LogReadStatus>();
        // Phase 2 in the low byte marks a progress report, the only kind carrying a read speed.
        if ((status.phase & 0xFF) != 2)
            continue;
        ++progress;
        QVERIFY2(status.readSpeed > 0 && status.readSpeed <= fastest,
                 qPrintable(QStringLiteral("%1 bit/s, at most %2").arg(status.readSpeed).arg(fastest)));
    }
    // At least one progress report came, so the speed check above was not empty.
    QVERIFY(progress > 0);
    // Closes a message box if the read left one open.
    if (auto* box = logger->findChild<QMessageBox*>())
        box->close();
}

void TestDeviceTabs::firstUpdateRequestShowsTheFirmwarePage()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    auto* list = tab->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    auto* stack = tab->findChild<QStackedWidget*>(QStringLiteral("swSettingsPage"));
    auto* firmware = tab->findChild<FirmwareUpdateWidget*>(QStringLiteral("pFirmwareUpdate"));
    QVERIFY(list->item(LimiterSettingsWidget::firmwareRow)->flags() & Qt::ItemIsEnabled);
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    // Emitted directly, as if the firmware page asked to update.
    emit firmware->updateRequested();
    QCOMPARE(list->currentRow(), LimiterSettingsWidget::firmwareRow);
    QCOMPARE(stack->currentWidget(), firmware);

    // Only the first request switches the page.
    list->setCurrentRow(LimiterSettingsWidget::commonRow);
    // A second request leaves the chosen page alone.
    emit firmware->updateRequested();
    QCOMPARE(list->currentRow(), LimiterSettingsWidget::commonRow);
    // No settings there.
    m_bluez.clearOperations(kLimiter);
    list->setCurrentRow(LimiterSettingsWidget::firmwareRow);
    takeLog();
    tab->findChild<QPushButton*>(QStringLiteral("pbSaveSettings"))->click();
    // The firmware page has no settings, so save logs one "unknown page" line.
    QCOMPARE(takeLog().filter(QStringLiteral("Unknown settings page selected")).size(), 1);
}

void TestDeviceTabs::closingTheTabDisconnects()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    // Updates are allowed with no device tab and no modal dialog open.
    QVERIFY(window->canInstallUpdate());
    {
        QDialog modal(window.get());
        modal.setModal(true);
        modal.show();
        QVERIFY(!window->canInstallUpdate());
    }
    // Leaving the block destroys the modal dialog, which allows updates again.
    QVERIFY(window->canInstallUpdate());
    auto* tab = qobject_cast<LimiterSettingsWidget*>(open(*window, kLimiter));
    QVERIFY(tab);
    // No application update while a device tab is open.
    QVERIFY(!window->canInstallUpdate());
    const std::shared_ptr<LimiterDevice> device = tab->device();
    QTRY_VERIFY_WITH_TIMEOUT(linked(*device), kTimeout);
    QPointer<QWidget> page(tab);
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));

    // The scanner tab cannot be closed.
    emit tabs->tabCloseRequested(0);
    // The close request for the scanner tab is ignored.
    QCOMPARE(tabs->count(), 2);

    emit tabs->tabCloseRequested(1);
    QTRY_VERIFY(page.isNull());
    QCOMPARE(tabs->count(), 1);
    QVERIFY(window->canInstallUpdate());
    // Closing the tab sends exactly one disconnect.
    QTRY_COMPARE_WITH_TIMEOUT(disconnects(kLimiter), 1, kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::Disconnected, kTimeout);
    // No reconnect attempt, and the device stays listed.
    QTest::qWait(kQuietMs);
    QCOMPARE(connects(kLimiter), 1);
    // The device is still listed, and opens again.
    QVERIFY(open(*window, kLimiter));
}

// BlueZ takes its time over the Disconnect of a closed tab; the user opens the device again
// meanwhile. The new tab's connection starts once the old link has closed.
void TestDeviceTabs::reopenedWhileItsLinkClosesConnects()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    LimiterSettingsWidget* tab = openLimiterWithRecords(*window);
    QVERIFY(tab);
    const std::shared_ptr<LimiterDevice> device = tab->device();
    // Long enough that the reopening below lands inside it on a loaded machine too.
    QVERIFY(m_bluez.setDelays({{QStringLiteral("disconnect"), 3000}}));
    auto* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    auto* closeButton = qobject_cast<QAbstractButton*>(tabs->tabBar()->tabButton(tabs->indexOf(tab), QTabBar::RightSide));
    QVERIFY(closeButton);
    QTest::mouseClick(closeButton, Qt::LeftButton);
    // Gives the close time to start its disconnect before reopening.
    QTest::qWait(50);
    auto* reopened = qobject_cast<LimiterSettingsWidget*>(open(*window, kLimiter));
    QVERIFY(reopened);
    // The new tab uses the same device object as the closed one.
    QCOMPARE(reopened->device(), device);
    QVERIFY2(linked(*device), "the old link closed before the device was opened again");

    // The old link's disconnect first, then the new tab's connect.
    QTRY_COMPARE_WITH_TIMEOUT(disconnects(kLimiter), 1, kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(connects(kLimiter), 2, kTimeout);
    auto* list = reopened->findChild<QListWidget*>(QStringLiteral("lwSettingsCategories"));
    QTRY_VERIFY_WITH_TIMEOUT(list->item(LimiterSettingsWidget::escRow)->flags() & Qt::ItemIsEnabled, kTimeout);
    // The reopened tab reads its services again after the second connect.
    QTRY_COMPARE_WITH_TIMEOUT(reopened->findChild<QLabel*>(QStringLiteral("lblConnection"))->text(),
                              QStringLiteral("Services discovered"), kTimeout);
    QVERIFY(linked(*device));
    QTest::qWait(kQuietMs);
    // No more connects or disconnects after the quiet period.
    QCOMPARE(connects(kLimiter), 2);
    QCOMPARE(disconnects(kLimiter), 1);
}

void TestDeviceTabs::closingTheWindowDisconnectsEveryDevice()
{
    auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* first = qobject_cast<LimiterSettingsWidget*>(open(*window, kLimiter));
    QVERIFY(first);
    auto* second = qobject_cast<LimiterSettingsWidget*>(open(*window, kLoggerHardwareLimiter));
    QVERIFY(second);
    QCOMPARE(window->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->count(), 3);
    // Keep the devices alive past the window to see their state.
    const std::shared_ptr<LimiterDevice> devices[] = {first->device(), second->device()};
    for (const auto& device : devices)
        QTRY_VERIFY_WITH_TIMEOUT(linked(*device), kTimeout);

    // close() returns true: the window accepted the close, and closing disconnects every device.
    QVERIFY(window->close());
    for (const QString& address : {kLimiter, kLoggerHardwareLimiter})
        QTRY_COMPARE_WITH_TIMEOUT(disconnects(address), 1, kTimeout);
    // The tabs stay until the window goes.
    QCOMPARE(window->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->count(), 3);
    // Destroying the window removes the tabs; the devices held above then report Disconnected.
    window.reset();
    for (const auto& device : devices)
        QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::Disconnected, kTimeout);
}

void TestDeviceTabs::nothingSelectedOpensNothing()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    auto* table = window->findChild<QTableView*>(QStringLiteral("tableView"));
    QTRY_VERIFY_WITH_TIMEOUT(table->model()->rowCount() > 0, kTimeout);
    table->clearSelection();
    // Emits doubleClicked directly with no row selected, which opens no tab.
    emit table->doubleClicked(table->model()->index(0, 0));
    QCOMPARE(window->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->count(), 1);
    QTest::qWait(kQuietMs);
    QCOMPARE(connects(kLimiter), 0);
}

void TestDeviceTabs::recoveryDialogsHoldBackUpdates()
{
    const auto window = makeWindow(MainWindow::limiterFamilyMode);
    QVERIFY(window->canInstallUpdate());
    QVERIFY(window->findChild<QAction*>(QStringLiteral("actionApplicationUpdates"))->isEnabled());
    auto* recover = window->findChild<QAction*>(QStringLiteral("actionRecover_device"));
    QVERIFY(recover->isEnabled());
    // Each trigger opens another dialog; two are open at once.
    recover->trigger();
    recover->trigger();
    QList<FirmwareRecoveryDialog*> dialogs = window->findChildren<FirmwareRecoveryDialog*>();
    QCOMPARE(dialogs.size(), 2);
    QVERIFY(dialogs.at(0)->isVisible() && dialogs.at(1)->isVisible());
    QVERIFY(!dialogs.at(0)->isModal());
    // Any open recovery dialog holds the application update back.
    QVERIFY(!window->canInstallUpdate());

    QPointer<FirmwareRecoveryDialog> first(dialogs.at(0));
    first->close();
    // A closed recovery dialog goes away once the event loop has run.
    QTRY_VERIFY(first.isNull());
    // The other one still holds the installation back.
    QVERIFY(!window->canInstallUpdate());
    QPointer<FirmwareRecoveryDialog> second(window->findChild<FirmwareRecoveryDialog*>());
    second->close();
    QTRY_VERIFY(second.isNull());
    QVERIFY(window->canInstallUpdate());
}

int main(int argc, char* argv[])
{
    // Home and XDG folders point into a temporary folder before QApplication starts, so settings
    // and data from the tests land there and vanish at exit.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    TestDeviceTabs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devicetabs.moc"
