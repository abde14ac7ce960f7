#pragma once

// The device tab of an FSR logger: the limiter tab's telemetry, log, terminal and common
// settings pages, without limit sets or motor controller pages.

#include "devicetabform.h"

#include <QWidget>

#include <memory>

class CommonSettingsWidget;
class FirmwareDownloader;
class FirmwareUpdateWidget;
class FsrLoggerTelemetryWidget;
class LimiterDevice;
class LimiterTerminal;
class LoggerWidget;

class FsrLoggerSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int telemetryRow = 0;
    static constexpr int loggerRow = 1;
    static constexpr int terminalRow = 2;
    static constexpr int commonRow = 3;
    static constexpr int firmwareRow = 4;

    explicit FsrLoggerSettingsWidget(QWidget* parent = nullptr, std::shared_ptr<LimiterDevice> device = {});
    ~FsrLoggerSettingsWidget() override;

    void setDevice(std::shared_ptr<LimiterDevice> device);
    // Hands the list downloader to the firmware page; its first update request shows that page.
    void setFirmwareDownloader(FirmwareDownloader* downloader);
    std::shared_ptr<LimiterDevice> device() const { return m_device; }

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void onSettingsPageChanged(int currentPage);
    void saveSettings();
    void resetSettings();

private:
    void onCommonSettingsUpdated();
    void onDefaultLimitSettingsUpdated(int index);
    void onUserLimitSettingsUpdated(int index);
    void onLoggerServiceDiscovered();
    void retranslateUi();

    zyr::configurator::DeviceTabForm m_form;
    FsrLoggerTelemetryWidget* pageTelemetry = nullptr;
    LoggerWidget* pLogger = nullptr;
    LimiterTerminal* pageTerminal = nullptr;
    CommonSettingsWidget* pCommonSettings = nullptr;
    FirmwareUpdateWidget* pFirmwareUpdate = nullptr;
    std::shared_ptr<LimiterDevice> m_device;
};
