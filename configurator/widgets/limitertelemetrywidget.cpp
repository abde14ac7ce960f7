/*
 * The limiter's telemetry page: it builds its form, gives TelemetryPage the shared labels, and
 * fills the limiter-only rows from each frame after the shared rows are done.
 */
#include "limitertelemetrywidget.h"
#include "ui_limitertelemetrywidget.h"

#include "limiterdevice.h"
#include "telemetryformat.h"

using zyr::widgets::numberText;

LimiterTelemetryWidget::LimiterTelemetryWidget(QWidget* parent)
    : TelemetryPage(parent)
    , ui(std::make_unique<Ui::LimiterTelemetryWidget>())
{
    ui->setupUi(this);
    setSharedLabels(sharedLabelsOf(*ui));
}

LimiterTelemetryWidget::~LimiterTelemetryWidget() = default;

void LimiterTelemetryWidget::retranslateForm()
{
    ui->retranslateUi(this);
}

void LimiterTelemetryWidget::showOwnValues(const s_RtmDataBle& frame)
{
    // The energy limit is the advertised reference, not a telemetry field.
    ui->lblEnergyLimit->setText(numberText(device()->energyRef(), 'f', 1));
    ui->lblRelEnergy->setText(numberText(frame.relativeConsumption, 'f', 3));
    ui->lblAverageCurrent->setText(numberText(frame.averageCurrent10s, 'f', 3));
    ui->lblCurrent->setText(numberText(frame.current, 'f', 3));
    ui->lblVoltage->setText(numberText(frame.voltage, 'f', 3));
    // energyUsed is divided by 3600 and cast to double here rather than passed through numberText;
    // for example 7200 shows as 2.000.
    ui->lblEnergy->setText(QString::number(static_cast<double>(frame.energyUsed) / 3600.0, 'f', 3));
    ui->lblPower->setText(numberText(frame.power, 'f', 3));
    ui->lblPowerAvg->setText(numberText(frame.averagePower, 'f', 3));
    // 'g' with 6 significant digits, so a very large or very small ratio switches to exponent form
    // instead of rounding to zero.
    ui->lblPowerToSpeed->setText(numberText(frame.powerToSpeed, 'g', 6));
    ui->lblCapacity->setText(numberText(frame.capacityUsed, 'f', 3));
    // Zero decimals, so a kv of 1450.6 shows as 1451.
    ui->lblKV->setText(numberText(frame.kv, 'f', 0));
    ui->lblTiming->setText(numberText(frame.timing, 'f', 3));
}
