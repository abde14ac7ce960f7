#include "motordrivesettwidget.h"
#include "ui_motordrivesettwidget.h"

#include <QEvent>

#include <algorithm>
#include <cmath>

namespace {

// The spin box's integer for a float of the record: clamped to its range first, so that a value
// that is no number or does not fit an int converts safely.
int spinValue(const QSpinBox* box, float value)
{
    const double v = std::isnan(value) ? box->minimum() : static_cast<double>(value);
    return static_cast<int>(std::trunc(std::clamp(v, static_cast<double>(box->minimum()),
                                                  static_cast<double>(box->maximum()))));
}

// Keeps the received value when the combo box shows no item (the value matched none).
std::uint16_t indexOr(const QComboBox* box, std::uint16_t received)
{
    const int index = box->currentIndex();
    return index >= 0 ? static_cast<std::uint16_t>(index) : received;
}

} // namespace

MotorDriveSettWidget::MotorDriveSettWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::MotorDriveSettWidget>())
{
    ui->setupUi(this);
}

MotorDriveSettWidget::~MotorDriveSettWidget() = default;

void MotorDriveSettWidget::setSettings(const s_MotorDriveSettBle& settings)
{
    ui->sbVoltageCutoffThreshold->setValue(static_cast<double>(settings.voltageCutoff));
    ui->sbMaxRefDuty->setValue(static_cast<double>(settings.maxRefDuty));
    ui->sbMaxRefRPM->setValue(spinValue(ui->sbMaxRefRPM, settings.maxRefRpm));
    ui->sbMaxRefDcCurr->setValue(static_cast<double>(settings.maxRefDcCurrent));
    ui->sbMaxRefPhCurr->setValue(static_cast<double>(settings.maxRefPhaseCurrent));
    ui->sbMaxRefDcPower->setValue(static_cast<double>(settings.maxRefDcPower));
    ui->cbMotorDriveMode->setCurrentIndex(settings.motorMode);
    ui->cbBECVoltage->setCurrentIndex(settings.becVoltage);
    ui->cbAntiCarrot->setChecked(settings.antiCarrot != 0);
    ui->cbRescueFlash->setChecked(settings.rescueLedFlash != 0);
    m_settings = settings;
}

s_MotorDriveSettBle MotorDriveSettWidget::settings()
{
    s_MotorDriveSettBle& s = m_settings;
    s.voltageCutoff = static_cast<float>(ui->sbVoltageCutoffThreshold->value());
    s.maxRefDuty = static_cast<float>(ui->sbMaxRefDuty->value());
    s.maxRefRpm = static_cast<float>(ui->sbMaxRefRPM->value());
    s.maxRefDcCurrent = static_cast<float>(ui->sbMaxRefDcCurr->value());
    s.maxRefPhaseCurrent = static_cast<float>(ui->sbMaxRefPhCurr->value());
    s.maxRefDcPower = static_cast<float>(ui->sbMaxRefDcPower->value());
    s.motorMode = indexOr(ui->cbMotorDriveMode, s.motorMode);
    s.becVoltage = indexOr(ui->cbBECVoltage, s.becVoltage);
    s.antiCarrot = ui->cbAntiCarrot->isChecked() ? 1 : 0;
    s.rescueLedFlash = ui->cbRescueFlash->isChecked() ? 1 : 0;
    return s;
}

void MotorDriveSettWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
