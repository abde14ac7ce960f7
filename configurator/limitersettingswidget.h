#pragma once

// The device tab of an energy limiter: a list of pages beside a stack of them, and two
// buttons that save or reset the settings of the page shown.

#include "devicetab.h"

#include <array>
#include <memory>

class EscSettings;
class LimiterTelemetryWidget;
class LimitSettingsWidget;

class LimiterSettingsWidget : public DeviceTab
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

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void saveSettings();
    void resetSettings();

private:
    void onDefaultLimitSettingsUpdated(int index);
    void onUserLimitSettingsUpdated(int index);
    void onMotorSettingsUpdated();
    void onMotorDriveSettingsUpdated();
    void onTimingTableUpdated();
    // The limit set index of the page shown, or -1 when it is no limit set page.
    int shownLimitSetIndex() const;
    void retranslateUi();

    LimiterTelemetryWidget* pageTelemetry = nullptr;
    EscSettings* pEscSettings = nullptr;
    std::array<LimitSettingsWidget*, limitSetCount> m_limitPages{};
};
