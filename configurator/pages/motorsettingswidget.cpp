#include "motorsettingswidget.h"
#include "ui_motorsettingswidget.h"

#include <QEvent>

namespace {

// Keeps the received value when the combo box shows no item (the value matched none).
std::uint16_t indexOr(const QComboBox* box, std::uint16_t received)
{
    const int index = box->currentIndex();
    return index >= 0 ? static_cast<std::uint16_t>(index) : received;
}

} // namespace

MotorSettingsWidget::MotorSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::MotorSettingsWidget>())
{
    ui->setupUi(this);
}

MotorSettingsWidget::~MotorSettingsWidget() = default;

void MotorSettingsWidget::setSettings(const s_MotorSettHeadBle& settings)
{
    ui->sbTimingFixedValue->setValue(static_cast<double>(settings.fixedTiming));
    ui->sbTimingMaxBoost->setValue(static_cast<double>(settings.maxTimingBoost));
    ui->cbTimingMode->setCurrentIndex(settings.timingMode);
    ui->sbRpmToVolt->setValue(settings.rpmToVolt);
    ui->cbPoles->setCurrentIndex(settings.motorPoles / 2 - 1);
    ui->sbQepInitOffset->setValue(settings.qepInitialOffset);
    ui->sbPhaseOffset->setValue(settings.phaseOffset);
    ui->cbQepDirection->setCurrentIndex(settings.qepDirection);
    ui->cbRotateDirection->setCurrentIndex(settings.rotationDirection);
    m_settings = settings;
}

s_MotorSettHeadBle MotorSettingsWidget::settings()
{
    s_MotorSettHeadBle& s = m_settings;
    s.fixedTiming = static_cast<float>(ui->sbTimingFixedValue->value());
    s.maxTimingBoost = static_cast<float>(ui->sbTimingMaxBoost->value());
    s.timingMode = indexOr(ui->cbTimingMode, s.timingMode);
    s.rpmToVolt = static_cast<std::uint16_t>(ui->sbRpmToVolt->value());
    if (ui->cbPoles->currentIndex() >= 0)
        s.motorPoles = static_cast<std::uint16_t>((ui->cbPoles->currentIndex() + 1) * 2);
    s.qepInitialOffset = static_cast<std::int16_t>(ui->sbQepInitOffset->value());
    s.phaseOffset = static_cast<std::int16_t>(ui->sbPhaseOffset->value());
    s.qepDirection = indexOr(ui->cbQepDirection, s.qepDirection);
    s.rotationDirection = indexOr(ui->cbRotateDirection, s.rotationDirection);
    return s;
}

void MotorSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
