#pragma once

#include "dfuupdater.h"
#include "firmwaredownloader.h"
#include "firmwareinfo.h"

#include <QDialog>
#include <QList>
#include <QPointer>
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

    explicit FirmwareUpdateWidget(QWidget* parent = nullptr);
    ~FirmwareUpdateWidget() override;

    void setDevice(std::shared_ptr<LimiterDevice> device);
    void setFirmwareDownloader(FirmwareDownloader* downloader);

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
    bool dfuModeEntered = false;
    bool deviceInfoReceived = false;
    bool listRefreshRequested = false;
    bool offerShown = false;
    bool updating = false;
    QPointer<QDialog> prompt;
    QList<FirmwareInfo> mainFirmware;
    QList<FirmwareInfo> bootloaderFirmware;
    QList<FirmwareInfo> escFirmware;
};
