/*
 * Main window with a fixed scanner tab at index 0 and one tab for each opened device. Discovery
 * feeds two device list models, one for limiters and one for FSR loggers. A sort/filter proxy
 * shows one of them, chosen by an exclusive action pair, and the choice is kept in QSettings.
 * Double-clicking a row opens a settings tab or focuses the device's existing tab. Closing a tab
 * or the window disconnects the devices. Geometry, dock state and language are restored and saved
 * through the keys below.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "builddate.h"
#include "firmwarerecoverydialog.h"
#include "fsrloggersettingswidget.h"
#include "languagebox.h"
#include "limiterdevice.h"
#include "limitersettingswidget.h"
#include "logging.h"
#include "progressbardelegate.h"
#include "update/client/updatecontroller.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QTabBar>
#include <QTimer>

#include <algorithm>

namespace {

// QSettings keys: the window geometry and state as byte arrays, the family mode as an int, and the
// chosen language code.
const QString geometryKey = QStringLiteral("geometry");
const QString stateKey = QStringLiteral("state");
const QString familyModeKey = QStringLiteral("devicesFamilyMode");
const QString languageKey = QStringLiteral("language");

} // namespace

MainWindow::MainWindow(TranslatorList translators, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui::MainWindow)
    , m_discovery(this)
    , m_limiterModel(&m_discovery, this)
    , m_fsrLoggerModel(&m_discovery, this)
    , m_firmwareDownloader(this)
    , m_translators(std::move(translators))
{
    m_ui->setupUi(this);

    createLanguageBox();

    // The install check is passed as a lambda, so the controller can evaluate the window's state
    // whenever it calls it.
    m_updateController = new UpdateController(this, m_ui->actionApplicationUpdates, [this] { return canInstallUpdate(); });

    QSettings settings;
    // On a first run the values are empty; the restore then fails and the designer's defaults
    // stay.
    restoreGeometry(settings.value(geometryKey).toByteArray());
    restoreState(settings.value(stateKey).toByteArray());

    m_proxy = new QSortFilterProxyModel(this);
    // Owned by the table view; it is attached to the battery column only in limiter mode.
    m_batteryDelegate = new ProgressBarDelegate(m_ui->tableView);
    m_ui->tableView->setModel(m_proxy);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Rows tall enough for the battery bar, which is drawn at a fixed height.
    QHeaderView *rows = m_ui->tableView->verticalHeader();
    // For example, with a default row height of 22 and a bar height of 24, rows become 26.
    rows->setDefaultSectionSize(std::max(rows->defaultSectionSize(), ProgressBarDelegate::barHeight + 2));

    auto *familyGroup = new QActionGroup(this);
    familyGroup->setExclusive(true);
    for (QAction *action : {m_ui->actionLimiter, m_ui->actionFsr_Logger}) {
        action->setCheckable(true);
        familyGroup->addAction(action);
    }
    connect(familyGroup, &QActionGroup::triggered, this, &MainWindow::onDevicesFamilyTriggered);
    // With no stored value, the default of 0 is used. Any value other than fsrLoggerFamilyMode
    // selects the limiter list.
    setDevicesFamilyMode(settings.value(familyModeKey, 0).toInt());

    connect(m_ui->actionE_xit, &QAction::triggered, qApp, &QCoreApplication::quit);
    connect(m_ui->tableView, &QAbstractItemView::doubleClicked, this, &MainWindow::connectToSelected);
    connect(m_ui->actionRecover_device, &QAction::triggered, this, &MainWindow::recoverDevice);

    m_discovery.onDiscoveryFinished();

    QTabBar *tabs = m_ui->tabWidget->tabBar();
    // The scanner tab keeps no visible close buttons; disconnectFromLimiter refuses to close it as
    // well.
    for (const auto side : {QTabBar::LeftSide, QTabBar::RightSide}) {
        if (QWidget *button = tabs->tabButton(0, side))
            button->resize(0, 0);
    }
    connect(m_ui->tabWidget, &QTabWidget::tabCloseRequested, this, &MainWindow::disconnectFromLimiter);

    auto *console = new QPlainTextEdit(this);
    console->setObjectName(QStringLiteral("logConsole"));
    console->setReadOnly(true);
    console->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Telemetry alone logs lines all the time: only the newest are kept.
    console->setMaximumBlockCount(logConsoleLines);
    setLogSinkTextEdit(console);
    m_ui->verticalLayout_3->addWidget(console);

    // The dock's visibility is known only once the restored state has been applied.
    QTimer::singleShot(0, this, [this] { m_ui->actionToggleApplicationLog->setChecked(m_ui->dockLog->isVisible()); });
    connect(m_ui->actionToggleApplicationLog, &QAction::toggled, m_ui->dockLog, &QWidget::setVisible);

    setWindowTitle(QApplication::applicationDisplayName() + QStringLiteral("  v ") + QApplication::applicationVersion()
                   + QStringLiteral(" (") + buildDateText(__DATE__) + QStringLiteral(")") + QStringLiteral("  [")
                   + QApplication::organizationName() + QStringLiteral("]"));
    // Does nothing unless the build defines ZYR_TESTING_HOOKS.
    openDevicesForTests();
}

void MainWindow::openDevicesForTests()
{
#ifdef ZYR_TESTING_HOOKS
    // A comma-separated list of addresses; empty entries are skipped.
    QStringList pending = qEnvironmentVariable("ZYR_TEST_OPEN_DEVICES").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (pending.isEmpty())
        return;
    auto *timer = new QTimer(this);
    // Retried every 100 ms. An address leaves the list once its device has been opened, and the
    // timer deletes itself when none are left.
    connect(timer, &QTimer::timeout, this, [this, timer, pending]() mutable {
        pending.removeIf([this](const QString &address) { return openListedDevice(address.trimmed()); });
        if (pending.isEmpty())
            timer->deleteLater();
    });
    timer->start(100);
#endif
}

#ifdef ZYR_TESTING_HOOKS
bool MainWindow::openListedDevice(const QString &address)
{
    // The limiter list is searched before the FSR logger list. The family mode is switched first
    // so that the proxy rows belong to the list that holds the device.
    for (const int mode : {limiterFamilyMode, fsrLoggerFamilyMode}) {
        const bool fsrLoggers = mode == fsrLoggerFamilyMode;
        if (!deviceList(fsrLoggers).findDevice(address))
            continue;
        setDevicesFamilyMode(mode);
        for (int row = 0; row < m_proxy->rowCount(); ++row) {
            // The trimmed address must equal the address column's text exactly.
            if (m_proxy->index(row, addressColumn(fsrLoggers)).data().toString() == address) {
                m_ui->tableView->selectRow(row);
                connectToSelected();
                return true;
            }
        }
    }
    return false;
}
#endif

const AdvertisedDeviceListModel &MainWindow::deviceList(bool fsrLoggers) const
{
    if (fsrLoggers)
        return m_fsrLoggerModel;
    return m_limiterModel;
}

int MainWindow::addressColumn(bool fsrLoggers)
{
    // The two models keep the address in different columns, so each lookup must use the column of
    // the model being read.
    return fsrLoggers ? BluetoothFsrLoggerModel::addressColumn : BluetoothDeviceModel::addressColumn;
}

MainWindow::~MainWindow()
{
    // The console goes with the window: what the lists log while they let go of their
    // devices belongs on standard error.
    setLogSinkTextEdit(nullptr);
    QSettings settings;
    settings.setValue(geometryKey, saveGeometry());
    settings.setValue(stateKey, saveState());
    // m_ui is a raw pointer, so it is deleted here by hand, after the settings are saved.
    delete m_ui;
}

void MainWindow::setDevicesFamilyMode(int mode)
{
    const bool fsrLoggers = mode == fsrLoggerFamilyMode;
    if (fsrLoggers)
        m_proxy->setSourceModel(&m_fsrLoggerModel);
    else
        m_proxy->setSourceModel(&m_limiterModel);
    m_ui->tableView->clearSelection();
    // The battery bar is drawn only for limiters; nullptr removes the delegate so the FSR list's
    // column is drawn normally.
    m_ui->tableView->setItemDelegateForColumn(BluetoothDeviceModel::batteryColumn, fsrLoggers ? nullptr : m_batteryDelegate);
    (fsrLoggers ? m_ui->actionFsr_Logger : m_ui->actionLimiter)->setChecked(true);
}

void MainWindow::onDevicesFamilyTriggered(QAction *action)
{
    const int mode = action == m_ui->actionFsr_Logger ? fsrLoggerFamilyMode : limiterFamilyMode;
    setDevicesFamilyMode(mode);
    // Only a mode the user picks is saved.
    QSettings().setValue(familyModeKey, mode);
}

bool MainWindow::canInstallUpdate() const
{
    // True only when no recovery dialog exists, only the scanner tab is open, and no modal widget
    // is active.
    return findChildren<FirmwareRecoveryDialog *>().isEmpty() && m_ui->tabWidget->count() == 1
           && QApplication::activeModalWidget() == nullptr;
}

void MainWindow::recoverDevice()
{
    auto *dialog = new FirmwareRecoveryDialog(this);
    // The dialog deletes itself on close; nothing stops several from being open at once.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void MainWindow::connectToSelected()
{
    const QModelIndexList selected = m_ui->tableView->selectionModel()->selectedIndexes();
    // Only the first selected index is used: its row yields the address.
    if (selected.isEmpty() || !selected.first().isValid())
        return;
    // The model behind the proxy decides which list and which address column are read.
    const bool fsrLoggers = m_proxy->sourceModel() == &m_fsrLoggerModel;
    const QModelIndex row = m_proxy->mapToSource(selected.first());
    const QString address = row.sibling(row.row(), addressColumn(fsrLoggers)).data().toString();
    const std::shared_ptr<LimiterDevice> device = deviceList(fsrLoggers).findDevice(address);
    // A device that has dropped out of the list since the click opens nothing.
    if (!device)
        return;

    // One tab per device: a second open shows the tab it already has, and asks a link that
    // gave up (the device was away for longer than it waits) to connect again.
    for (int index = 1; index < m_ui->tabWidget->count(); ++index) {
        const std::shared_ptr<LimiterDevice> open = tabDevice(m_ui->tabWidget->widget(index));
        // Matched by address as well as by identity, since the list may hand back a different
        // object for the same address.
        if (open && (open == device || open->address() == device->address())) {
            m_ui->tabWidget->setCurrentIndex(index);
            if (open->status() == LimiterConnectionStatus::ConnectionError
                || open->status() == LimiterConnectionStatus::Disconnected)
                open->connectDevice();
            return;
        }
    }

    QWidget *page = nullptr;
    if (fsrLoggers) {
        auto *tab = new FsrLoggerSettingsWidget(this, {});
        tab->setDevice(device);
        tab->setFirmwareDownloader(&m_firmwareDownloader);
        page = tab;
    } else {
        auto *tab = new LimiterSettingsWidget(this, {});
        tab->setDevice(device);
        tab->setFirmwareDownloader(&m_firmwareDownloader);
        page = tab;
    }
    // The title takes the form "name (registration, user name)".
    const QString title = QStringLiteral("%1 (%2, %3)").arg(device->name(), device->regNumber(), device->userName());
    // addTab returns the new index, which is made current so the new page shows at once.
    m_ui->tabWidget->setCurrentIndex(m_ui->tabWidget->addTab(page, title));
}

std::shared_ptr<LimiterDevice> MainWindow::tabDevice(QWidget *page)
{
    if (auto *limiterTab = qobject_cast<LimiterSettingsWidget *>(page))
        return limiterTab->device();
    if (auto *fsrTab = qobject_cast<FsrLoggerSettingsWidget *>(page))
        return fsrTab->device();
    // The scanner page and any other widget yield an empty pointer.
    return {};
}

void MainWindow::disconnectFromLimiter(int index)
{
    QWidget *page = m_ui->tabWidget->widget(index);
    // The scanner tab stays whatever asks to close it.
    if (!page || page == m_ui->tab)
        return;
    if (const std::shared_ptr<LimiterDevice> device = tabDevice(page))
        device->disconnectDevice();
    // Out of the tab bar at once, so the device can be opened again before the page is gone.
    m_ui->tabWidget->removeTab(index);
    // Deleted later rather than now, so the page is not destroyed while the tab widget's signal is
    // still being handled.
    page->deleteLater();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Starts at 1 to skip the scanner tab. The tabs stay open; only their devices are
    // disconnected.
    for (int index = 1; index < m_ui->tabWidget->count(); ++index) {
        if (const std::shared_ptr<LimiterDevice> device = tabDevice(m_ui->tabWidget->widget(index)))
            device->disconnectDevice();
    }
    event->accept();
}

void MainWindow::createLanguageBox()
{
    ::createLanguageBox(this, [this](QComboBox *box) { changeLanguage(box); });
}

void MainWindow::changeLanguage(QComboBox *box)
{
    // The code returned by switchTranslators is the one saved, so it is what the next start reads
    // back.
    const QString code = switchTranslators(m_translators, box->currentData().toString());
    QSettings().setValue(languageKey, code);
}

void MainWindow::changeEvent(QEvent *event)
{
    // Sent after the translators change; retranslateUi reapplies every designer text in the new
    // language.
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
    QMainWindow::changeEvent(event);
}
