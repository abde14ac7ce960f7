#include "fsrloggertelemetrywidget.h"
#include "ui_fsrloggertelemetrywidget.h"

FsrLoggerTelemetryWidget::FsrLoggerTelemetryWidget(QWidget* parent)
    : TelemetryPage(parent)
    , ui(std::make_unique<Ui::FsrLoggerTelemetryWidget>())
{
    ui->setupUi(this);
    setSharedLabels({ui->lblConnection,
                     ui->lblStatus,
                     ui->lblRaceTime,
                     ui->lblTemperature,
                     ui->lblRPM,
                     ui->lblSpeed,
                     ui->lblSatellites,
                     ui->lblThrottle,
                     ui->lblSessionNumber,
                     {ui->lblReserved0, ui->lblReserved1, ui->lblReserved2, ui->lblReserved3, ui->lblReserved4,
                      ui->lblReserved5, ui->lblReserved6}});
}

FsrLoggerTelemetryWidget::~FsrLoggerTelemetryWidget() = default;

void FsrLoggerTelemetryWidget::retranslateForm()
{
    ui->retranslateUi(this);
}
