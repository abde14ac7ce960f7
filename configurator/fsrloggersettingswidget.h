#pragma once

// The device tab of an FSR logger: the limiter tab's telemetry, log, terminal and common
// settings pages, without limit sets or motor controller pages.

#include "devicetab.h"

#include <memory>

class FsrLoggerTelemetryWidget;

class FsrLoggerSettingsWidget : public DeviceTab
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

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void saveSettings();
    void resetSettings();

private:
    void onDefaultLimitSettingsUpdated(int index);
    void onUserLimitSettingsUpdated(int index);
    void retranslateUi();

    FsrLoggerTelemetryWidget* pageTelemetry = nullptr;
};
