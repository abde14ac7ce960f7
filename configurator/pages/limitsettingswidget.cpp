#include "limitsettingswidget.h"
#include "ui_limitsettingswidget.h"

#include <QEvent>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr int kLastSecondOfDay = 24 * 60 * 60 - 1;
constexpr double kSecondsPerHour = 3600.0;

// The race time on the time edit's 24-hour clock, whole seconds: a time that the clock cannot
// show is shown at the nearest end of the day.
QTime raceTimeShown(float seconds)
{
    if (std::isnan(seconds))
        return QTime(0, 0);
    const double whole = std::clamp(std::trunc(static_cast<double>(seconds)), 0.0, double{kLastSecondOfDay});
    return QTime(0, 0).addSecs(static_cast<int>(whole));
}

} // namespace

LimitSettingsWidget::LimitSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LimitSettingsWidget>())
{
    ui->setupUi(this);
    // The device keeps whole watt-hours and whole amperes; a save drops the fraction.
    m_shown.keepOnSteps(ui->dbEnergyRef, 1.0, ShownFields::StepRounding::TowardZero);
    m_shown.keepOnSteps(ui->dbStartLimitCurrent, 1.0, ShownFields::StepRounding::TowardZero);
    static_assert(std::uint64_t{kMaxEnergyWh} * 3600U <= std::numeric_limits<std::uint32_t>::max());
    static_assert(std::uint64_t{kMaxEnergyWh + 1} * 3600U > std::numeric_limits<std::uint32_t>::max());
}

LimitSettingsWidget::~LimitSettingsWidget() = default;

void LimitSettingsWidget::setSettings(const s_LimitSettBle& settings, int setIndex, const s_DeviceInfoBle& deviceInfo)
{
    // The six default sets are the device's own: everything on their pages is read-only.
    const bool userSet = zyr::device::isUserLimitSetIndex(setIndex);
    ui->gbLimiterSettings->setEnabled(userSet);
    ui->gbAEC->setEnabled(userSet && deviceInfo.aecSupported());

    m_shown.showText(ui->leSettingsName, zyr::device::fieldText(settings.name));
    m_shown.showNumber(ui->dbEnergyRef, settings.energyLimit / kSecondsPerHour);
    m_shown.showFloat(ui->dbStartLimitCurrent, settings.countCurrent);
    m_shown.showTime(ui->teRaceTime, raceTimeShown(settings.raceTime));
    m_shown.showNumber(ui->sbRampMod, settings.throttleLimit);
    m_shown.showNumber(ui->sbRampDownTimeS, settings.rampDownTime);
    m_shown.showNumber(ui->sbLimitTimeS, settings.limitTime);
    m_shown.showChecked(ui->cbResetByBattDisconn, settings.resetEnergyOnDisconnect != 0);
    m_shown.showChecked(ui->cbAecEnable, settings.aecEnabled != 0);
    m_shown.showNumber(ui->sbAecMaxStartConsumption, settings.aecMaxStartConsumption);
    m_shown.showNumber(ui->sbAecAdditionalTime, settings.aecAdditionalTime);
    m_shown.showNumber(ui->sbAecMinDuty, settings.aecMinLimitingDuty);

    m_settings = settings;
    m_settings.reserved55.fill(0);
}

s_LimitSettBle LimitSettingsWidget::settings()
{
    // Only the fields the user changed are taken from the form; the others keep the bytes the
    // device sent, also where the form could not show them exactly.
    s_LimitSettBle& s = m_settings;
    m_shown.snapEdited();
    const auto edited = [this](const QWidget* editor) { return m_shown.isEdited(editor); };
    if (edited(ui->leSettingsName))
        zyr::device::setFieldText(s.name, ui->leSettingsName->text());
    if (edited(ui->dbEnergyRef)) {
        // Whole watt-hours only; the fraction is dropped, not rounded. Exact in 64 bits.
        const auto wattHours = static_cast<std::uint64_t>(
            std::clamp(std::trunc(ui->dbEnergyRef->value()), 0.0, static_cast<double>(kMaxEnergyWh)));
        s.energyLimit = static_cast<std::uint32_t>(wattHours * 3600U);
    }
    if (edited(ui->dbStartLimitCurrent))
        s.countCurrent = static_cast<float>(std::trunc(ui->dbStartLimitCurrent->value()));
    if (edited(ui->teRaceTime))
        s.raceTime = static_cast<float>(QTime(0, 0).secsTo(ui->teRaceTime->time()));
    if (edited(ui->sbRampMod))
        s.throttleLimit = static_cast<std::uint16_t>(ui->sbRampMod->value());
    if (edited(ui->sbRampDownTimeS))
        s.rampDownTime = static_cast<std::uint16_t>(ui->sbRampDownTimeS->value());
    if (edited(ui->sbLimitTimeS))
        s.limitTime = static_cast<std::uint16_t>(ui->sbLimitTimeS->value());
    if (edited(ui->cbResetByBattDisconn))
        s.resetEnergyOnDisconnect = ui->cbResetByBattDisconn->isChecked() ? 1 : 0;
    if (edited(ui->cbAecEnable))
        s.aecEnabled = ui->cbAecEnable->isChecked() ? 1 : 0;
    if (edited(ui->sbAecMaxStartConsumption))
        s.aecMaxStartConsumption = static_cast<std::uint8_t>(ui->sbAecMaxStartConsumption->value());
    if (edited(ui->sbAecAdditionalTime))
        s.aecAdditionalTime = static_cast<std::uint8_t>(ui->sbAecAdditionalTime->value());
    if (edited(ui->sbAecMinDuty))
        s.aecMinLimitingDuty = static_cast<std::uint8_t>(ui->sbAecMinDuty->value());
    s.reserved55.fill(0);
    m_shown.rememberShown();
    return s;
}

void LimitSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
