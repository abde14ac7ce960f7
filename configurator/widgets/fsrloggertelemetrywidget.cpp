/*
 * The logger's telemetry page: it builds its form, hands the shared value labels to TelemetryPage
 * and retranslates the form when asked.
 */
#include "fsrloggertelemetrywidget.h"
#include "ui_fsrloggertelemetrywidget.h"

FsrLoggerTelemetryWidget::FsrLoggerTelemetryWidget(QWidget* parent)
    : TelemetryPage(parent)
    , ui(std::make_unique<Ui::FsrLoggerTelemetryWidget>())
{
    ui->setupUi(this);
    setSharedLabels(sharedLabelsOf(*ui));
}

FsrLoggerTelemetryWidget::~FsrLoggerTelemetryWidget() = default;

void FsrLoggerTelemetryWidget::retranslateForm()
{
    ui->retranslateUi(this);
}
