/*
 * Scans for Bluetooth devices, lists each new one in a table, loads a local package, and sends it
 * through a DFUUpdater to the chosen device. The scan starts in the constructor. Choosing a
 * package hands the Firmware to dfu and sets packageSelected. Recover is enabled only when both a
 * package is loaded and a row is current. Progress and errors from dfu appear in the status label,
 * the progress bar and non-blocking message boxes.
 */
#include "firmwarerecoverydialog.h"

#include "dfustatetext.h"
#include "firmware.h"
#include "firmwarefilechooser.h"
#include "firmwaremessagebox.h"
#include "limiterdevice.h"
#include "ui_firmwarerecoverydialog.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QEvent>
#include <QSettings>

namespace {
// Settings key for the last accepted package path, used as the chooser's starting point.
const QString kFirmwareFileKey = QStringLiteral("firmware_file");
}

FirmwareRecoveryDialog::FirmwareRecoveryDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::FirmwareRecoveryDialog>())
    , dfu(this)
{
    ui->setupUi(this);
    // Recover stays disabled until both a device row and a package exist.
    ui->pbRecover->setEnabled(false);
    ui->lblRecoveryStatus->hide();
    ui->pbRecoveryProgress->hide();

    discoveryAgent = new QBluetoothDeviceDiscoveryAgent();
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
            &FirmwareRecoveryDialog::onDeviceDiscovered, Qt::QueuedConnection);
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::finished, this,
            &FirmwareRecoveryDialog::onDeviceDiscoveryFinished);
    // A scan that cannot run (no adapter) ends like a finished one.
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
            &FirmwareRecoveryDialog::onDeviceDiscoveryFinished);
    connect(ui->pbScan, &QPushButton::clicked, this, &FirmwareRecoveryDialog::toggleScan);
    connect(ui->lwDevices, &QTableWidget::currentItemChanged, this, &FirmwareRecoveryDialog::onDeviceSelected);
    connect(ui->pbRecover, &QPushButton::clicked, this, &FirmwareRecoveryDialog::recoverSelectedDevice);
    connect(ui->lwDevices, &QTableWidget::itemDoubleClicked, this, &FirmwareRecoveryDialog::recoverSelectedDevice);
    connect(ui->pbOpenFile, &QPushButton::clicked, this, &FirmwareRecoveryDialog::selectFirmware);
    connect(&dfu, &DFUUpdater::error, this, &FirmwareRecoveryDialog::errorMessage);
    connect(&dfu, &DFUUpdater::updateStatus, this, &FirmwareRecoveryDialog::onUpdateStatus);
    // The scan begins as soon as the dialog is built.
    toggleScan();
}

FirmwareRecoveryDialog::~FirmwareRecoveryDialog()
{
    // The agent has no parent: stop its scan and release it with the dialog.
    if (discoveryAgent->isActive())
        discoveryAgent->stop();
    delete discoveryAgent;
}

void FirmwareRecoveryDialog::toggleScan()
{
    if (discoveryAgent->isActive()) {
        stopScan();
        return;
    }
    discoveryAgent->start();
    ui->pbScan->setText(tr("Stop scanning"));
}

void FirmwareRecoveryDialog::stopScan()
{
    discoveryAgent->stop();
    ui->pbScan->setText(tr("Rescan"));
}

void FirmwareRecoveryDialog::onDeviceDiscoveryFinished()
{
    ui->pbScan->setText(tr("Rescan"));
}

void FirmwareRecoveryDialog::onDeviceDiscovered(const QBluetoothDeviceInfo& info)
{
    if (info.rssi() == 0)
        return;
    const QString address = LimiterDevice::addressString(info);
    // Duplicates are matched by equality or by address text, so a device reported again keeps its
    // first row. Because append and insertRow happen together, devices[i] always matches table row
    // i, and recoverSelectedDevice relies on that.
    for (const QBluetoothDeviceInfo& listed : std::as_const(devices)) {
        if (listed == info || LimiterDevice::addressString(listed) == address)
            return;
    }
    devices.append(info);
    const int row = ui->lwDevices->rowCount();
    ui->lwDevices->insertRow(row);
    ui->lwDevices->setItem(row, 0, new QTableWidgetItem(tr("%1 (%2)").arg(info.name(), address)));
    ui->lwDevices->setItem(row, 1, new QTableWidgetItem(tr("%1dBi").arg(info.rssi())));
    ui->lwDevices->resizeColumnsToContents();
}

void FirmwareRecoveryDialog::onDeviceSelected(QTableWidgetItem* current, QTableWidgetItem* /*previous*/)
{
    // Both a current row and a loaded package are required.
    ui->pbRecover->setEnabled(current != nullptr && packageSelected);
}

void FirmwareRecoveryDialog::selectFirmware()
{
    const QString path = chooseFirmwareFile(this, tr("Please select firmware update file"),
                                            QSettings().value(kFirmwareFileKey).toString());
    // An empty path means the chooser was cancelled.
    if (path.isEmpty())
        return;
    auto firmware = std::make_unique<Firmware>(path);
    // On failure, the earlier package and packageSelected stay as they were.
    if (!firmware->isLoaded()) {
        openFirmwareMessage(this, QMessageBox::Critical, tr("Error loading firmware update file"),
                            tr("Error: %1").arg(firmware->statusText()));
        return;
    }
    QSettings().setValue(kFirmwareFileKey, path);
    // Kind 1 is the application section; anything else is shown as bootloader.
    const QString kind = firmware->kind() == 1 ? QStringLiteral("Application") : QStringLiteral("Bootloader");
    ui->lblSelectedFile->setText(QStringLiteral("%1 (%2)").arg(path, kind));
    // The pointer goes to dfu and is no longer deleted here.
    dfu.setFirmware(firmware.release());
    packageSelected = true;
    // The package is now loaded, so only a current row is still needed.
    ui->pbRecover->setEnabled(ui->lwDevices->currentItem() != nullptr);
}

void FirmwareRecoveryDialog::recoverSelectedDevice()
{
    // The scan is stopped before connecting to a device.
    if (discoveryAgent->isActive())
        stopScan();
    const int row = ui->lwDevices->currentRow();
    // The row must be both selected and a valid index into devices.
    if (!ui->lwDevices->selectionModel()->hasSelection() || row < 0 || row >= devices.size())
        return;
    // A double-click with no package opens the chooser first. If the user cancels or the package
    // fails to load, nothing more happens.
    if (!packageSelected)
        selectFirmware();
    if (!packageSelected)
        return;
    // dfu is reset before each connection attempt.
    dfu.reset();
    dfu.connectToDevice(devices.at(row));
}

void FirmwareRecoveryDialog::errorMessage(QString message)
{
    openFirmwareMessage(this, QMessageBox::Warning, QString(), message);
}

void FirmwareRecoveryDialog::onUpdateStatus(StateM state, uint32_t progress)
{
    ui->lblRecoveryStatus->show();
    ui->pbRecoveryProgress->show();
    ui->lblRecoveryStatus->setText(dfuStateText("FirmwareRecoveryDialog", state));
    // Progress is clamped to at most 100 for the bar, and exactly 100 shows the success message.
    ui->pbRecoveryProgress->setValue(static_cast<int>(std::min<uint32_t>(progress, 100)));
    if (progress == 100)
        openFirmwareMessage(this, QMessageBox::Information, QString(),
                            tr("Device was recovered successully. You can close this window now."));
}

void FirmwareRecoveryDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // retranslateUi puts back the form's own texts; restore what the dialog showed.
        const QString file = ui->lblSelectedFile->text();
        const QString status = ui->lblRecoveryStatus->text();
        ui->retranslateUi(this);
        if (packageSelected)
            ui->lblSelectedFile->setText(file);
        // The status is restored only once the label is visible, which means at least one status
        // update has arrived.
        if (!ui->lblRecoveryStatus->isHidden())
            ui->lblRecoveryStatus->setText(status);
        // retranslateUi resets the scan button, so its text is rebuilt from the agent's current
        // state.
        ui->pbScan->setText(discoveryAgent->isActive() ? tr("Stop scanning") : tr("Rescan"));
    }
    QDialog::changeEvent(event);
}
