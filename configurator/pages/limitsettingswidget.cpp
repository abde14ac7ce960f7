#include "limitsettingswidget.h"
#include "ui_limitsettingswidget.h"

#include <QEvent>
#include <QTime>

#include <cmath>
#include <limits>

namespace {

constexpr int kSecondsPerDay = 24 * 60 * 60;
constexpr float kSecondsPerHour = 3600.0F;

// Whole seconds of the race time on a 24-hour clock; a value that is no number shows as zero.
int raceTimeOfDaySeconds(float seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    return static_cast<int>(std::fmod(std::trunc(static_cast<double>(seconds)), kSecondsPerDay));
}

} // namespace

LimitSettingsWidget::LimitSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LimitSettingsWidget>())
{
    ui->setupUi(this);
}

LimitSettingsWidget::~LimitSettingsWidget() = default;

void LimitSettingsWidget::setSettings(const s_LimitSettBle& settings, int setIndex, const s_DeviceInfoBle& deviceInfo)
{
    ui->gbLimiterSettings->setEnabled(setIndex >= zyr::device::kDefaultLimitSetCount);
    ui->gbAEC->setEnabled(deviceInfo.aecSupported());

    ui->leSettingsName->setText(zyr::device::fieldText(settings.name));
    ui->dbEnergyRef->setValue(static_cast<double>(static_cast<float>(settings.energyLimit) / kSecondsPerHour));
    ui->dbStartLimitCurrent->setValue(static_cast<double>(settings.countCurrent));
    ui->teRaceTime->setTime(QTime(0, 0).addSecs(raceTimeOfDaySeconds(settings.raceTime)));
    ui->sbRampMod->setValue(settings.throttleLimit);
    ui->sbRampDownTimeS->setValue(settings.rampDownTime);
    ui->sbLimitTimeS->setValue(settings.limitTime);
    ui->cbResetByBattDisconn->setChecked(settings.resetEnergyOnDisconnect != 0);
    ui->cbAecEnable->setChecked(settings.aecEnabled != 0);
    ui->sbAecMaxStartConsumption->setValue(settings.aecMaxStartConsumption);
    ui->sbAecAdditionalTime->setValue(settings.aecAdditionalTime);
    ui->sbAecMinDuty->setValue(settings.aecMinLimitingDuty);

    m_settings = settings;
    m_settings.reserved55.fill(0);
}

s_LimitSettBle LimitSettingsWidget::settings()
{
    s_LimitSettBle& s = m_settings;
    zyr::device::setFieldText(s.name, ui->leSettingsName->text());

    // Whole watt-hours only; the fraction is dropped, not rounded.
    const double wattHours = std::min(std::trunc(ui->dbEnergyRef->value()), static_cast<double>(kMaxEnergyWh));
    const float wattSeconds = static_cast<float>(wattHours) * kSecondsPerHour;
    s.energyLimit = static_cast<double>(wattSeconds) >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(wattSeconds);

    s.countCurrent = static_cast<float>(std::trunc(ui->dbStartLimitCurrent->value()));
    s.raceTime = static_cast<float>(QTime(0, 0).secsTo(ui->teRaceTime->time()));
    s.throttleLimit = static_cast<std::uint16_t>(ui->sbRampMod->value());
    s.rampDownTime = static_cast<std::uint16_t>(ui->sbRampDownTimeS->value());
    s.limitTime = static_cast<std::uint16_t>(ui->sbLimitTimeS->value());
    s.resetEnergyOnDisconnect = ui->cbResetByBattDisconn->isChecked() ? 1 : 0;
    s.aecEnabled = ui->cbAecEnable->isChecked() ? 1 : 0;
    s.aecMaxStartConsumption = static_cast<std::uint8_t>(ui->sbAecMaxStartConsumption->value());
    s.aecAdditionalTime = static_cast<std::uint8_t>(ui->sbAecAdditionalTime->value());
    s.aecMinLimitingDuty = static_cast<std::uint8_t>(ui->sbAecMinDuty->value());
    s.reserved55.fill(0);
    return s;
}

void LimitSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
