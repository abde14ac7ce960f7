/*
 * Declares the recovery dialog. It holds a scan agent behind a raw pointer that it deletes itself,
 * the DFUUpdater it drives, and the discovered devices. packageSelected enables Recover and
 * decides whether recovering opens the file chooser first.
 */
#pragma once

#include "dfuupdater.h"

#include <QBluetoothDeviceInfo>
#include <QDialog>
#include <QList>

#include <cstdint>
#include <memory>

class QBluetoothDeviceDiscoveryAgent;
class QTableWidgetItem;

namespace Ui {
class FirmwareRecoveryDialog;
}

// Sends a local firmware package straight to a device found by a scan, for a device left in
// its bootloader.
class FirmwareRecoveryDialog : public QDialog {
    Q_OBJECT

public:
    explicit FirmwareRecoveryDialog(QWidget* parent = nullptr);
    ~FirmwareRecoveryDialog() override;

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void onDeviceDiscovered(const QBluetoothDeviceInfo& info);
    void onDeviceDiscoveryFinished();
    void onDeviceSelected(QTableWidgetItem* current, QTableWidgetItem* previous);
    void recoverSelectedDevice();
    void selectFirmware();
    void errorMessage(QString message);
    void onUpdateStatus(StateM state, uint32_t progress);

private:
    void toggleScan();
    void stopScan();

    std::unique_ptr<Ui::FirmwareRecoveryDialog> ui;
    QBluetoothDeviceDiscoveryAgent* discoveryAgent = nullptr;
    bool packageSelected = false;
    DFUUpdater dfu;
    // Same order as the table rows, so a row number indexes this list directly.
    QList<QBluetoothDeviceInfo> devices;
};
