/*
 * Shows the motor drive settings record on the form and builds it back for a save. setSettings
 * shows each field through m_shown and keeps a copy of the received record. settings() writes into
 * that copy only the fields m_shown reports as edited, so every other byte stays as the device
 * sent it, and then calls rememberShown. The copy is changed in place, so the record returned is
 * also the base of the next save.
 */
#include "motordrivesettwidget.h"
#include "ui_motordrivesettwidget.h"

#include <QEvent>

#include <cmath>

MotorDriveSettWidget::MotorDriveSettWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::MotorDriveSettWidget>())
{
    ui->setupUi(this);
}

MotorDriveSettWidget::~MotorDriveSettWidget() = default;

void MotorDriveSettWidget::setSettings(const s_MotorDriveSettBle& settings)
{
    m_shown.showFloat(ui->sbVoltageCutoffThreshold, settings.voltageCutoff);
    m_shown.showFloat(ui->sbMaxRefDuty, settings.maxRefDuty);
    // The RPM reference is shown as a plain number widened to double, while the other reference
    // values go through showFloat.
    m_shown.showNumber(ui->sbMaxRefRPM, static_cast<double>(settings.maxRefRpm));
    m_shown.showFloat(ui->sbMaxRefDcCurr, settings.maxRefDcCurrent);
    m_shown.showFloat(ui->sbMaxRefPhCurr, settings.maxRefPhaseCurrent);
    m_shown.showFloat(ui->sbMaxRefDcPower, settings.maxRefDcPower);
    // The mode and BEC voltage numbers are used directly as item indexes, and settings() writes
    // the chosen index back the same way.
    m_shown.showItem(ui->cbMotorDriveMode, settings.motorMode, settings.motorMode);
    m_shown.showItem(ui->cbBECVoltage, settings.becVoltage, settings.becVoltage);
    m_shown.showChecked(ui->cbAntiCarrot, settings.antiCarrot != 0);
    m_shown.showChecked(ui->cbRescueFlash, settings.rescueLedFlash != 0);
    m_settings = settings;
}

s_MotorDriveSettBle MotorDriveSettWidget::settings()
{
    // Only the fields the user changed are taken from the form; the others keep the bytes the
    // device sent, also where the form could not show them exactly.
    s_MotorDriveSettBle& s = m_settings;
    const auto edited = [this](const QWidget* editor) { return m_shown.isEdited(editor); };
    if (edited(ui->sbVoltageCutoffThreshold))
        s.voltageCutoff = static_cast<float>(ui->sbVoltageCutoffThreshold->value());
    if (edited(ui->sbMaxRefDuty))
        s.maxRefDuty = static_cast<float>(ui->sbMaxRefDuty->value());
    if (edited(ui->sbMaxRefRPM))
        s.maxRefRpm = static_cast<float>(ui->sbMaxRefRPM->value());
    if (edited(ui->sbMaxRefDcCurr))
        s.maxRefDcCurrent = static_cast<float>(ui->sbMaxRefDcCurr->value());
    if (edited(ui->sbMaxRefPhCurr))
        s.maxRefPhaseCurrent = static_cast<float>(ui->sbMaxRefPhCurr->value());
    if (edited(ui->sbMaxRefDcPower))
        s.maxRefDcPower = static_cast<float>(ui->sbMaxRefDcPower->value());
    // No adapter is given here, matching setSettings, which shows these numbers as item indexes.
    if (const auto mode = m_shown.editedValue(ui->cbMotorDriveMode))
        s.motorMode = static_cast<std::uint16_t>(*mode);
    if (const auto bec = m_shown.editedValue(ui->cbBECVoltage))
        s.becVoltage = static_cast<std::uint16_t>(*bec);
    if (edited(ui->cbAntiCarrot))
        s.antiCarrot = ui->cbAntiCarrot->isChecked() ? 1 : 0;
    if (edited(ui->cbRescueFlash))
        s.rescueLedFlash = ui->cbRescueFlash->isChecked() ? 1 : 0;
    m_shown.rememberShown();
    return s;
}

// retranslateUi resets only the translated texts; the values shown and m_shown's record of them
// are left as they are.
void MotorDriveSettWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
