/*
 * Shows the motor settings head in the page's editors and builds the record a save writes back.
 * setSettings hands each field to ShownFields, which fits the value into its editor and remembers
 * what the editor then shows. It also keeps the whole record. settings() starts from that copy and
 * takes from the form only the fields whose editors changed since the last show or save.
 */
#include "motorsettingswidget.h"
#include "ui_motorsettingswidget.h"

#include "poleitems.h"

#include <QEvent>

namespace {

// The pole counts poleItem maps onto items: 2 to 16 poles give items 0 to 7, so 14 poles is item
// 6, while 18 or an odd count gives -1 and an extra item showing that count.
constexpr int kPoleItems = 8;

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
    m_shown.showFloat(ui->sbTimingFixedValue, settings.fixedTiming);
    m_shown.showFloat(ui->sbTimingMaxBoost, settings.maxTimingBoost);
    m_shown.showItem(ui->cbTimingMode, settings.timingMode, settings.timingMode);
    m_shown.showNumber(ui->sbRpmToVolt, settings.rpmToVolt);
    m_shown.showItem(ui->cbPoles, poleItem(settings.motorPoles, kPoleItems), settings.motorPoles);
    m_shown.showNumber(ui->sbQepInitOffset, settings.qepInitialOffset);
    m_shown.showNumber(ui->sbPhaseOffset, settings.phaseOffset);
    m_shown.showItem(ui->cbQepDirection, settings.qepDirection, settings.qepDirection);
    m_shown.showItem(ui->cbRotateDirection, settings.rotationDirection, settings.rotationDirection);
    // The record is copied whole, so settings() returns the received bytes for every field this
    // page has no editor for.
    m_settings = settings;
}

s_MotorSettHeadBle MotorSettingsWidget::settings()
{
    // Only the fields the user changed are taken from the form; the others keep the bytes the
    // device sent, also where the form could not show them exactly.
    s_MotorSettHeadBle& s = m_settings;
    const auto edited = [this](const QWidget* editor) { return m_shown.isEdited(editor); };
    if (edited(ui->sbTimingFixedValue))
        s.fixedTiming = static_cast<float>(ui->sbTimingFixedValue->value());
    if (edited(ui->sbTimingMaxBoost))
        s.maxTimingBoost = static_cast<float>(ui->sbTimingMaxBoost->value());
    if (const auto mode = m_shown.editedValue(ui->cbTimingMode))
        s.timingMode = static_cast<std::uint16_t>(*mode);
    if (edited(ui->sbRpmToVolt))
        s.rpmToVolt = static_cast<std::uint16_t>(ui->sbRpmToVolt->value());
    // polesOfItem turns a designed item back into a count, so item 6 gives 14; the extra item
    // yields the count as received.
    if (const auto poles = m_shown.editedValue(ui->cbPoles, polesOfItem))
        s.motorPoles = static_cast<std::uint16_t>(*poles);
    if (edited(ui->sbQepInitOffset))
        s.qepInitialOffset = static_cast<std::int16_t>(ui->sbQepInitOffset->value());
    if (edited(ui->sbPhaseOffset))
        s.phaseOffset = static_cast<std::int16_t>(ui->sbPhaseOffset->value());
    if (const auto direction = m_shown.editedValue(ui->cbQepDirection))
        s.qepDirection = static_cast<std::uint16_t>(*direction);
    if (const auto direction = m_shown.editedValue(ui->cbRotateDirection))
        s.rotationDirection = static_cast<std::uint16_t>(*direction);
    // s refers to m_settings, so the copy already holds what was returned, and rememberShown makes
    // the editors' current values the new baseline for the next save.
    m_shown.rememberShown();
    return s;
}

void MotorSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
