/*
 * Runs the firmware page of a device tab. It shows the installed versions, fills three tables from
 * the shared firmware list, offers a one-time update prompt and runs one installation at a time,
 * tracked by `stage`. A table install goes through `imageDownloader` to `onDownloadFinished`, and
 * a local file is loaded directly; both then reach `sendPackage`. `sendPackage` either asks the
 * application to start its bootloader (`beginSwitch`, with `onDFUModeEntered` as the answer) or
 * races the application against the bootloader (`beginLocate`). DFU progress, refusals, timeouts
 * and errors all end in `finishInstall`, which returns to Idle, re-enables the controls and, if
 * the device may have left its application, reconnects the tab's link for a limited window.
 */
#include "firmwareupdatewidget.h"

#include "dfustatetext.h"
#include "firmware.h"
#include "firmwarefilechooser.h"
#include "firmwaremessagebox.h"
#include "limiterdevice.h"
#include "ui_firmwareupdateprompt.h"
#include "ui_firmwareupdatewidget.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QSettings>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFirmwarePage, "zyr.firmware.page")

namespace {

// Read by `offerUpdatesEnabled` and set to false by the prompt's "never" button; it gates both the
// automatic list refresh and the update prompt.
const QString kOfferUpdatesKey = QStringLiteral("firmware/offerUpdates");
// Holds the last local package path as the chooser's starting point; it is written only after that
// file has loaded.
const QString kFirmwareFileKey = QStringLiteral("firmware_file");
// How the link names the bootloader request in its writeFailed signal.
const QString kButtonlessWrite = QStringLiteral("DFU_BUTTONLESS_WO_BONDS_UUID");
// The ESC controls are shown only when both bits are set in the hardware word; one of them alone
// is not enough.
constexpr std::uint16_t kEscBits = 0x1000 | 0x4000;

bool offerUpdatesEnabled()
{
    // A missing key reads as true, so updates are offered until the user declines them for good.
    return QSettings().value(kOfferUpdatesKey, true).toBool();
}

// "%1 [%2  %3]"
QString versionText(const QString& first, const QString& a, const QString& b)
{
    // Example: `versionText("1.2", "a", "b")` gives "1.2 [a  b]", with two spaces inside the
    // brackets. The three-argument `arg` fills all placeholders in one pass, so a "%" inside a
    // text is not replaced again.
    return QStringLiteral("%1 [%2  %3]").arg(first, a, b);
}

// Whole rows a table shows at the least; the page scrolls rather than squeeze them.
constexpr int kTableRowsShown = 3;

void prepareTable(QTableWidget* table)
{
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("Version"), QStringLiteral("Date"), QStringLiteral("Description")});
    // Version and date on one line each; the description takes the rest and wraps.
    QHeaderView* columns = table->horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    columns->setStretchLastSection(true);
    // Rows follow the wrapped descriptions whenever the columns change width.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Example: a 25 px header, 30 px default rows and a 1 px frame give 25 + 3 × 30 + 2 × 1 = 117
    // px as the least height.
    table->setMinimumHeight(columns->sizeHint().height() + kTableRowsShown * table->verticalHeader()->defaultSectionSize()
                            + 2 * table->frameWidth());
    // Items made by `cell()` also lose their editable flag, so cells can't be edited either way.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// The returned item is owned by the table once it is passed to `setItem`.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

FirmwareUpdateWidget::FirmwareUpdateWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::FirmwareUpdateWidget>())
    , dfu(this)
    , imageDownloader(this)
{
    // Must run first: every later line reaches widgets through `ui`.
    ui->setupUi(this);
    // The state label and progress bar stay hidden until an installation reports something.
    ui->lblUpdateState->hide();
    ui->pbUpdateProgress->hide();
    for (QTableWidget* table : {ui->cbMainFirmware, ui->cbBootloaderFirmware, ui->cbESCFirmware})
        prepareTable(table);
    // The Install buttons stay off until `refreshTables` finds a fitting entry for each part.
    setInstallButtonsEnabled(false);
    switchTimer.setSingleShot(true);
    switchTimer.setInterval(kDefaultBootloaderSwitchTimeoutMs);
    // Fires only if nothing stopped the timer first (`onDFUModeEntered` or `finishInstall`);
    // `failInstall` then ends the installation.
    connect(&switchTimer, &QTimer::timeout, this,
            [this] { failInstall(tr("The device did not start its bootloader.")); });
    // Nothing is connected to `returnTimer`; it only marks a window that `reconnectDevice` and
    // `onStatusChanged` query with `isActive()`.
    returnTimer.setSingleShot(true);
    returnTimer.setInterval(kReturnWindowMs);
    reconnectTimer.setSingleShot(true);
    reconnectTimer.setInterval(kReconnectPauseMs);
    // After a link error inside the return window, `reconnectDevice` runs once this pause has
    // passed.
    connect(&reconnectTimer, &QTimer::timeout, this, &FirmwareUpdateWidget::reconnectDevice);

    // `imageDownloader` fetches the package of a chosen entry; the firmware list itself comes from
    // `listDownloader`, set in `setFirmwareDownloader`.
    connect(&imageDownloader, &FirmwareDownloader::downloadFinished, this, &FirmwareUpdateWidget::onDownloadFinished);
    connect(&imageDownloader, &FirmwareDownloader::error, this, &FirmwareUpdateWidget::onDownloadError);
    connect(&dfu, &DFUUpdater::error, this, &FirmwareUpdateWidget::onTransferFailed);
    connect(&dfu, &DFUUpdater::updateStatus, this, &FirmwareUpdateWidget::onUpdateStatus);
    connect(ui->pbOpenFirmware, &QPushButton::clicked, this, &FirmwareUpdateWidget::installFromFile);

    // Binds each Install button and a double-click on its table to the same install. The entries
    // are captured by reference to the member lists, so the lambdas see the lists as
    // `refreshTables` refills them later.
    const auto bindTable = [this](QPushButton* button, QTableWidget* table, const QList<FirmwareInfo>& entries) {
        connect(button, &QPushButton::clicked, this, [this, table, &entries] { installFromTable(table, entries); });
        connect(table, &QTableWidget::cellDoubleClicked, this, [this, table, &entries] { installFromTable(table, entries); });
    };
    bindTable(ui->pbInstallMain, ui->cbMainFirmware, mainFirmware);
    bindTable(ui->pbInstallBootloader, ui->cbBootloaderFirmware, bootloaderFirmware);
    bindTable(ui->pbInstallESC, ui->cbESCFirmware, escFirmware);
}

FirmwareUpdateWidget::~FirmwareUpdateWidget() = default;

void FirmwareUpdateWidget::setBootloaderSwitchTimeout(int ms)
{
    switchTimer.setInterval(ms);
}

void FirmwareUpdateWidget::setDevice(std::shared_ptr<LimiterDevice> newDevice)
{
    // Drops every connection to the previous device first, so its signals no longer reach this
    // page once another device, or none, is set.
    for (const auto& connection : deviceConnections)
        disconnect(connection);
    deviceConnections.clear();
    device = std::move(newDevice);
    // With no device the labels keep what they showed, and the tables can't refresh because
    // `refreshTables` needs a device.
    if (!device)
        return;
    deviceConnections << connect(device.get(), &LimiterDevice::deviceInformationUpdated, this,
                                 &FirmwareUpdateWidget::onDeviceInformationUpdated);
    deviceConnections << connect(device.get(), &LimiterDevice::statusChanged, this,
                                 &FirmwareUpdateWidget::onStatusChanged);
    deviceConnections << connect(device.get(), &LimiterDevice::dfuModeRefused, this,
                                 &FirmwareUpdateWidget::onSwitchRefused);
    deviceConnections << connect(device.get(), &LimiterDevice::writeFailed, this,
                                 &FirmwareUpdateWidget::onDeviceWriteFailed);
    updateLabels();
}

void FirmwareUpdateWidget::setFirmwareDownloader(FirmwareDownloader* downloader)
{
    // The downloader may arrive before or after the device; `autoRefresh` and `refreshTables` each
    // check that both are present.
    listDownloader = downloader;
    if (!downloader)
        return;
    // Compares before clearing, so the deletion of an older downloader does not clear a newer one
    // set since.
    connect(downloader, &QObject::destroyed, this, [this, downloader] {
        if (listDownloader == downloader)
            listDownloader = nullptr;
    });
    // `Qt::UniqueConnection` keeps a repeated call with the same downloader from connecting each
    // slot twice.
    connect(downloader, &FirmwareDownloader::refreshFinished, this, &FirmwareUpdateWidget::refreshTables,
            Qt::UniqueConnection);
    connect(downloader, &FirmwareDownloader::error, this, &FirmwareUpdateWidget::showListFailure, Qt::UniqueConnection);
    connect(ui->pbRefreshFirmwareList, &QPushButton::clicked, downloader, &FirmwareDownloader::refresh,
            Qt::UniqueConnection);
    // If the list is already in state 2 (the state `refreshTables` requires), the tables fill now
    // rather than waiting for `refreshFinished`.
    if (downloader->listState() == 2)
        refreshTables();
    autoRefresh();
}

void FirmwareUpdateWidget::updateLabels()
{
    if (!device)
        return;
    const QByteArray words = device->versionWords();
    std::uint16_t hardwareWord = 0;
    // The first two bytes form a little-endian word. Bytes 0x00, 0x50 give 0x5000, which has both
    // 0x1000 and 0x4000 set, so the ESC controls show. Bytes 0x00, 0x10 give 0x1000, so they hide.
    // Fewer than two bytes give 0, so they hide.
    if (words.size() >= 2)
        hardwareWord = static_cast<std::uint16_t>(static_cast<std::uint8_t>(words.at(0))
                                                  | (static_cast<std::uint8_t>(words.at(1)) << 8));
    const bool esc = (hardwareWord & kEscBits) == kEscBits;
    for (QWidget* widget : std::initializer_list<QWidget*>{ui->lblCurrentESCFirmware, ui->lblCurrentESCFirmwareName,
                                                           ui->lblEscFirmwareSelect, ui->cbESCFirmware, ui->pbInstallESC})
        widget->setVisible(esc);

    using zyr::device::fieldText;
    const s_DeviceInfoBle info = device->deviceInformation();
    const QVersionNumber hardware = device->hardwareVersion();
    // Missing segments read as 0, so a short or null hardware version still fills all three
    // numbers.
    const auto segment = [&hardware](int i) { return i < hardware.segmentCount() ? hardware.segmentAt(i) : 0; };
    // Only the low four bits of the first segment are shown: a first segment of 35 (0x23) appears
    // as 3.
    ui->lblHardwareVersion->setText(QStringLiteral("%1 v %2.%3.%4")
                                        .arg(info.firmware.nameText())
                                        .arg(segment(0) & 0x0F)
                                        .arg(segment(1))
                                        .arg(segment(2)));
    ui->lblCurrentFirmware->setText(versionText(device->firmwareVersion().toString(),
                                                fieldText(info.firmware.buildText1), fieldText(info.firmware.buildText2)));
    ui->lblCurrentBootloaderFirmware->setText(versionText(device->bootloaderVersion().toString(),
                                                          fieldText(info.bootloader.buildText1),
                                                          fieldText(info.bootloader.buildText2)));
    // The ESC label takes its name first, then the version and a single build text, unlike the two
    // labels above.
    ui->lblCurrentESCFirmware->setText(versionText(info.esc.nameText(), device->escFirmwareVersion().toString(),
                                                   fieldText(info.esc.buildText1)));
    ui->lblCalibrationDate->setText(info.calibrationText());
}

void FirmwareUpdateWidget::autoRefresh()
{
    // The list is requested once per connection: `listRefreshRequested` is reset in
    // `onStatusChanged` when the link drops or fails. Waiting for the device's information ensures
    // `refreshTables` has a hardware version to match against.
    if (!deviceInfoReceived || !listDownloader || listRefreshRequested)
        return;
    if (!offerUpdatesEnabled())
        return;
    listRefreshRequested = true;
    // The answer arrives through `refreshFinished` (to `refreshTables`) or `error` (to
    // `showListFailure`).
    listDownloader->refresh();
}

void FirmwareUpdateWidget::setInstallButtonsEnabled(bool enabled)
{
    ui->pbInstallMain->setEnabled(enabled);
    ui->pbInstallBootloader->setEnabled(enabled);
    ui->pbInstallESC->setEnabled(enabled);
}

void FirmwareUpdateWidget::setInstallControlsEnabled(bool enabled)
{
    if (enabled) {
        ui->pbOpenFirmware->setEnabled(true);
        // The tables enable the buttons of the tables that have an entry to install.
        refreshTables();
    } else {
        setInstallButtonsEnabled(false);
        ui->pbOpenFirmware->setEnabled(false);
    }
}

void FirmwareUpdateWidget::refreshTables()
{
    // While an installation runs, the tables and entry lists stay as they are; they refill when
    // `finishInstall` re-enables the controls.
    if (!device || !listDownloader || listDownloader->listState() != 2 || updating())
        return;

    struct Part {
        QTableWidget* table;
        QList<FirmwareInfo>* entries;
        QPushButton* install;
        int type;
    };
    // Each part ties a table to its member entry list, its Install button and the list type it
    // keeps.
    const std::array<Part, 3> parts = {Part{ui->cbMainFirmware, &mainFirmware, ui->pbInstallMain, FirmwareInfo::kMain},
                                       Part{ui->cbBootloaderFirmware, &bootloaderFirmware, ui->pbInstallBootloader,
                                            FirmwareInfo::kBootloader},
                                       Part{ui->cbESCFirmware, &escFirmware, ui->pbInstallESC, FirmwareInfo::kEsc}};
    // Every button goes off first; only a part that finds a best entry switches its button back
    // on.
    setInstallButtonsEnabled(false);
    const QList<FirmwareInfo> all = listDownloader->firmwareList();
    const QVersionNumber hardware = device->hardwareVersion();

    for (const Part& part : parts) {
        // Cleared even when nothing fits, so a part with no fitting entry shows an empty table and
        // keeps its button disabled.
        part.table->setRowCount(0);
        part.entries->clear();
        QList<FirmwareInfo> entries;
        for (const FirmwareInfo& info : all) {
            if (info.type == part.type)
                entries << info;
        }
        // Newest date first; the stable sort keeps the list's order among equal dates.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const FirmwareInfo& a, const FirmwareInfo& b) { return a.date > b.date; });

        // `best` points into the local `entries` and is used only within this iteration. It is the
        // highest firmware version among fitting entries, not the newest date; with the strict
        // `>`, the earlier-listed of two equal versions wins.
        const FirmwareInfo* best = nullptr;
        for (const FirmwareInfo& info : entries) {
            // An entry fits when its hardware version is a prefix of the device's: an entry for
            // 2.1 fits a device at 2.1.3 but not one at 2.2.0.
            if (!info.hardwareVersion.isPrefixOf(hardware))
                continue;
            part.entries->append(info);
            if (!best || info.firmwareVersion > best->firmwareVersion)
                best = &info;
        }
        part.table->setRowCount(static_cast<int>(part.entries->size()));
        for (int row = 0; row < part.entries->size(); ++row) {
            const FirmwareInfo& info = part.entries->at(row);
            part.table->setItem(row, 0, cell(info.firmwareVersion.toString()));
            part.table->setItem(row, 1, cell(info.date.date().toString(Qt::TextDate)));
            part.table->setItem(row, 2, cell(info.description));
        }
        if (best) {
            for (int row = 0; row < part.entries->size(); ++row) {
                // The best row is found by sha1 because `best` points into the local list, not
                // into the table. With duplicate sha1 values, the first row is selected.
                if (part.entries->at(row).sha1 == best->sha1) {
                    part.table->setCurrentCell(row, 0);
                    break;
                }
            }
            part.install->setEnabled(true);
        }
        part.table->resizeRowsToContents();
    }
    // Deferred to the event loop, so this call returns, and its callers finish, before a prompt
    // can open.
    QTimer::singleShot(0, this, &FirmwareUpdateWidget::offerUpdate);
}

void FirmwareUpdateWidget::showListFailure()
{
    for (QTableWidget* table : {ui->cbMainFirmware, ui->cbBootloaderFirmware, ui->cbESCFirmware}) {
        // Clearing first and then setting one row drops every old row, leaving "Not found" in the
        // first column only.
        table->setRowCount(0);
        table->setRowCount(1);
        table->setItem(0, 0, cell(tr("Not found")));
    }
    // With the lists empty, `installFromTable` rejects any row because it is not below the list
    // size.
    mainFirmware.clear();
    bootloaderFirmware.clear();
    escFirmware.clear();
    setInstallButtonsEnabled(false);
}

bool FirmwareUpdateWidget::candidateQualifies(const FirmwareInfo& info) const
{
    if (!device)
        return false;
    // `normalized()` drops trailing zeros, so 1.2.0 and 1.2 compare as equal.
    const QVersionNumber hardware = device->hardwareVersion().normalized();
    const QVersionNumber installed = device->firmwareVersion().normalized();
    // Without both versions from the device there is nothing to compare, so no entry qualifies.
    if (hardware.isNull() || installed.isNull())
        return false;
    // Only a main-firmware entry with a known hardware version that fits and a strictly newer
    // version qualifies. Installed 1.4 with an offered 1.4.0 is not newer; 1.5 is.
    return info.type == FirmwareInfo::kMain && !info.hardwareVersion.isNull()
           && info.hardwareVersion.normalized().isPrefixOf(hardware)
           && info.firmwareVersion.normalized() > installed;
}

bool FirmwareUpdateWidget::findCandidate(FirmwareInfo& candidate) const
{
    bool found = false;
    // Requires `listDownloader` to be non-null; `offerUpdate`, its only caller, checks that first.
    for (const FirmwareInfo& info : listDownloader->firmwareList()) {
        if (!candidateQualifies(info))
            continue;
        // Keeps the highest qualifying version; among equal versions, the first one found stays.
        if (!found || info.firmwareVersion.normalized() > candidate.firmwareVersion.normalized()) {
            candidate = info;
            found = true;
        }
    }
    return found;
}

void FirmwareUpdateWidget::offerUpdate()
{
    // `offerShown` limits the prompt to once per connection; `onStatusChanged` resets it when the
    // link ends and no installation runs.
    if (!deviceInfoReceived || !listDownloader || offerShown || updating() || !offerUpdatesEnabled()
        || listDownloader->listState() != 2)
        return;
    FirmwareInfo candidate;
    if (!findCandidate(candidate))
        return;
    // While another window is modal or this window is hidden, it tries again every
    // `kOfferRetryMs`. `offerShown` is still false then, so each retry rechecks every condition.
    if (QApplication::activeModalWidget() || !window()->isVisible()) {
        QTimer::singleShot(kOfferRetryMs, this, &FirmwareUpdateWidget::offerUpdate);
        return;
    }

    offerShown = true;
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto form = std::make_shared<Ui::FirmwareUpdatePrompt>();
    form->setupUi(dialog);
    form->versions->setText(tr("Device: %1\nInstalled: %2\nAvailable: %3")
                                .arg(device->name(), device->firmwareVersion().toString(),
                                     candidate.firmwareVersion.toString()));
    connect(form->cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Storing false makes `offerUpdatesEnabled` block future prompts and automatic list refreshes.
    connect(form->never, &QPushButton::clicked, dialog, [dialog] {
        QSettings().setValue(kOfferUpdatesKey, false);
        dialog->reject();
    });
    // The candidate is copied into the lambda and checked again on click, since the connection or
    // the installed version may have changed while the prompt was open.
    connect(form->update, &QPushButton::clicked, this, [this, dialog, candidate] {
        dialog->accept();
        if (!deviceInfoReceived || updating() || !candidateQualifies(candidate))
            return;
        // Installs only if the candidate is one of the table's filtered entries; otherwise the
        // click does nothing. The row is selected first because `installFromTable` reads the
        // current row and requires a selection.
        for (int row = 0; row < mainFirmware.size(); ++row) {
            if (mainFirmware.at(row).sha1 == candidate.sha1) {
                ui->cbMainFirmware->setCurrentCell(row, 0);
                installFromTable(ui->cbMainFirmware, mainFirmware);
                return;
            }
        }
    });
    // Keeps the form's pointers alive as long as the dialog.
    connect(dialog, &QObject::destroyed, dialog, [form] {});
    // A `QPointer`, so `onStatusChanged` can reject a prompt that is still open, and finds null
    // once the dialog has been deleted.
    prompt = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void FirmwareUpdateWidget::installFromTable(QTableWidget* table, const QList<FirmwareInfo>& entries)
{
    // Needs a selection and a row inside the entry list; double-clicking an empty area or the "Not
    // found" row does nothing.
    if (updating() || !table->selectionModel()->hasSelection())
        return;
    const int row = table->currentRow();
    if (row < 0 || row >= entries.size())
        return;
    const FirmwareInfo info = entries.at(row);
    // No update prompt opens during or after this installation on the same connection.
    offerShown = true;
    // `onDownloadFinished` and `onDownloadError` act only while the stage is still Downloading.
    beginInstall(InstallStage::Downloading);
    emit updateRequested();
    imageDownloader.download(info);
}

void FirmwareUpdateWidget::installFromFile()
{
    const QString busy = tr("A firmware update is already in progress.");
    if (updating()) {
        showMessage(QMessageBox::Warning, QString(), busy);
        return;
    }
    const QString path = chooseFirmwareFile(this, tr("Please select firmware update file"),
                                            QSettings().value(kFirmwareFileKey).toString());
    // An empty path means the chooser was cancelled.
    if (path.isEmpty())
        return;
    // The file dialog ran its own event loop; an installation may have begun meanwhile.
    if (updating()) {
        showMessage(QMessageBox::Warning, QString(), busy);
        return;
    }
    // The unique_ptr frees the package if loading fails; it is released only once loading has
    // succeeded.
    auto firmware = std::make_unique<Firmware>(path);
    if (!firmware->isLoaded()) {
        showMessage(QMessageBox::Critical, tr("Error loading firmware update file"),
                    tr("Error: %1").arg(firmware->statusText()));
        return;
    }
    QSettings().setValue(kFirmwareFileKey, path);
    offerShown = true;
    dfu.setFirmware(firmware.release());
    // A local file skips Downloading; Switching only marks the installation as busy until
    // `sendPackage` sets the real stage.
    beginInstall(InstallStage::Switching);
    sendPackage();
}

void FirmwareUpdateWidget::onDownloadFinished(Firmware* firmware)
{
    // A package that arrives outside Downloading, for example after the installation already
    // failed, belongs to no installation and is freed here.
    if (stage != InstallStage::Downloading) {
        delete firmware;
        return;
    }
    qCDebug(lcFirmwarePage) << "download finished";
    if (!deviceInfoReceived && !dfuModeEntered
        && (!device || device->status() == LimiterConnectionStatus::Disconnected)) {
        // The tab's link was closed while the package was downloading.
        delete firmware;
        failInstall(tr("The device is not connected, so the firmware was not installed. Connect to the device "
                       "and try again, or use Tools > Recover device if it was left in its bootloader."));
        return;
    }
    dfu.setFirmware(firmware);
    sendPackage();
}

void FirmwareUpdateWidget::onDownloadError()
{
    if (stage != InstallStage::Downloading)
        return;
    // `errorMessage` ends the installation. Because the stage is Downloading, `finishInstall`
    // starts no return window, since the device was never asked to switch.
    errorMessage(imageDownloader.errorText());
}

void FirmwareUpdateWidget::beginInstall(InstallStage first)
{
    stage = first;
    // Prevents a restart report from an earlier installation from being announced during this one.
    awaitingRestart = false;
    setInstallControlsEnabled(false);
    // The last installation's outcome stays on show until the next one begins.
    ui->lblUpdateState->hide();
    ui->pbUpdateProgress->hide();
    ui->pbUpdateProgress->setValue(0);
}

void FirmwareUpdateWidget::sendPackage()
{
    // The application reports on the tab's link, or there is no link to look with (a request
    // without a link fails at once): the device is asked to start its bootloader.
    if (deviceInfoReceived || !device
        || (device->status() == LimiterConnectionStatus::Disconnected && !dfuModeEntered)) {
        beginSwitch();
        return;
    }
    // Reached only with a device present. Example: after a failed transfer (`dfuModeEntered` set)
    // with the link down, the device is located rather than asked to switch.
    beginLocate();
}

void FirmwareUpdateWidget::beginLocate()
{
    // The tab's link gave up or is still on its way back, or the device was left in its
    // bootloader; after an update it may be in either. The application is looked for through
    // the tab's link, the bootloader by the DFU client: the first to answer decides.
    stage = InstallStage::Locating;
    ui->lblUpdateState->setText(tr("Looking for the device..."));
    ui->lblUpdateState->show();
    // Only a link in `ConnectionError` is reopened; one that is Disconnected is left closed.
    if (device->status() == LimiterConnectionStatus::ConnectionError)
        device->connectDevice();
    qCDebug(lcFirmwarePage) << "should start update process";
    // From here, whichever answers first decides: `onDeviceInformationUpdated` (the application)
    // or `onUpdateStatus` (the bootloader). `onTransferFailed` in this stage ends the
    // installation.
    dfu.start(device->address());
}

void FirmwareUpdateWidget::beginSwitch()
{
    stage = InstallStage::Switching;
    // Runs until `onDFUModeEntered` stops it, or until a refusal, a write failure or a timeout
    // fails the installation.
    switchTimer.start();
    // The request itself is sent by whatever is connected to this signal; the confirmation comes
    // back through `onDFUModeEntered`.
    emit enterDFUMode();
}

void FirmwareUpdateWidget::onDFUModeEntered()
{
    // A confirmation that comes after the wait ended belongs to no installation.
    if (stage != InstallStage::Switching)
        return;
    switchTimer.stop();
    dfuModeEntered = true;
    // The application's connection ends with the switch; what it reported is past.
    deviceInfoReceived = false;
    startTransfer();
}

void FirmwareUpdateWidget::onSwitchRefused(int result)
{
    if (stage == InstallStage::Switching)
        failInstall(tr("The device refused to start its bootloader (code %1).").arg(result));
}

void FirmwareUpdateWidget::onDeviceWriteFailed(const QString& what)
{
    if (stage == InstallStage::Switching && what == kButtonlessWrite)
        failInstall(tr("The device did not start its bootloader."));
}

void FirmwareUpdateWidget::startTransfer()
{
    // Without a device there is no address to scan for.
    if (!device) {
        failInstall(tr("The device did not start its bootloader."));
        return;
    }
    stage = InstallStage::Transferring;
    // The scan may take a while; the first step of the transfer replaces this.
    ui->lblUpdateState->setText(tr("Looking for the device's bootloader..."));
    ui->lblUpdateState->show();
    dfu.start(device->address());
}

void FirmwareUpdateWidget::onTransferFailed(const QString& message)
{
    if (stage == InstallStage::Locating) {
        // In Locating, failure means neither the application nor the bootloader answered.
        failInstall(message + QStringLiteral("\n\n")
                    + tr("The device answered neither in its application nor in its bootloader. Bring it in range "
                         "and press Install or \"Install from local file\" again, or use Tools > Recover device."));
        return;
    }
    // If the device never confirmed the switch, it is still in its application, so the plain
    // message is enough.
    if (!dfuModeEntered) {
        errorMessage(message);
        return;
    }
    errorMessage(message + QStringLiteral("\n\n")
                 + tr("The device may have been left in its bootloader. Press Install or \"Install from local file\" "
                      "again to finish the update, or use Tools > Recover device."));
}

void FirmwareUpdateWidget::finishInstall()
{
    // Once asked to switch, the device may have left its application, however this ended.
    const bool deviceMayHaveLeft = stage == InstallStage::Switching || stage == InstallStage::Locating
                                   || stage == InstallStage::Transferring;
    // Set to Idle before the controls are re-enabled, so `refreshTables` inside them does not
    // return early.
    stage = InstallStage::Idle;
    switchTimer.stop();
    setInstallControlsEnabled(true);
    if (deviceMayHaveLeft)
        beginReturn();
}

void FirmwareUpdateWidget::beginReturn()
{
    // A transfer can outlast the time the link waits for the device to reappear after the
    // switch; the link then gives up and stays down, and the tab would keep what it showed.
    returnTimer.start();
    // Tries at once in case the link already gave up during the transfer.
    reconnectDevice();
}

void FirmwareUpdateWidget::reconnectDevice()
{
    // Only a link that gave up is asked again; one still trying, or closed on request, is
    // left as it is.
    if (device && returnTimer.isActive() && device->status() == LimiterConnectionStatus::ConnectionError) {
        qCDebug(lcFirmwarePage) << "Connecting to the device again after the update";
        device->connectDevice();
    }
}

void FirmwareUpdateWidget::failInstall(const QString& message)
{
    qCWarning(lcFirmwarePage).noquote() << "Firmware update failed:" << message;
    errorMessage(message);
}

void FirmwareUpdateWidget::errorMessage(const QString& message)
{
    // Ends the installation before the message opens, so the page is already idle when the user
    // reads it.
    finishInstall();
    // No step was reported: the search for the bootloader is over.
    if (ui->pbUpdateProgress->isHidden())
        ui->lblUpdateState->hide();
    showMessage(QMessageBox::Warning, QString(), message);
}

void FirmwareUpdateWidget::showMessage(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    openFirmwareMessage(this, icon, title, text);
}

void FirmwareUpdateWidget::onUpdateStatus(StateM state, uint32_t progress)
{
    if (stage == InstallStage::Locating) {
        // The bootloader answered first: the device waits in it.
        stage = InstallStage::Transferring;
        dfuModeEntered = true;
    }
    ui->lblUpdateState->show();
    ui->pbUpdateProgress->show();
    ui->lblUpdateState->setText(dfuStateText("FirmwareUpdateWidget", state));
    // Only the bar's value is capped at 100; whether the transfer completes is decided from the
    // raw progress below.
    ui->pbUpdateProgress->setValue(static_cast<int>(std::min<uint32_t>(progress, 100)));
    // Only a progress of exactly 100 completes the installation.
    if (progress != 100)
        return;
    finishInstall();
    // The device restarts; where it is then, the next installation finds out.
    dfuModeEntered = false;
    const Firmware* firmware = dfu.firmware();
    // Packages of kind 1 wait for the application's next report to confirm the restart; any other
    // loaded kind is followed by the question whether to install the main firmware.
    if (firmware && firmware->kind() == 1) {
        awaitingRestart = true;
        showMessage(QMessageBox::Information, QString(),
                    tr("Firmware was uploaded successully. Please reconnect to device."));
    } else if (firmware) {
        QMessageBox* box = openFirmwareMessage(
            this, QMessageBox::Question, QString(),
            tr("Bootloader firnware was uploaded successully. Reinstall main firmware?"),
            QMessageBox::Yes | QMessageBox::No);
        connect(box, &QMessageBox::finished, this, [this, box] {
            // Acts only on Yes, and only if no other installation started while the question was
            // open.
            if (box->standardButton(box->clickedButton()) != QMessageBox::Yes || updating())
                return;
            qCDebug(lcFirmwarePage) << "bootloader updated";
            qCDebug(lcFirmwarePage) << "now installing main";
            installMainAfterBootloader();
        });
    }
}

void FirmwareUpdateWidget::installMainAfterBootloader()
{
    // The list is empty when the firmware list failed or had no main entry fitting this device.
    if (mainFirmware.isEmpty()) {
        showMessage(QMessageBox::Information, QString(),
                    tr("The firmware list has no main firmware for this device. Install its package with "
                       "\"Install from local file\"."));
        return;
    }
    // `installFromTable` would silently do nothing without a selection, so the user is told what
    // to do instead.
    if (!ui->cbMainFirmware->selectionModel()->hasSelection()) {
        showMessage(QMessageBox::Information, QString(),
                    tr("Choose the main firmware in the list and press Install."));
        return;
    }
    installFromTable(ui->cbMainFirmware, mainFirmware);
}

void FirmwareUpdateWidget::onDeviceInformationUpdated()
{
    deviceInfoReceived = true;
    // The application answered, so the return window is over and any pending reconnect is
    // cancelled.
    returnTimer.stop();
    reconnectTimer.stop();
    // The application runs: the device is out of its bootloader.
    if (stage != InstallStage::Transferring)
        dfuModeEntered = false;
    if (stage == InstallStage::Locating) {
        // The application answered first; the link sends the request once its DFU service is up.
        dfu.abort();
        ui->lblUpdateState->hide();
        beginSwitch();
    }
    // Announced only after a package that set `awaitingRestart`, and only once no installation is
    // running.
    if (awaitingRestart && !updating()) {
        // What the application itself reports, read on this connection.
        awaitingRestart = false;
        // The version comes from the raw word, through `versionMajor` and `versionMinor`.
        const std::uint16_t word = device->deviceInformation().firmware.versionWord;
        ui->lblUpdateState->setText(tr("The device restarted with firmware %1.")
                                        .arg(QVersionNumber(zyr::device::versionMajor(word),
                                                            zyr::device::versionMinor(word))
                                                 .toString()));
        ui->lblUpdateState->show();
    }
    updateLabels();
    autoRefresh();
    // Runs last, so the tables match against the hardware version just reported.
    refreshTables();
}

void FirmwareUpdateWidget::onStatusChanged(LimiterConnectionStatus status)
{
    if (status != LimiterConnectionStatus::Disconnected && status != LimiterConnectionStatus::ConnectionError)
        return;
    deviceInfoReceived = false;
    // Allows `autoRefresh` to request the list again once the next connection reports.
    listRefreshRequested = false;
    // Qt turns the controller unconnected only after reporting its error: ask again later.
    if (status == LimiterConnectionStatus::ConnectionError && returnTimer.isActive())
        reconnectTimer.start();
    if (QDialog* open = prompt.data())
        open->reject();
    // During an installation the flag stays set, so the prompt does not appear when the device
    // comes back.
    if (!updating())
        offerShown = false;
}

void FirmwareUpdateWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Row heights follow the wrapped descriptions, which depend on column widths known only once
    // the page is shown.
    for (QTableWidget* table : {ui->cbMainFirmware, ui->cbBootloaderFirmware, ui->cbESCFirmware})
        table->resizeRowsToContents();
}

void FirmwareUpdateWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // retranslateUi puts back the form's own texts; restore what the page showed.
        const QString state = ui->lblUpdateState->text();
        // `isHidden()` reads the label's own flag, so the result does not depend on whether the
        // page itself is visible.
        const bool stateShown = !ui->lblUpdateState->isHidden();
        ui->retranslateUi(this);
        if (stateShown)
            ui->lblUpdateState->setText(state);
        // Rebuilds the texts that `retranslateUi` reset, from the device's current information.
        updateLabels();
    }
    QWidget::changeEvent(event);
}
