#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QWidget>

#include <memory>

namespace Ui {
class LimitSettingsWidget;
}

// One limit set of an energy limiter: indexes 0 to 5 are the device's default sets (shown
// read-only), 6 to 13 its user sets. The page never talks to the device itself.
class LimitSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    // The energy field holds whole watt-seconds in 32 bits: the largest whole watt-hours it takes.
    static constexpr int kMaxEnergyWh = 1193046;

    explicit LimitSettingsWidget(QWidget* parent = nullptr);
    ~LimitSettingsWidget() override;

    void setSettings(const s_LimitSettBle& settings, int setIndex, const s_DeviceInfoBle& deviceInfo);
    // The last record shown with the fields the user changed replaced; bytes 55 to 63 are zero,
    // every other byte as received.
    s_LimitSettBle settings();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::LimitSettingsWidget> ui;
    s_LimitSettBle m_settings{};
    ShownFields m_shown;
};
