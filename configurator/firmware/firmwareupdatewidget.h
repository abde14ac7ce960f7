#pragma once

#include "dfuupdater.h"
#include "firmwaredownloader.h"
#include "firmwareinfo.h"

#include <QDialog>
#include <QMessageBox>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

class Firmware;
class LimiterDevice;
class QTableWidget;
enum class LimiterConnectionStatus : std::int32_t;

namespace Ui {
class FirmwareUpdateWidget;
}

// The "Firmware update" page of a device tab: installed versions, the fitting entries of the
// shared firmware list, the update prompt and the installation through the device's bootloader.
class FirmwareUpdateWidget : public QWidget {
    Q_OBJECT

public:
    // Pause before the update prompt tries again while another window is modal.
    static constexpr int kOfferRetryMs = 500;
    // How long the device may take to confirm that it starts its bootloader.
    static constexpr int kDefaultBootloaderSwitchTimeoutMs = 10000;
    // After an installation the device restarts; for this long the tab's link is asked again
    // whenever it gives up on the device, each time after a pause.
    static constexpr int kReturnWindowMs = 60000;
    static constexpr int kReconnectPauseMs = 1000;

    explicit FirmwareUpdateWidget(QWidget* parent = nullptr);
    ~FirmwareUpdateWidget() override;

    void setDevice(std::shared_ptr<LimiterDevice> device);
    void setFirmwareDownloader(FirmwareDownloader* downloader);
    void setBootloaderSwitchTimeout(int ms);

signals:
    void enterDFUMode();
    void updateRequested();

public slots:
    void onDFUModeEntered();
    void errorMessage(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // One installation runs at a time; it always ends back at Idle, success or failure.
    enum class InstallStage {
        Idle,
        Downloading,   // the package of a table entry is being downloaded
        Switching,     // the device was asked to start its bootloader and has not confirmed
        Locating,      // the device is looked for in its application and in its bootloader
        Transferring,  // the DFU client looks for the bootloader and sends the package
    };

    bool updating() const { return stage != InstallStage::Idle; }
    void beginInstall(InstallStage first);
    // The loaded package goes to wherever the device is now: an application that reports on
    // the tab's link is asked to start its bootloader; otherwise the device is looked for.
    void sendPackage();
    void beginSwitch();
    void beginLocate();
    void startTransfer();
    void onTransferFailed(const QString& message);
    void installMainAfterBootloader();
    void finishInstall();
    // Brings the tab's link back to the device once an installation has ended.
    void beginReturn();
    void reconnectDevice();
    void failInstall(const QString& message);
    void onSwitchRefused(int result);
    void onDeviceWriteFailed(const QString& what);
    void setInstallControlsEnabled(bool enabled);
    void showMessage(QMessageBox::Icon icon, const QString& title, const QString& text);

    void updateLabels();
    void autoRefresh();
    void refreshTables();
    void showListFailure();
    void offerUpdate();
    bool findCandidate(FirmwareInfo& candidate) const;
    bool candidateQualifies(const FirmwareInfo& info) const;
    void installFromTable(QTableWidget* table, const QList<FirmwareInfo>& entries);
    void installFromFile();
    void onDownloadFinished(Firmware* firmware);
    void onDownloadError();
    void onUpdateStatus(StateM state, uint32_t progress);
    void onDeviceInformationUpdated();
    void onStatusChanged(LimiterConnectionStatus status);
    void setInstallButtonsEnabled(bool enabled);

    std::unique_ptr<Ui::FirmwareUpdateWidget> ui;
    DFUUpdater dfu;
    // Not owned; cleared when the owner deletes it.
    FirmwareDownloader* listDownloader = nullptr;
    FirmwareDownloader imageDownloader;
    std::shared_ptr<LimiterDevice> device;
    QList<QMetaObject::Connection> deviceConnections;
    InstallStage stage = InstallStage::Idle;
    // The device confirmed the switch to its bootloader and no transfer has been completed
    // since: a failed one may have left it there. Cleared once the application reports again.
    bool dfuModeEntered = false;
    // An application package was completed; the device's next report confirms the restart.
    bool awaitingRestart = false;
    bool deviceInfoReceived = false;
    bool listRefreshRequested = false;
    bool offerShown = false;
    QTimer switchTimer;
    // Runs while the tab's link is being brought back after an installation.
    QTimer returnTimer;
    QTimer reconnectTimer;
    QPointer<QDialog> prompt;
    QList<FirmwareInfo> mainFirmware;
    QList<FirmwareInfo> bootloaderFirmware;
    QList<FirmwareInfo> escFirmware;
};
