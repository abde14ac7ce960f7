#pragma once

// The device tab of an energy limiter: a list of pages beside a stack of them, and two
// buttons that save or reset the settings of the page shown.

#include "devicetabform.h"

#include <QWidget>

#include <array>
#include <memory>

class CommonSettingsWidget;
class FirmwareDownloader;
class FirmwareUpdateWidget;
class EscSettings;
class LimiterDevice;
class LimiterTelemetryWidget;
class LimiterTerminal;
class LimitSettingsWidget;
class LoggerWidget;

class LimiterSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    // List rows, equal to the pages' indexes in the stack.
    static constexpr int telemetryRow = 0;
    static constexpr int loggerRow = 1;
    static constexpr int terminalRow = 2;
    static constexpr int escRow = 3;
    static constexpr int commonRow = 4;
    // The limit set page of set index k (0-5 default sets, 6-13 user sets) is row k + 5.
    static constexpr int firstLimitSetRow = 5;
    static constexpr int limitSetCount = 14;
    static constexpr int firstUserSetRow = firstLimitSetRow + 6;
    static constexpr int firmwareRow = firstLimitSetRow + limitSetCount;

    explicit LimiterSettingsWidget(QWidget* parent = nullptr, std::shared_ptr<LimiterDevice> device = {});
    ~LimiterSettingsWidget() override;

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
    void onMotorSettingsUpdated();
    void onMotorDriveSettingsUpdated();
    void onTimingTableUpdated();
    void onLoggerServiceDiscovered();
    // The limit set index of the page shown, or -1 when it is no limit set page.
    int shownLimitSetIndex() const;
    void retranslateUi();

    zyr::configurator::DeviceTabForm m_form;
    LimiterTelemetryWidget* pageTelemetry = nullptr;
    LoggerWidget* pLogger = nullptr;
    LimiterTerminal* pageTerminal = nullptr;
    EscSettings* pEscSettings = nullptr;
    CommonSettingsWidget* pCommonSettings = nullptr;
    std::array<LimitSettingsWidget*, limitSetCount> m_limitPages{};
    FirmwareUpdateWidget* pFirmwareUpdate = nullptr;
    std::shared_ptr<LimiterDevice> m_device;
};
