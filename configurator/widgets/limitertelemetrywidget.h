#pragma once

// The telemetry page of the limiter tab: link status and the live telemetry frame.

#include "telemetrypage.h"

#include <memory>

namespace Ui {
class LimiterTelemetryWidget;
}

class LimiterTelemetryWidget : public TelemetryPage
{
    Q_OBJECT

public:
    explicit LimiterTelemetryWidget(QWidget* parent = nullptr);
    ~LimiterTelemetryWidget() override;

protected:
    void showOwnValues(const s_RtmDataBle& frame) override;
    void retranslateForm() override;

private:
    std::unique_ptr<Ui::LimiterTelemetryWidget> ui;
};
