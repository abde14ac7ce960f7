#pragma once

// The telemetry page of the FSR logger tab: link status and the live telemetry frame.

#include "telemetrypage.h"

#include <memory>

namespace Ui {
class FsrLoggerTelemetryWidget;
}

class FsrLoggerTelemetryWidget : public TelemetryPage
{
    Q_OBJECT

public:
    explicit FsrLoggerTelemetryWidget(QWidget* parent = nullptr);
    ~FsrLoggerTelemetryWidget() override;

protected:
    // The logger shows only the rows both pages have.
    void showOwnValues(const s_RtmDataBle& /*frame*/) override {}
    void retranslateForm() override;

private:
    std::unique_ptr<Ui::FsrLoggerTelemetryWidget> ui;
};
